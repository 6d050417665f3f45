"""apply_rep_penalty and the logit utilities (logit_filter_exclusive, fast_fill_cpu_ones_bool,
fast_fadd_cpu, fast_copy_cpu): results, argument checks, and nothing changed on a refused call."""
import pytest
import torch

import ref_sampling as ref


def penalise(ext, seq, logits, penalty_max=1.0, sustain=-1, decay=0, alpha_frequency=0.0, alpha_presence=0.0):
    seq = torch.as_tensor(seq, dtype=torch.long)
    seq = seq.unsqueeze(0) if seq.dim() == 1 else seq
    lg = torch.as_tensor(logits, dtype=torch.float32).clone()
    lg = lg.unsqueeze(0) if lg.dim() == 1 else lg
    ext.apply_rep_penalty(seq, penalty_max, sustain, decay, alpha_frequency, alpha_presence, lg)
    return lg


# (logit of token 7, settings) -> logit of token 7 after the penalty of the sequence [7, 7].
PENALTY_CASES = [
    (2.0, dict(penalty_max=1.5), 2.0 / 1.5),  # positive: divided, once
    (-2.0, dict(penalty_max=1.5), -3.0),  # not positive: multiplied, once
    (0.0, dict(penalty_max=1.5), 0.0),
    (2.0, dict(penalty_max=1.5, alpha_frequency=0.1), 2.0 / 1.5 - 0.2),  # frequency: per occurrence
    (2.0, dict(penalty_max=1.5, alpha_presence=0.3), 2.0 / 1.5 - 0.3),  # presence: once
    (2.0, dict(penalty_max=1.5, sustain=0, decay=0), 2.0),  # an empty window
    (2.0, dict(penalty_max=3.0, sustain=0, decay=2), 2.0 / 3.0),  # the latest occurrence sets the strength
]


@pytest.mark.parametrize("logit,settings,want", PENALTY_CASES)
def test_penalty_cases(ext, logit, settings, want):
    lg = [0.5] * 10
    lg[7] = logit
    out = penalise(ext, [7, 7], lg, **settings)
    assert out[0, 7].item() == pytest.approx(want, rel=1e-6)
    assert torch.equal(out[0, :7], torch.full((7,), 0.5)) and torch.equal(out[0, 8:], torch.full((2,), 0.5))


@pytest.mark.parametrize("sustain,decay", [(-1, 0), (2, 4), (5, 0), (0, 7), (3, 50), (-1, 9)])
def test_penalty_matches_reference_over_a_batch(ext, sustain, decay):
    g = torch.Generator().manual_seed(sustain * 31 + decay)
    v, n = 40, 30
    seq = torch.randint(0, v, (3, n), generator=g)
    lg = torch.randn(3, v, generator=g) * 3
    out = penalise(ext, seq, lg, 1.4, sustain, decay, 0.07, 0.25)
    for i in range(3):
        want = ref.rep_penalty(lg[i].tolist(), seq[i].tolist(), 1.4, sustain, decay, 0.07, 0.25)
        torch.testing.assert_close(out[i], torch.tensor([float(x) for x in want]), rtol=0, atol=0)


def test_penalty_mask_is_reused_for_a_smaller_vocabulary(ext):
    penalise(ext, [[3, 900]], torch.ones(1, 1000), penalty_max=2.0)
    small = penalise(ext, [[3, 3, 1]], torch.ones(1, 5), penalty_max=2.0)  # flags of the last call cleared
    assert small.tolist() == [[1.0, 0.5, 1.0, 0.5, 1.0]]


def rep_args(**over):
    a = dict(seq=torch.tensor([[1, 2, 3], [4, 5, 6]]), logits=torch.ones(2, 8))
    a.update(over)
    return a


REP_BAD = [
    (dict(seq=torch.tensor([[1, 2, 3], [4, 5, 6]], dtype=torch.int)), "sequence is incorrect datatype, must be kLong"),
    (dict(logits=torch.ones(2, 8).half()), "logits is incorrect datatype, must be kFloat"),
    (dict(seq=torch.tensor([[1, 2, 3]])), "sequence and logits have incompatible shapes"),
    (dict(seq=torch.tensor([[1, 2, 3], [4, 5, 8]])), "sequence holds token id 8 at row 1, position 2"),
    (dict(seq=torch.tensor([[1, -1, 3], [4, 5, 6]])), "sequence holds token id -1 at row 0, position 1"),
    (dict(seq=torch.tensor([[9, 1, 1], [4, 5, 6]])), "sequence holds token id 9"),  # outside the window too
    (dict(seq=torch.tensor([[1, 4], [2, 5], [3, 6]]).t()), "sequence must be a contiguous CPU tensor"),
    (dict(logits=torch.ones(8, 2).t()), "logits must be a contiguous CPU tensor"),
    (dict(seq=torch.tensor([1, 2])), "sequence must have shape (bsz, seq_len)"),
]


@pytest.mark.parametrize("over,message", REP_BAD)
def test_penalty_refuses_bad_arguments_and_changes_nothing(ext, over, message):
    a = rep_args(**over)
    before = a["logits"].clone()
    with pytest.raises(RuntimeError) as e:
        ext.apply_rep_penalty(a["seq"], 2.0, 1, 0, 0.5, 0.5, a["logits"])
    assert str(e.value).startswith(message)
    assert torch.equal(a["logits"], before)


# ---- logit_filter_exclusive ---------------------------------------------------------------------
EXCLUSIVE_CASES = [
    ([2, 5], [2, 5]),
    ([], []),
    ([0], [0]),
    ([9], [9]),
    ([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], list(range(10))),
    ([3, 12], [3]),  # an id past the end ends the row's clearing
    ([-1], []),  # negative ids compare as unsigned: past the end
]


@pytest.mark.parametrize("ids,allowed", EXCLUSIVE_CASES)
def test_logit_filter_exclusive(ext, ids, allowed):
    f = torch.ones(2, 10, dtype=torch.bool)
    f[1, 5] = False  # a listed token that was already excluded stays excluded
    ext.logit_filter_exclusive(f, [ids, ids])
    assert f[0].nonzero().flatten().tolist() == allowed
    assert f[1].nonzero().flatten().tolist() == [t for t in allowed if t != 5]


@pytest.mark.parametrize("filt,lists,message", [
    (torch.ones(2, 10, dtype=torch.bool), [[1], [2], [3]], "Number of lists does not match batch size"),
    (torch.ones(2, 10, dtype=torch.uint8), [[1], [2]], "filter is incorrect datatype, must be kBool"),
    (torch.ones(10, 2, dtype=torch.bool).t(), [[1], [2]], "filter must be a contiguous CPU tensor"),
    (torch.ones(2, 1, 10, dtype=torch.bool), [[1], [2]], "filter must have shape (bsz, vocab_size)"),
])
def test_logit_filter_exclusive_refusals(ext, filt, lists, message):
    before = filt.clone()
    with pytest.raises(RuntimeError) as e:
        ext.logit_filter_exclusive(filt, lists)
    assert str(e.value).startswith(message)
    assert torch.equal(filt, before)


def test_logit_filter_exclusive_empty_vocabulary(ext):
    ext.logit_filter_exclusive(torch.ones(2, 0, dtype=torch.bool), [[1], []])


# ---- fast_fill_cpu_ones_bool, fast_fadd_cpu, fast_copy_cpu -------------------------------------------------
def test_fill_ones_bool(ext):
    t = torch.zeros(3, 5, dtype=torch.bool)
    ext.fast_fill_cpu_ones_bool(t)
    assert t.all()
    ext.fast_fill_cpu_ones_bool(torch.zeros(0, dtype=torch.bool))
    with pytest.raises(RuntimeError, match="^tensor is incorrect datatype, must be kBool"):
        ext.fast_fill_cpu_ones_bool(torch.zeros(3, dtype=torch.uint8))
    view = torch.zeros(4, 4, dtype=torch.bool)
    with pytest.raises(RuntimeError, match="^tensor must be a contiguous CPU tensor"):
        ext.fast_fill_cpu_ones_bool(view[:, 1])
    assert not view.any()


@pytest.mark.parametrize("shape_a,n_b", [((3, 4), 4), ((12,), 12), ((2, 3, 4), 12), ((2, 3, 4), 3), ((0,), 5)])
def test_fadd_adds_b_to_every_block(ext, shape_a, n_b):
    a = torch.randn(*shape_a)
    b = torch.randn(n_b)
    want = (a.reshape(-1, n_b) + b).reshape(shape_a) if a.numel() else a.clone()
    ext.fast_fadd_cpu(a, b)
    assert torch.equal(a, want)


@pytest.mark.parametrize("a,b,message", [
    (torch.zeros(3, 4), torch.zeros(5), "a and b are incompatible sizes"),
    (torch.zeros(3, 4), torch.zeros(0), "b must not be empty"),
    (torch.zeros(0), torch.zeros(0), "b must not be empty"),
    (torch.zeros(3, 4).double(), torch.zeros(4), "a is incorrect datatype, must be kFloat"),
    (torch.zeros(3, 4), torch.zeros(4).half(), "b is incorrect datatype, must be kFloat"),
    (torch.zeros(4, 3).t(), torch.zeros(4), "a must be a contiguous CPU tensor"),
    (torch.zeros(3, 4), torch.zeros(8)[::2], "b must be a contiguous CPU tensor"),
])
def test_fadd_refusals(ext, a, b, message):
    before = a.clone()
    with pytest.raises(RuntimeError) as e:
        ext.fast_fadd_cpu(a, b)
    assert str(e.value).startswith(message)
    assert torch.equal(a, before)


def test_copy_moves_raw_bytes(ext):
    src = torch.tensor([1.0, -2.5, 3.25, 0.0])
    dst = torch.zeros(4, dtype=torch.int32)
    ext.fast_copy_cpu(dst, src)
    assert torch.equal(dst, src.view(torch.int32))
    half = torch.zeros(2, 4, dtype=torch.half)  # 16 bytes as well, another shape and type
    ext.fast_copy_cpu(half, src)
    assert torch.equal(half.view(torch.float32).flatten(), src)
    # Overlapping source and destination within one buffer copy as if through a temporary.
    buf = torch.arange(8, dtype=torch.float32)
    ext.fast_copy_cpu(buf[2:6], buf[0:4])
    assert buf.tolist() == [0, 1, 0, 1, 2, 3, 6, 7]


@pytest.mark.parametrize("a,b,message", [
    (torch.zeros(3), torch.zeros(4), "a and b are not the same size"),
    (torch.zeros(4, dtype=torch.int16), torch.zeros(4), "a and b are not the same size"),
    (torch.zeros(4, 2).t(), torch.zeros(8), "a must be a contiguous CPU tensor"),
    (torch.zeros(8), torch.zeros(16)[::2], "b must be a contiguous CPU tensor"),
])
def test_copy_refusals(ext, a, b, message):
    before = a.clone()
    with pytest.raises(RuntimeError) as e:
        ext.fast_copy_cpu(a, b)
    assert str(e.value).startswith(message)
    assert torch.equal(a, before)
