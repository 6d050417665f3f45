"""LoRA adapters: installation into attention and MLP blocks (largest rank returned, previous set
replaced, a failing call changing nothing) and their application in the forwards (ids missing from a
table skipped, an id listed twice applied twice, several ids added in list order)."""
import pytest
import torch

import ref_blocks as R
from ref_blocks import h, meta
from test_attn import HEAD_DIM, HEADS, HIDDEN, KV_HEADS, Attn, run1, tables
from test_mlp import COLS, Mlp

H = torch.half


def adapter(height, width, rank, seed):
    g = torch.Generator().manual_seed(seed)
    return ((torch.randn(height, rank, generator=g) * 0.2).half(), (torch.randn(rank, width, generator=g) * 0.2).half())


@pytest.fixture
def attn(ext):
    a = Attn(ext, norm="rms", q_norm=True, k_norm=True, seed=4)
    yield a
    a.free()


@pytest.fixture
def mlp(ext):
    m = Mlp(ext, gated=True, norm="rms", seed=5)
    yield m
    m.free()


def attn_set(ext, a, q={}, k={}, v={}, o={}):
    split = lambda d: ({i: t[0] for i, t in d.items()}, {i: t[1] for i, t in d.items()})
    return ext.q_attn_set_loras(a.handle, *split(q), *split(k), *split(v), *split(o))


def lora_fn(adapters, ids):
    return lambda inp: R.lora(inp, adapters, ids)


QW, KVW = HEADS * HEAD_DIM, KV_HEADS * HEAD_DIM


def check_attn(ext, a, ids, q={}, k={}, v={}, o={}, bsz=2, q_len=2):
    rows = bsz * q_len
    sin, cos = tables(True)
    x = torch.randn(rows, HIDDEN).half()
    temp = torch.zeros(rows * 32, dtype=H)
    got = run1(ext, a, x, bsz, q_len, 3, None, sin, cos, ids, temp)
    want = a.ref1(x, bsz, q_len, 3, None, sin, cos, lora_fn(q, ids) if q else None, lora_fn(k, ids) if k else None,
                  lora_fn(v, ids) if v else None)
    for g, w in zip(got, want):
        torch.testing.assert_close(g.float(), w, atol=4e-2, rtol=2e-2)
    ao = torch.randn(rows, QW).half()
    x2 = x.clone()
    ext.q_attn_forward_2(a.handle, x2, ao, bsz, q_len, ids, temp)
    torch.testing.assert_close(x2.float(), a.ref2(x, ao, lora_fn(o, ids) if o else None), atol=4e-2, rtol=2e-2)
    return got


def test_attn_adapters_on_some_projections(ext, attn):
    q = {7: adapter(HIDDEN, QW, 8, 1)}
    v = {7: adapter(HIDDEN, KVW, 8, 2)}
    assert attn_set(ext, attn, q=q, v=v) == 8
    check_attn(ext, attn, [])
    # k has no adapter 7: its reference has no contribution; q and v have theirs.
    check_attn(ext, attn, [7], q=q, v=v)
    # Unknown ids are skipped; an id listed twice is applied twice.
    check_attn(ext, attn, [123, 7, 7, 456], q=q, v=v)


def test_attn_several_ids_and_output_adapters(ext, attn):
    q = {1: adapter(HIDDEN, QW, 4, 3), 2: adapter(HIDDEN, QW, 16, 4)}
    k = {2: adapter(HIDDEN, KVW, 16, 5)}
    o = {1: adapter(QW, HIDDEN, 8, 6), 3: adapter(QW, HIDDEN, 2, 7)}
    assert attn_set(ext, attn, q=q, k=k, o=o) == 16
    check_attn(ext, attn, [2, 1], q=q, k=k, o=o)
    check_attn(ext, attn, [3], q=q, k=k, o=o)


def test_set_replaces_previous_set(ext, attn):
    q = {5: adapter(HIDDEN, QW, 8, 8)}
    assert attn_set(ext, attn, q=q) == 8
    assert attn_set(ext, attn, o={6: adapter(QW, HIDDEN, 4, 9)}) == 4
    # 5 is gone even though the forward still lists it.
    check_attn(ext, attn, [5])
    assert attn_set(ext, attn) == 0
    check_attn(ext, attn, [5, 6])


def test_failed_set_leaves_tables_unchanged(ext, attn):
    q = {5: adapter(HIDDEN, QW, 8, 10)}
    assert attn_set(ext, attn, q=q) == 8
    good_k = adapter(HIDDEN, KVW, 4, 11)
    a_o, b_o = adapter(QW, HIDDEN, 4, 12)
    # The last entry of the last projection has no B tensor.
    with pytest.raises(RuntimeError, match="o_proj_lora_b has no tensor for adapter 9"):
        ext.q_attn_set_loras(attn.handle, {}, {}, {5: good_k[0]}, {5: good_k[1]}, {}, {}, {9: a_o}, {})
    # A B of the wrong width, a B whose rows are not the rank, an A of the wrong height.
    with pytest.raises(RuntimeError, match=r"o_proj_lora_b\[9\] has 4 columns"):
        ext.q_attn_set_loras(attn.handle, {}, {}, {}, {}, {}, {}, {9: a_o}, {9: b_o[:, :4].contiguous()})
    with pytest.raises(RuntimeError, match=r"o_proj_lora_b\[9\] has 8 rows, the adapter's rank is 4"):
        ext.q_attn_set_loras(attn.handle, {}, {}, {}, {}, {}, {}, {9: a_o}, {9: torch.cat([b_o, b_o])})
    with pytest.raises(RuntimeError, match=r"k_proj_lora_a\[9\] has 127 rows"):
        ext.q_attn_set_loras(attn.handle, {}, {}, {9: good_k[0][:127]}, {9: good_k[1]}, {}, {}, {}, {})
    with pytest.raises(RuntimeError, match=r"must be 2-dimensional"):
        ext.q_attn_set_loras(attn.handle, {5: torch.tensor(1.0).half()}, {5: b_o}, {}, {}, {}, {}, {}, {})
    # The first set is still installed, nothing of the failed ones.
    check_attn(ext, attn, [5, 9], q=q)


def test_mlp_adapters(ext, mlp):
    I = mlp.up.width
    gate = {1: adapter(COLS, I, 8, 20)}
    up = {1: adapter(COLS, I, 4, 21), 2: adapter(COLS, I, 16, 22)}
    down = {2: adapter(I, COLS, 8, 23)}
    split = lambda d: ({i: t[0] for i, t in d.items()}, {i: t[1] for i, t in d.items()})
    assert ext.q_mlp_set_loras(mlp.handle, *split(gate), *split(up), *split(down)) == 16
    for ids in ([1], [2], [2, 1, 1], [99]):
        x = torch.randn(3, COLS).half()
        want = mlp.ref(x, lora_gate=R.lora(mlp.input(x), gate, ids), lora_up=R.lora(mlp.input(x), up, ids),
                       lora_down=lambda t: R.lora(t, down, ids))
        temp = torch.zeros(3 * 16, dtype=H)
        ext.q_mlp_forward_(mlp.handle, x, ids, temp)
        torch.testing.assert_close(x.float(), want, atol=4e-2, rtol=2e-2)
    # loras_temp too small for the largest applied rank is refused.
    with pytest.raises(RuntimeError, match="loras_temp is too small"):
        ext.q_mlp_forward_(mlp.handle, torch.randn(3, COLS).half(), [2], torch.zeros(3 * 8, dtype=H))
    with pytest.raises(RuntimeError, match="loras_temp is required"):
        ext.q_mlp_forward_(mlp.handle, torch.randn(3, COLS).half(), [2], meta())
    assert ext.q_mlp_set_loras(mlp.handle, {}, {}, {}, {}, {}, {}) == 0
    x = torch.randn(2, COLS).half()
    want = mlp.ref(x)
    ext.q_mlp_forward_(mlp.handle, x, [1, 2], meta())
    torch.testing.assert_close(x.float(), want, atol=3e-2, rtol=2e-2)


def test_ungated_mlp_installs_but_never_applies_gate_adapters(ext):
    m = Mlp(ext, gated=False, norm=None, seed=6)
    try:
        I = m.up.width
        gate = {1: adapter(COLS, I, 16, 30)}
        up = {1: adapter(COLS, I, 4, 31)}
        split = lambda d: ({i: t[0] for i, t in d.items()}, {i: t[1] for i, t in d.items()})
        assert ext.q_mlp_set_loras(m.handle, *split(gate), *split(up), {}, {}) == 16
        x = torch.randn(2, COLS).half()
        want = m.ref(x, lora_up=R.lora(x.float(), up, [1]))
        ext.q_mlp_forward_(m.handle, x, [1], torch.zeros(2 * 4, dtype=H))
        torch.testing.assert_close(x.float(), want, atol=4e-2, rtol=2e-2)
    finally:
        m.free()
