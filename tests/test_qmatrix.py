"""The quantized matrix object: construction (bands, shuffle, GPTQ reordering), reconstruction
against the reference dequantizer of tests/ref_qformat.py, the argument checks in their order,
the refusals of inconsistent model data, and the out-of-memory path."""
import numpy as np
import pytest
import torch

from ref_qformat import make_gptq_matrix, make_quilt_matrix, meta, pack_stream, sequential_perm


def reconstructed(ext, handle, m):
    out = torch.full((m.height, m.width), float("nan")).half()
    ext.reconstruct(handle, out)
    return out


def assert_bits_equal(got, want):
    assert got.shape == want.shape
    diff = (got.view(torch.int16) != want.view(torch.int16)).nonzero()
    assert len(diff) == 0, f"{len(diff)} elements differ, first at {diff[:5].tolist()}"


# Group widths (falling) and rows per group: each width alone, masks of both selection tables,
# masks that fall back to the general variant, all six widths, and bands whose last run of 32
# rows is short (8 rows of 4 bits after 32; 4-row groups at 8 bits).
QUILT_CASES = {
    "8": ([8, 8], 32),
    "6": ([6, 6], 32),
    "5": ([5, 5], 32),
    "4": ([4, 4], 32),
    "3": ([3, 3], 32),
    "2": ([2, 2], 32),
    "a-table 4+3+2": ([4, 3, 2], 32),
    "a-table 6+5": ([6, 5, 5], 64),
    "b-table 8+4+3": ([8, 4, 3], 32),
    "b-table 8+6+4+3": ([8, 6, 4, 3], 32),
    "fallback 5+2": ([5, 2], 32),
    "fallback 8+2": ([8, 2, 2], 32),
    "all six": ([8, 6, 5, 4, 3, 2], 32),
    "short runs": ([8, 8, 4, 4], [36, 4, 32, 8]),
}


@pytest.mark.parametrize("permute", [True, False], ids=["perm", "noperm"])
@pytest.mark.parametrize("case", list(QUILT_CASES), ids=list(QUILT_CASES))
def test_quilt_reconstruct_is_bit_exact(ext, case, permute):
    bits, rows = QUILT_CASES[case]
    m = make_quilt_matrix(bits, width=72, group_rows=rows, permute=permute, seed=len(case))
    stored = m.tensors["q_weight"].clone()
    h = m.make(ext)
    try:
        assert_bits_equal(reconstructed(ext, h, m), m.weight)
        # The load-time shuffle rewrote the weights in place, and only once: a second
        # reconstruction reads the same values.
        assert not torch.equal(m.tensors["q_weight"], stored)
        assert_bits_equal(reconstructed(ext, h, m), m.weight)
    finally:
        ext.free_q_matrix(h)


def slot_codes(height, width, bits):
    """Codes that tell the 32 rows of a run apart and the columns of a work-item's four apart:
    column n holds digit (n // 4) % D of the row's index in its run (base 2^bits, D digits cover
    0..31), plus n. Every column slot of a quad sees every digit across the quads, so a row or
    column decoded from the wrong place of a run shows in some column."""
    d = -(-5 // bits)
    r = np.arange(height)[:, None] % 32
    n = np.arange(width)[None, :]
    return ((r >> (bits * ((n // 4) % d))) + n) % (1 << bits)


# One band of five runs at each width (two work-groups of rows), and an 8-bit band of 40 rows
# before four 4-bit groups, so that the 4-bit runs straddle the work-groups' 128-row boundary and
# the 8-bit band ends in a short run.
SLOT_CASES = {f"{b}-bit": ([b] * 5, 32) for b in (8, 6, 5, 4, 3, 2)}
SLOT_CASES["runs across work-groups"] = ([8, 4, 4, 4, 4], [40, 32, 32, 32, 32])


@pytest.mark.parametrize("permute", [True, False], ids=["perm", "noperm"])
@pytest.mark.parametrize("case", list(SLOT_CASES), ids=list(SLOT_CASES))
def test_quilt_reconstruct_pins_every_slot_of_a_run(ext, case, permute):
    bits, rows = SLOT_CASES[case]
    width = 56
    height = sum(rows) if isinstance(rows, list) else rows * len(bits)
    row_bits = np.repeat(bits, rows if isinstance(rows, list) else [rows] * len(bits))
    codes = np.stack([slot_codes(height, width, int(b))[r] for r, b in enumerate(row_bits)])
    m = make_quilt_matrix(bits, width=width, group_rows=rows, permute=permute, codes=codes, seed=11)
    h = m.make(ext)
    try:
        assert_bits_equal(reconstructed(ext, h, m), m.weight)
    finally:
        ext.free_q_matrix(h)


@pytest.mark.parametrize("act_order", [False, True], ids=["sequential", "act-order"])
@pytest.mark.parametrize("groups", [2, 16], ids=["runs in one group", "groups of 16 rows"])
def test_gptq_reconstruct_pins_every_slot_of_a_run(ext, groups, act_order):
    height, width = 256, 56
    m = make_gptq_matrix(height, width, groups, act_order=act_order, seed=groups, codes=slot_codes(height, width, 4))
    h = m.make(ext)
    try:
        assert_bits_equal(reconstructed(ext, h, m), m.weight)
    finally:
        ext.free_q_matrix(h)


@pytest.mark.parametrize("fmt", ["quilt", "gptq"])
def test_reconstruct_into_unaligned_output(ext, fmt):
    # A contiguous output may start at any half: it is written element by element, with the same
    # result. (q_weight itself must be 16-byte aligned: make_q_matrix refuses it otherwise.)
    m = make_quilt_matrix([8, 4, 4, 2], width=72, seed=3) if fmt == "quilt" else make_gptq_matrix(256, 72, 2, seed=3)
    h = m.make(ext)
    try:
        out = torch.full((m.height * m.width + 1,), float("nan")).half()
        out = out[1:].view(m.height, m.width)
        ext.reconstruct(h, out)
        assert_bits_equal(out, m.weight)
    finally:
        ext.free_q_matrix(h)


def test_quilt_scale_codes_span_all_sixteen(ext):
    # Every scale code 0..15 in one group row, extreme codes, a multiplier that makes products round.
    width = 64
    codes = np.tile(np.array([0, 255, 128, 127] * (width // 4)), (32, 1))
    m = make_quilt_matrix([8], width=width, codes=codes, scale_max=torch.tensor([0.0123]).half(), seed=3)
    m.scale_codes[:] = np.arange(width) % 16
    from ref_qformat import dequant_quilt, pack_nibbles_along_columns

    m.tensors["q_scale"] = torch.from_numpy(pack_nibbles_along_columns(m.scale_codes))
    want = dequant_quilt(codes, m.bits_of_row, m.group_of_row, m.scale_codes, m.tensors["q_scale_max"], m.perm)
    h = m.make(ext)
    assert_bits_equal(reconstructed(ext, h, m), want)
    ext.free_q_matrix(h)


@pytest.mark.parametrize("act_order", [False, True], ids=["sequential", "act-order"])
@pytest.mark.parametrize("height,width,groups", [(256, 64, 2), (384, 520, 3), (128, 48, 4)])
def test_gptq_reconstruct_is_bit_exact(ext, height, width, groups, act_order):
    m = make_gptq_matrix(height, width, groups, act_order=act_order, seed=height + groups)
    h = m.make(ext)
    try:
        assert_bits_equal(reconstructed(ext, h, m), m.weight)
        if act_order:
            perm, inv = sequential_perm(m.g_idx, groups)
            assert np.array_equal(m.tensors["q_perm"].numpy().astype(np.int64) & 0xFFFF, perm)
            assert np.array_equal(m.tensors["q_invperm"].numpy().astype(np.int64) & 0xFFFF, inv)
    finally:
        ext.free_q_matrix(h)


def test_gptq_alternating_groups_give_odd_then_even_rows(ext):
    height = 64
    g_idx = np.array([1, 0] * (height // 2))
    m = make_gptq_matrix(height, 16, 2, g_idx=g_idx, seed=5)
    h = m.make(ext)
    perm = m.tensors["q_perm"].numpy().astype(np.int64)
    inv = m.tensors["q_invperm"].numpy().astype(np.int64)
    assert perm.tolist() == list(range(1, height, 2)) + list(range(0, height, 2))
    assert np.array_equal(perm[inv], np.arange(height)) and np.array_equal(inv[perm], np.arange(height))
    assert_bits_equal(reconstructed(ext, h, m), m.weight)
    ext.free_q_matrix(h)


@pytest.mark.parametrize("bits", [8, 6, 5, 4, 3, 2])
def test_codes_pack_columns_load_reconstruct_round_trip(ext, bits):
    # The converter's path: codes -> pack_columns -> make_q_matrix -> reconstruct.
    width, rows = 40, 64
    rng = np.random.default_rng(bits)
    codes = rng.integers(0, 1 << bits, size=(rows, width))
    m = make_quilt_matrix([bits, bits], width=width, codes=codes, seed=bits)
    packed = torch.zeros(rows * bits // 32, width, dtype=torch.int32)
    ext.pack_columns(torch.from_numpy(codes.astype(np.int16)), packed, bits)
    assert torch.equal(packed, m.tensors["q_weight"])
    h = m.make(ext, q_weight=packed)
    assert_bits_equal(reconstructed(ext, h, m), m.weight)
    ext.free_q_matrix(h)


def test_free_is_harmless(ext):
    m = make_quilt_matrix([4, 4], width=16, seed=1)
    h = m.make(ext)
    snapshot = {k: v.clone() for k, v in m.tensors.items()}
    ext.free_q_matrix(h)
    ext.free_q_matrix(0)
    for k, v in m.tensors.items():
        assert torch.equal(v, snapshot[k]), k
    with pytest.raises(RuntimeError, match="QMatrix"):
        ext.reconstruct(h, torch.empty(m.height, m.width).half())


def test_out_of_memory_leaves_tensors_unchanged(ext, monkeypatch):
    m = make_gptq_matrix(128, 32, 2, act_order=True, seed=9)
    before = {k: v.clone() for k, v in m.tensors.items()}
    monkeypatch.setenv("KORVANE_CPU_DEVICE_MEMORY_LIMIT", "1")
    with pytest.raises(RuntimeError, match="^CUDA out of memory$"):
        m.make(ext)
    monkeypatch.delenv("KORVANE_CPU_DEVICE_MEMORY_LIMIT")
    for k, v in m.tensors.items():
        assert torch.equal(v, before[k]), k
    # The same tensors then build a correct matrix.
    h = m.make(ext)
    assert_bits_equal(reconstructed(ext, h, m), m.weight)
    ext.free_q_matrix(h)


# ---- argument checks, in their order --------------------------------------------------------

def quilt():
    return make_quilt_matrix([4, 2], width=16, seed=2)


def gptq():
    return make_gptq_matrix(64, 16, 2, seed=2)


F = torch.float32
CHECK_CASES = [
    # (builder, overrides, extra kwargs, message)
    (quilt, dict(q_weight=torch.zeros(4, 16)), {}, "q_weight is incorrect datatype, must be kInt"),
    # q_weight first even when a later tensor is wrong too
    (quilt, dict(q_weight=torch.zeros(4, 16), q_perm=torch.zeros(64)), {}, "q_weight is incorrect datatype"),
    (quilt, dict(q_perm=torch.zeros(64, dtype=torch.int32)), {}, "q_perm is incorrect datatype, must be kShort"),
    (quilt, dict(q_invperm=torch.zeros(64)), {}, "q_invperm is incorrect datatype, must be kShort"),
    (quilt, dict(q_scale=torch.zeros(2, 2)), {}, "q_scale is incorrect datatype, must be kInt"),
    (quilt, dict(q_scale_max=torch.zeros(2)), {}, "q_scale_max is incorrect datatype, must be kHalf"),
    (quilt, dict(q_groups=torch.zeros(4, dtype=torch.int32)), {}, "q_groups is incorrect datatype, must be kShort"),
    (quilt, dict(q_group_map=torch.zeros(4)), {}, "q_group_map is incorrect datatype, must be kShort"),
    (gptq, dict(gptq_qzeros=torch.zeros(2, 2)), {}, "gptq_qzeros is incorrect datatype, must be kInt"),
    (gptq, dict(gptq_scales=torch.zeros(2, 16)), {}, "gptq_scales is incorrect datatype, must be kHalf"),
    (gptq, dict(gptq_g_idx=torch.zeros(64)), {}, "gptq_g_idx is incorrect datatype, must be kInt"),
    (quilt, dict(bias=torch.zeros(16)), {}, "bias is incorrect datatype, must be kHalf"),
    # a wrong type wins over a wrong shape
    (quilt, dict(bias=torch.zeros(17), q_perm=torch.zeros(3, dtype=torch.int16)), {}, "bias is incorrect datatype"),
    (quilt, dict(q_perm=torch.zeros(63, dtype=torch.int16)), {}, "q_perm and q_invperm have incompatible shapes"),
    (quilt, dict(q_perm=meta(torch.int16, 3)), {}, "q_perm and q_invperm have incompatible shapes"),
    (quilt, dict(q_scale=torch.zeros(2, 3, dtype=torch.int32)), {}, "q_weight and q_scale have incompatible shapes"),
    (quilt, dict(q_scale_max=torch.zeros(3).half()), {}, "q_scale_max and q_scale have incompatible shapes"),
    (gptq, dict(gptq_qzeros=torch.zeros(2, 3, dtype=torch.int32)), {}, "q_weight and gptq_qzeros have incompatible shapes"),
    (gptq, dict(gptq_scales=torch.zeros(2, 17).half()), {}, "q_weight and gptq_scales have incompatible shapes"),
    (quilt, dict(bias=torch.zeros(17).half()), {}, "q_weight and bias have incompatible shapes"),
    (quilt, {}, dict(temp_dq=torch.zeros(64 * 16 - 1).half(), max_dq_rows=1000), "Insufficient size of temp_dq buffer"),
    (quilt, {}, dict(temp_dq=torch.zeros(10 * 16 - 1).half(), max_dq_rows=10), "Insufficient size of temp_dq buffer"),
    # a negative row count does not lower the requirement
    (quilt, {}, dict(temp_dq=torch.zeros(64 * 16 - 1).half(), max_dq_rows=-5), "Insufficient size of temp_dq buffer"),
]


@pytest.mark.parametrize("builder,override,kwargs,message", CHECK_CASES)
def test_argument_checks(ext, builder, override, kwargs, message):
    m = builder()
    before = {k: v.clone() for k, v in m.tensors.items()}
    with pytest.raises(RuntimeError, match="^" + message):
        m.make(ext, **kwargs, **override)
    for k, v in m.tensors.items():
        assert torch.equal(v, before[k]), k


def test_float_q_weight_with_everything_else_absent(ext):
    args = [torch.zeros(4, 16)] + [meta() for _ in range(11)] + [0]
    with pytest.raises(RuntimeError, match="^q_weight is incorrect datatype, must be kInt"):
        ext.make_q_matrix(*args)


@pytest.mark.parametrize("max_dq_rows", [-1, 0, 10**9])
def test_temp_dq_sizes_accepted(ext, max_dq_rows):
    m = quilt()
    ext.free_q_matrix(m.make(ext, max_dq_rows=max_dq_rows))  # absent temp_dq: no size check
    m = quilt()
    rows = min(m.height, max_dq_rows) if max_dq_rows >= 0 else m.height
    ext.free_q_matrix(m.make(ext, temp_dq=torch.zeros(rows * m.width).half(), max_dq_rows=max_dq_rows))


def _bad_groups(m, edit):
    t = m.tensors["q_groups"].clone()
    edit(t)
    return t


def _set(i, v):
    def f(t):
        t[i] = v
    return f


# Model data that does not describe a consistent matrix is refused before anything is modified.
def _rising(m):
    # a 2-bit group of 32 rows followed by a 4-bit one: sizes fit, the order does not
    return torch.tensor([2, 0, 4, 2], dtype=torch.int16)


MODEL_CASES = [
    ("bits 7", lambda m: dict(q_groups=_bad_groups(m, _set(0, 7))), "unsupported bit width 7"),
    ("rising widths", lambda m: dict(q_groups=_rising(m)), "falling bit width"),
    ("first group not at 0", lambda m: dict(q_groups=_bad_groups(m, _set(1, 1))), "starts at packed row"),
    ("rows beyond height", lambda m: dict(q_groups=_bad_groups(m, _set(3, 40))), "more rows than"),
    ("packed rows beyond q_weight", lambda m: dict(q_weight=m.tensors["q_weight"][:-1].clone()), "packed rows, q_weight has"),
    ("partial packed rows", lambda m: dict(q_groups=_bad_groups(m, _set(0, 5))), "not a whole number of 5-bit rows"),
    ("last group partial", lambda m: dict(q_perm=torch.arange(72).short(), q_invperm=torch.arange(72).short(),
                                          q_group_map=torch.zeros(144, dtype=torch.int16)), "do not fill whole"),
    ("height beyond q_weight", lambda m: dict(q_perm=torch.arange(80).short(), q_invperm=torch.arange(80).short(),
                                              q_group_map=torch.zeros(160, dtype=torch.int16)),
     "need 7 packed rows, q_weight has 6"),
    ("group map wrong", lambda m: dict(q_group_map=m.tensors["q_group_map"].flip(0).clone()), "q_group_map does not match"),
    ("group map short", lambda m: dict(q_group_map=m.tensors["q_group_map"][:-2].clone()), "q_group_map must hold"),
    ("perm not a permutation", lambda m: dict(q_perm=torch.zeros(64, dtype=torch.int16)), "not a permutation"),
    ("perm entry out of range", lambda m: dict(q_perm=torch.full((64,), 64, dtype=torch.int16)), "not a permutation"),
    ("invperm not inverse", lambda m: dict(q_invperm=m.tensors["q_perm"].clone()), "not the inverse"),
    ("missing group map", lambda m: dict(q_group_map=meta(torch.int16)), "q_group_map is required"),
    # a bias with a trailing empty dimension holds no values (it was dropped silently)
    ("bias of no values", lambda m: dict(bias=torch.zeros(m.width, 0, dtype=torch.half)),
     "q_weight and bias have incompatible shapes"),
]


@pytest.mark.parametrize("name,override,message", MODEL_CASES, ids=[c[0] for c in MODEL_CASES])
def test_inconsistent_quilt_tables_are_refused(ext, name, override, message):
    m = quilt()
    ov = override(m)
    before = {k: v.clone() for k, v in m.tensors.items()}
    with pytest.raises(RuntimeError, match=message):
        m.make(ext, **ov)
    for k, v in m.tensors.items():
        assert torch.equal(v, before[k]), k


@pytest.mark.parametrize("bad", [-1, 2, 1000])
def test_gptq_group_index_out_of_range_is_refused(ext, bad):
    m = make_gptq_matrix(64, 16, 2, act_order=True, seed=1)
    g = m.tensors["gptq_g_idx"].clone()
    g[17] = bad
    before = {k: v.clone() for k, v in m.tensors.items()}
    with pytest.raises(RuntimeError, match=r"gptq_g_idx\[17\] = %d is outside \[0, 2\)" % bad):
        m.make(ext, gptq_g_idx=g)
    for k, v in m.tensors.items():
        assert torch.equal(v, before[k]), k


def test_height_above_16_bits_is_refused(ext):
    height = 65536 + 32
    q_weight = torch.zeros(height * 2 // 32, 8, dtype=torch.int32)
    q_groups = torch.tensor([2, 0], dtype=torch.int16)
    args = [q_weight, meta(torch.int16, height), meta(torch.int16, height), torch.zeros(1, 1, dtype=torch.int32),
            torch.ones(1).half(), q_groups, torch.zeros(2 * height, dtype=torch.int16)] + \
           [meta() for _ in range(5)] + [0]
    with pytest.raises(RuntimeError, match="height 65568 exceeds 65535"):
        ext.make_q_matrix(*args)
    assert (q_weight == 0).all()


def test_reconstruct_checks(ext):
    m = quilt()
    h = m.make(ext)
    # the shape check comes first, even when the type is wrong too
    with pytest.raises(RuntimeError, match="^Output tensor doesn't match shape of QMatrix"):
        ext.reconstruct(h, torch.empty(m.height, m.width + 1))
    with pytest.raises(RuntimeError, match="^Output tensor doesn't match shape of QMatrix"):
        ext.reconstruct(h, torch.empty(m.height).half())
    with pytest.raises(RuntimeError, match="^output is incorrect datatype, must be kHalf"):
        ext.reconstruct(h, torch.empty(m.height, m.width))
    ext.free_q_matrix(h)


def test_empty_matrices_leave_no_launch_error(ext):
    # Nothing to shuffle or reconstruct; and no failed zero-sized launch is left pending for the
    # next call that checks launch errors (the half GEMM ends the process on one).
    I, S = torch.int32, torch.int16
    empty_height = [torch.zeros(0, 16, dtype=I), meta(S, 0), meta(S, 0), torch.zeros(0, 2, dtype=I),
                    torch.zeros(0).half(), torch.zeros(0, dtype=S), torch.zeros(0, dtype=S)] + \
                   [meta() for _ in range(5)] + [0]
    q = make_quilt_matrix([4, 4], width=8, seed=4)
    empty_width = q.args(q_weight=torch.zeros(8, 0, dtype=I), q_scale=torch.zeros(2, 0, dtype=I))
    for args, shape in ((empty_height, (0, 16)), (empty_width, (64, 0))):
        h = ext.make_q_matrix(*args)
        ext.reconstruct(h, torch.zeros(shape).half())
        ext.free_q_matrix(h)
    a, b, c = torch.ones(2, 8).half(), torch.ones(8, 8).half(), torch.zeros(2, 8).half()
    ext.gemm_half_half_half(a, b, c, 1.0, 0.0, False)
    assert (c == 8).all()


def test_gptq_without_columns_is_refused(ext):
    # An empty zero-point tensor has no data pointer, so the matrix could not be told from a quilt one.
    g = make_gptq_matrix(64, 8, 2, seed=4)
    args = g.args(q_weight=torch.zeros(8, 0, dtype=torch.int32), gptq_qzeros=torch.zeros(2, 0, dtype=torch.int32),
                  gptq_scales=torch.zeros(2, 0).half())
    with pytest.raises(RuntimeError, match="gptq_qzeros is empty"):
        ext.make_q_matrix(*args)
