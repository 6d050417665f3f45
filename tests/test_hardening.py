"""Inputs that once crashed a kernel or came back as a silent wrong result, as a table: each must be
refused with a clear RuntimeError that names what is wrong, leave every tensor unchanged, and leave
the module working (a small dense GEMM after each case gives the right product)."""
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

from ref_blocks import GptqMatrix
from ref_qformat import make_gptq_matrix, make_quilt_matrix

HERE = os.path.dirname(os.path.abspath(__file__))
E = torch.empty
S, I, L, HALF = torch.int16, torch.int32, torch.long, torch.half
BIG = 2**31  # one more element than a 32-bit int counts


def offset_view(shape, dtype, elements):
    """A contiguous tensor of `shape` that starts `elements` elements into its storage."""
    n = int(np.prod(shape))
    base = torch.zeros(n + elements, dtype=dtype)
    return base[elements:].view(*shape)


def byte_offset(shape, dtype, fill=0.0):
    """A contiguous tensor whose data starts one byte past an element boundary."""
    n = int(np.prod(shape))
    es = torch.tensor([], dtype=dtype).element_size()
    t = torch.frombuffer(bytearray(n * es + 1), dtype=dtype, offset=1, count=n).view(*shape)
    t.fill_(fill)
    return t


def gptq_act(**override):
    return ("make_q_matrix", make_gptq_matrix(64, 16, 4, act_order=True, seed=3).args(**override))


def gptq_plain(**override):
    return ("make_q_matrix", make_gptq_matrix(64, 16, 4, seed=4).args(**override))


def quilt_args(width=16, **override):
    return ("make_q_matrix", make_quilt_matrix([8, 4, 4], width, seed=5).args(**override))


def unequal_groups():
    # Height 320 in 5 groups of 65/71/57/66/61 rows (every index in range): the kernels would give
    # 13 rows the scales and zeros of a neighbouring group.
    rng = np.random.default_rng(11)
    g_idx = rng.permutation(np.repeat(np.arange(5), [65, 71, 57, 66, 61]))
    return ("make_q_matrix", make_gptq_matrix(320, 16, 5, g_idx=g_idx, seed=11).args())


def sample(logits=None, out_t=None, out_p=None, post_temperature=1.0, temperature=1.0, mu=(), mirostat=False):
    logits = torch.randn(2, 40, generator=torch.Generator().manual_seed(1)) if logits is None else logits
    bsz = logits.shape[0]
    out_t = torch.zeros(bsz, 1, dtype=L) if out_t is None else out_t
    out_p = torch.zeros(bsz, 1) if out_p is None else out_p
    meta = torch.empty(0, device="meta")
    return ("sample_basic", [logits, temperature, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.5, out_t, out_p, meta, meta,
                             torch.ones(logits.shape, dtype=torch.bool), mirostat, list(mu), 1.0, 0.1,
                             post_temperature, 0.0, 0.0, 1.0, 0.0, 0.0])


def all_minus_inf():
    lg = torch.randn(2, 40)
    lg[1] = -float("inf")
    return lg


def with_nan():
    lg = torch.randn(2, 40)
    lg[0, 7] = float("nan")
    return lg


def rope(x=None, sin=None, cos=None):
    x = torch.zeros(2, 3, 2, 32, dtype=HALF) if x is None else x
    sin = torch.zeros(16, 32, dtype=HALF) if sin is None else sin
    cos = torch.zeros(16, 32, dtype=HALF) if cos is None else cos
    return ("rope_", [x, sin, cos, 1, 2, 32, torch.empty(0, dtype=I, device="meta"), True])


KEEP = []  # matrices that the cases' calls refer to


def gemm_q(c, bias=False):
    m = GptqMatrix(__import__("korvane_ext"), 64, 16, bias=bias, seed=7)
    KEEP.append(m)
    return ("gemm_half_q_half", [torch.zeros(3, 64, dtype=HALF), m.handle, c, False])


def mlp(temp_a):
    import korvane_ext as ext
    ms = [GptqMatrix(ext, 64, 64, seed=s) for s in (21, 22)] + [GptqMatrix(ext, 64, 64, seed=23)]
    KEEP.extend(ms)
    meta = torch.empty(0, dtype=HALF, device="meta")
    return ("make_q_mlp", [meta, meta, True, 1e-5, ms[0].handle, ms[1].handle, ms[2].handle, meta, temp_a,
                           torch.zeros(4 * 64, dtype=HALF), meta, 4, False, True])


# (case, builder of (function name, arguments), the start of the message)
CASES = [
    # A trailing dimension of size 0 has no data, whatever its leading sizes say.
    ("pack_rows_4: empty trailing output", lambda: ("pack_rows_4", [torch.zeros(5, 64, dtype=S), E(5, 8, 0, dtype=I)]),
     r"output must have shape \(\*, \*\)"),
    ("pack_rows_4: empty trailing input", lambda: ("pack_rows_4", [E(5, 64, 0, dtype=S), torch.zeros(5, 8, dtype=I)]),
     r"input must have shape"),
    ("pack_columns: empty trailing output",
     lambda: ("pack_columns", [torch.zeros(64, 40, dtype=S), E(8, 40, 0, dtype=I), 4]), r"output must have shape"),
    ("pack_columns: empty trailing input",
     lambda: ("pack_columns", [E(64, 40, 0, dtype=S), torch.zeros(8, 40, dtype=I), 4]), r"input must have shape"),
    ("make_q_matrix: act-order q_perm (k, 0)", lambda: gptq_act(q_perm=E(64, 0, dtype=S)),
     r"q_perm must have shape \(64,\)"),
    ("make_q_matrix: act-order q_invperm (k, 0)", lambda: gptq_act(q_invperm=E(64, 0, dtype=S)),
     r"q_invperm must have shape \(64,\)"),
    ("make_q_matrix: quilt q_invperm (k, 0)", lambda: quilt_args(q_invperm=E(96, 0, dtype=S)),
     r"q_invperm must have shape \(96,\)"),
    ("make_q_matrix: GPTQ q_perm with q_invperm (k, 0)",
     lambda: gptq_plain(q_perm=torch.arange(64, dtype=S).flip(0).contiguous(), q_invperm=E(64, 0, dtype=S)),
     r"q_invperm must have shape \(64,\)"),
    ("make_q_matrix: gptq_scales (groups, n, 0)", lambda: gptq_plain(gptq_scales=E(4, 16, 0, dtype=HALF)),
     r"gptq_scales must have shape \(\*, 16\)"),
    ("make_q_matrix: q_scale_max (groups, 0)", lambda: quilt_args(q_scale_max=E(3, 0, dtype=HALF)),
     r"q_scale_max must have shape \(3,\)"),
    ("make_q_matrix: q_scale (groups, 4, 0)", lambda: quilt_args(32, q_scale=E(3, 4, 0, dtype=I)),
     r"q_scale must have shape \(3, 4\)"),
    # Sizes beyond the 32-bit ints of the kernels and hipBLAS (lazily mapped, never touched).
    ("gemm_half_half_half: inner size 2**31",
     lambda: ("gemm_half_half_half", [E(1, BIG, dtype=HALF), E(BIG, 1, dtype=HALF), torch.zeros(1, 1, dtype=HALF),
                                      1.0, 0.0, False]), r"a has 2147483648 elements, more than"),
    ("gemm_half_q_half: 2**25 rows of 64", lambda: gemm_q_rows(),
     r"a has 2147483648 elements, more than"),
    ("rms_norm: 2**25 rows of 64",
     lambda: ("rms_norm", [E(2**25, 64, dtype=HALF), torch.ones(64, dtype=HALF), E(2**25, 64, dtype=HALF), 1e-5]),
     r"x has 2147483648 elements"),
    ("matrix_fp16_to_q4: 2**31 values",
     lambda: ("matrix_fp16_to_q4", [E(BIG, dtype=HALF), E(BIG // 2, dtype=torch.uint8), E(BIG // 32, dtype=HALF)]),
     r"in has 2147483648 elements"),
    # Sampling: outputs that cannot take one value per row, NaN settings, rows without a distribution.
    ("sample_basic: output_tokens (bsz, 1, 0)", lambda: sample(out_t=E(2, 1, 0, dtype=L)),
     r"output_tokens must have shape"),
    ("sample_basic: output_probs (bsz, 1, 0)", lambda: sample(out_p=E(2, 1, 0)), r"output_probs must have shape"),
    ("sample_basic: output_tokens of stride 0", lambda: sample(out_t=torch.zeros(1, 1, dtype=L).expand(2, 1)),
     r"output_tokens has stride 0 in dimension 0"),
    ("sample_basic: output_probs of stride 0", lambda: sample(out_p=torch.zeros(1, 1).expand(2, 1)),
     r"output_probs has stride 0 in dimension 0"),
    ("sample_basic: a NaN logit", lambda: sample(with_nan()), r"logits row 0 holds NaN at token 7"),
    ("sample_basic: a row of -inf", lambda: sample(all_minus_inf()),
     r"logits row 1 has no finite logit among its allowed tokens"),
    ("sample_basic: post_temperature NaN", lambda: sample(post_temperature=float("nan")),
     r"sample_basic: post_temperature is NaN"),
    ("sample_basic: temperature NaN", lambda: sample(temperature=float("nan")), r"sample_basic: temperature is NaN"),
    ("sample_basic: mirostat_mu NaN", lambda: sample(mirostat=True, mu=[1.0, float("nan")]),
     r"sample_basic: mirostat_mu is NaN"),
    # Data pointers that the kernels' paired (32-bit) and vector (16-byte) accesses need aligned.
    ("gemm_half_q_half: c one half into its storage", lambda: gemm_q(offset_view((3, 16), HALF, 1)),
     r"c must be aligned to 4 bytes"),
    ("gemm_half_q_half: c of a matrix with bias two halves in", lambda: gemm_q(offset_view((3, 16), HALF, 2), True),
     r"c must be aligned to 16 bytes"),
    ("make_q_matrix: bias one half into its storage", lambda: gptq_plain(bias=offset_view((16,), HALF, 1)),
     r"bias must be aligned to 16 bytes"),
    ("make_q_matrix: GPTQ q_weight one word into its storage",
     lambda: gptq_plain(q_weight=offset_view((8, 16), torch.int32, 1)), r"q_weight must be aligned to 16 bytes"),
    ("make_q_matrix: quilt q_weight two words into its storage",
     lambda: quilt_args(q_weight=offset_view((16, 16), torch.int32, 2)), r"q_weight must be aligned to 16 bytes"),
    ("rope_: x one half into its storage", lambda: rope(x=offset_view((2, 3, 2, 32), HALF, 1)),
     r"x must be aligned to 4 bytes"),
    ("rope_: cos one half into its storage", lambda: rope(cos=offset_view((16, 32), HALF, 1)),
     r"cos must be aligned to 4 bytes"),
    ("make_q_mlp: temp_a one half into its storage", lambda: mlp(offset_view((4 * 64,), HALF, 1)),
     r"temp_a must be aligned to 16 bytes"),
    ("sample_basic: logits one byte past a float", lambda: sample(byte_offset((2, 40), torch.float32)),
     r"logits must be aligned to 4 bytes"),
    ("rms_norm: w one byte past a half",
     lambda: ("rms_norm", [torch.ones(2, 8, dtype=HALF), byte_offset((8,), HALF, 1.0), torch.zeros(2, 8, dtype=HALF),
                           1e-5]), r"w must be aligned to 2 bytes"),
    # GPTQ act-order groups that do not line up with storage row / groupsize.
    ("make_q_matrix: act-order groups of unequal size", unequal_groups,
     r"gptq_g_idx: group 0 has 65 rows, .*64.*line up with storage row / groupsize"),
]


def gemm_q_rows():
    import korvane_ext as ext
    m = GptqMatrix(ext, 64, 16, seed=8)
    KEEP.append(m)
    return ("gemm_half_q_half", [E(2**25, 64, dtype=HALF), m.handle, E(2**25, 16, dtype=HALF), False])


def tensors(args):
    return [a for a in args if isinstance(a, torch.Tensor) and not a.is_meta]


def small_copy(t):
    """A copy to compare against (huge lazily mapped tensors are compared by identity only)."""
    return t.clone() if t.numel() <= 1 << 20 else None


def dense_gemm_works(ext):
    a = torch.randn(4, 32).half()
    b = torch.randn(32, 8).half()
    c = torch.zeros(4, 8, dtype=HALF)
    ext.gemm_half_half_half(a, b, c, 1.0, 0.0, False)
    torch.testing.assert_close(c.float(), a.float() @ b.float(), rtol=1e-2, atol=2e-2)


@pytest.mark.parametrize("name,build,message", CASES, ids=[c[0] for c in CASES])
def test_refused_and_nothing_changes(ext, name, build, message):
    fn, args = build()
    before = [small_copy(t) for t in tensors(args)]
    with pytest.raises(RuntimeError, match="^" + message):
        getattr(ext, fn)(*args)
    for t, b in zip(tensors(args), before):
        if b is not None and t.numel():
            assert torch.equal(t.contiguous().view(-1).view(torch.uint8), b.contiguous().view(-1).view(torch.uint8))
    dense_gemm_works(ext)


def test_stride_zero_outputs_of_a_single_row_are_fine(ext):
    # A size-1 dimension may have any stride: nothing shares memory.
    fn, args = sample(torch.randn(1, 40), out_t=torch.zeros(1, 1, dtype=L).expand(1, 1))
    ext.sample_basic(*args)
    assert 0 <= args[9].item() < 40


# 0, and temperatures so small that every weight p^(1/t) underflows (they gave NaN and the last
# candidate), take the most probable candidate whatever the random draw.
@pytest.mark.parametrize("post_temperature", [0.0, 1e-3, 1e-30])
@pytest.mark.parametrize("random", [0.0, 0.5, 0.999])
def test_vanishing_post_temperature_is_greedy(ext, post_temperature, random):
    logits = torch.randn(3, 40, generator=torch.Generator().manual_seed(2))
    fn, args = sample(logits, post_temperature=post_temperature)
    args[8] = random
    ext.sample_basic(*args)
    assert args[9][:, 0].tolist() == logits.argmax(dim=1).tolist()
    assert args[10][:, 0].tolist() == [1.0, 1.0, 1.0]


def test_small_post_temperature_that_does_not_vanish_sharpens(ext):
    # Two candidates with probabilities 3/4 and 1/4 at temperature 1/2: weights 9/16 and 1/16,
    # normalized 0.9 and 0.1; a draw of 0.95 falls on the second.
    logits = torch.full((1, 40), -float("inf"))
    logits[0, 3], logits[0, 9] = 0.0, -float(np.log(3.0))
    fn, args = sample(logits, post_temperature=0.5)
    args[8] = 0.95
    ext.sample_basic(*args)
    assert args[9].item() == 9
    assert args[10].item() == pytest.approx(0.1, rel=1e-5)


def test_act_order_groups_of_equal_size_are_accepted(ext):
    # The same height in 5 groups of 64 rows (as checkpoints store them) builds a matrix.
    rng = np.random.default_rng(12)
    g_idx = rng.permutation(np.repeat(np.arange(5), 64))
    m = make_gptq_matrix(320, 16, 5, g_idx=g_idx, seed=12)
    h = m.make(ext)
    out = torch.zeros(320, 16, dtype=HALF)
    ext.reconstruct(h, out)
    ext.free_q_matrix(h)
    torch.testing.assert_close(out, m.weight, rtol=0, atol=0)


CHILD = r"""
import sys, torch
sys.path[:0] = [sys.argv[1], sys.argv[2]]
import korvane_ext as ext
from ref_qformat import make_gptq_matrix
args = make_gptq_matrix(64, 16, 4, act_order=True, seed=3).args(q_invperm=torch.empty(64, 0, dtype=torch.int16))
try:
    ext.make_q_matrix(*args)
    print("accepted")
except RuntimeError as e:
    print("refused:", str(e).splitlines()[0])
a, b, c = torch.ones(4, 32).half(), torch.ones(32, 8).half(), torch.zeros(4, 8).half()
ext.gemm_half_half_half(a, b, c, 1.0, 0.0, False)
print("gemm", c.float().mean().item())
"""


def test_a_refused_construction_leaves_no_device_error_for_the_next_call(ext):
    # Once accepted, this construction left a device error that ended the process in the next GEMM.
    root = os.path.dirname(ext.__file__)
    run = subprocess.run([sys.executable, "-c", CHILD, root, HERE], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.splitlines()
    assert lines[0].startswith("refused: q_invperm must have shape (64,)")
    assert lines[1] == "gemm 32.0"
