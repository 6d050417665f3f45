"""Attention block: forward 1 (input norm, q/k/v projections, head norms, adapters, rotary embedding)
and forward 2 (output projection into the hidden state), against a torch reference built from the
matrices' reconstruct output; the checks of construction and of both forwards."""
import pytest
import torch

import ref_blocks as R
from ref_blocks import FORMATS, GptqMatrix, block_maker, h, meta

H = torch.half
HIDDEN, HEADS, KV_HEADS, HEAD_DIM = 128, 4, 2, 32
EPS = 1e-5


class Attn:
    def __init__(self, ext, norm="rms", q_norm=False, k_norm=False, residual=True, neox=True, bias=False,
                 max_rows=16, seed=0, fmt="gptq", max_dq_rows=0):
        g = torch.Generator().manual_seed(seed)
        self.ext, self.norm, self.residual, self.neox = ext, norm, residual, neox
        mk = lambda w, s, b=False: FORMATS[fmt](ext, HIDDEN, w, seed=seed * 10 + s, bias=b, max_dq_rows=max_dq_rows)
        self.q = mk(HEADS * HEAD_DIM, 1, bias)
        self.k = mk(KV_HEADS * HEAD_DIM, 2)
        self.v = mk(KV_HEADS * HEAD_DIM, 3, bias)
        self.o = FORMATS[fmt](ext, HEADS * HEAD_DIM, HIDDEN, seed=seed * 10 + 4, bias=bias, max_dq_rows=max_dq_rows)
        # One scratch buffer for all four products when the reconstruct path may be taken.
        self.temp_dq = torch.zeros(HIDDEN * HEADS * HEAD_DIM, dtype=H) if max_dq_rows else meta()
        self.ln_w = (torch.rand(HIDDEN, generator=g) + 0.5).half()
        self.ln_b = (torch.randn(HIDDEN, generator=g) * 0.1).half() if norm == "layer" else meta()
        self.qn = (torch.rand(HEADS, HEAD_DIM, generator=g) + 0.5).half() if q_norm else None
        self.kn = (torch.rand(KV_HEADS, HEAD_DIM, generator=g) + 0.5).half() if k_norm else None
        self.temp_state = torch.zeros(max_rows * HIDDEN, dtype=H)
        self.handle = ext.make_q_attn(
            self.ln_w if norm else meta(), self.ln_b, norm == "rms", EPS, self.q.handle, self.k.handle,
            self.v.handle, self.o.handle, self.temp_state, self.temp_dq, max_rows, HIDDEN, HEADS, KV_HEADS, HEAD_DIM,
            2048, residual, neox, self.qn if q_norm else meta(), self.kn if k_norm else meta())

    def input(self, x):
        if self.norm == "rms":
            return R.rms_norm(x, self.ln_w, EPS)
        if self.norm in ("layer", "layer_nobias"):
            return R.layer_norm(x, self.ln_w, self.ln_b if self.norm == "layer" else None, EPS)
        return x.float()

    def ref1(self, x, bsz, q_len, past_len, past_lens, sin, cos, lq=None, lk=None, lv=None):
        """q, k, v after forward 1; lq/lk/lv map the input to an adapter contribution."""
        inp = self.input(x)
        q, k, v = h(self.q.ref(inp)), h(self.k.ref(inp)), h(self.v.ref(inp))
        if self.qn is not None:
            q = R.head_norm(q, self.qn, EPS, HEADS, HEAD_DIM)
        if self.kn is not None:
            k = R.head_norm(k, self.kn, EPS, KV_HEADS, HEAD_DIM)
        if lq:
            q = h(q + lq(inp))
        if lk:
            k = h(k + lk(inp))
        if lv:
            v = h(v + lv(inp))
        q = R.rope(q, sin, cos, bsz, q_len, HEADS, HEAD_DIM, past_len, past_lens, self.neox)
        k = R.rope(k, sin, cos, bsz, q_len, KV_HEADS, HEAD_DIM, past_len, past_lens, self.neox)
        return q, k, v

    def ref2(self, x, attn_output, lo=None):
        y = self.o.ref(attn_output)
        if lo:
            y = y + lo(attn_output)
        return x.float() + y if self.residual else y

    def free(self):
        self.ext.free_q_attn(self.handle)
        for m in (self.q, self.k, self.v, self.o):
            m.free()


@pytest.fixture
def make(ext):
    yield from block_maker(Attn, ext)


def tables(neox):
    return R.sin_cos_tables(64, HEAD_DIM) if neox else R.sin_cos_tables_interleaved(64, HEAD_DIM)


def run1(ext, a, x, bsz, q_len, past_len, past_lens, sin, cos, loras=(), loras_temp=None):
    rows = bsz * q_len
    q = torch.full((rows, HEADS * HEAD_DIM), float("nan"), dtype=H)
    k = torch.full((rows, KV_HEADS * HEAD_DIM), float("nan"), dtype=H)
    v = torch.full((rows, KV_HEADS * HEAD_DIM), float("nan"), dtype=H)
    pl = past_lens if past_lens is not None else meta()
    ext.q_attn_forward_1(a.handle, x, bsz, q_len, past_len, pl, q, k, v, sin, cos, list(loras),
                         loras_temp if loras_temp is not None else meta())
    return q, k, v


# (norm, q_norm, k_norm, residual, neox, bias, batch, q_len, past_len, past_lens): each input norm
# (with and without layer-norm bias), query/key head norms, both pairings, per-sequence offsets given
# and absent, residual on and off, both stored formats; 40 rows take the reconstruct path's
# hipBLAS product where the matrices' scratch allows it.
CASES = [
    ("rms", False, False, True, True, False, 2, 3, 5, None, "gptq"),
    ("layer", True, True, False, False, True, 2, 3, 0, [4, 9], "quilt"),
    ("layer_nobias", True, False, True, True, False, 1, 4, 7, None, "gptq"),
    (None, False, True, False, True, False, 3, 2, -1, [0, 6, -3], "gptq"),
    (None, True, True, True, False, True, 1, 1, 20, None, "quilt"),
    ("rms", True, True, True, False, False, 2, 5, 10, [-3, 5], "gptq"),
    ("rms", True, False, True, True, True, 4, 10, 2, [1, 0, 7, 3], "quilt"),
    # A negative base without offsets: tokens before position 0 use table row 0.
    ("rms", False, False, True, True, False, 1, 8, -5, None, "gptq"),
]


@pytest.mark.parametrize("norm,qn,kn,residual,neox,bias,bsz,q_len,past_len,past_lens,fmt", CASES)
def test_forwards_match_reference(ext, make, norm, qn, kn, residual, neox, bias, bsz, q_len, past_len, past_lens,
                                  fmt):
    a = make(norm=norm, q_norm=qn, k_norm=kn, residual=residual, neox=neox, bias=bias, fmt=fmt, max_rows=40,
             max_dq_rows=4096 if bsz * q_len > 32 else 0)
    rows = bsz * q_len
    sin, cos = tables(neox)
    x = (torch.randn(rows, HIDDEN) * 2).half()
    pl = torch.tensor(past_lens, dtype=torch.int32) if past_lens is not None else None
    q, k, v = run1(ext, a, x, bsz, q_len, past_len, pl, sin, cos)
    wq, wk, wv = a.ref1(x, bsz, q_len, past_len, pl, sin, cos)
    torch.testing.assert_close(q.float(), wq, atol=3e-2, rtol=2e-2)
    torch.testing.assert_close(k.float(), wk, atol=3e-2, rtol=2e-2)
    torch.testing.assert_close(v.float(), wv, atol=3e-2, rtol=2e-2)

    attn_output = (torch.randn(rows, HEADS * HEAD_DIM)).half()
    x2 = x.clone()
    ext.q_attn_forward_2(a.handle, x2, attn_output, bsz, q_len, [], meta())
    torch.testing.assert_close(x2.float(), a.ref2(x, attn_output), atol=3e-2, rtol=2e-2)


def test_pairing_and_positions_matter(ext, make):
    # The same inputs with the other pairing or other offsets give other queries: the flags reach the
    # rotation (a reference that ignored them would not tell the cases apart).
    sin, cos = tables(True)
    x = torch.randn(4, HIDDEN).half()
    outs = []
    for neox, pl in ((True, None), (False, None), (True, torch.tensor([3, 0], dtype=torch.int32))):
        a = make(neox=neox, seed=1)
        q, _, _ = run1(ext, a, x, 2, 2, 0, pl, sin, cos)
        wq, _, _ = a.ref1(x, 2, 2, 0, pl, sin, cos)
        torch.testing.assert_close(q.float(), wq, atol=3e-2, rtol=2e-2)
        outs.append(q)
    assert not torch.equal(outs[0], outs[1]) and not torch.equal(outs[0], outs[2])


def test_no_norm_leaves_temp_state(ext, make):
    a = make(norm=None)
    a.temp_state.fill_(3.0)
    sin, cos = tables(True)
    run1(ext, a, torch.randn(2, HIDDEN).half(), 1, 2, 0, None, sin, cos)
    assert (a.temp_state == 3.0).all()


def test_forward_checks(ext, make):
    a = make()
    sin, cos = tables(True)
    x = torch.randn(2, HIDDEN).half()
    q = torch.zeros(2, HEADS * HEAD_DIM, dtype=H)
    kv = torch.zeros(2, KV_HEADS * HEAD_DIM, dtype=H)
    with pytest.raises(RuntimeError, match="^x is incorrect datatype, must be kHalf"):
        ext.q_attn_forward_1(a.handle, x.float(), 1, 2, 0, torch.zeros(1, dtype=torch.int64), q, kv, kv, sin, cos,
                             [], meta())
    with pytest.raises(RuntimeError, match="^past_lens is incorrect datatype, must be kInt"):
        ext.q_attn_forward_1(a.handle, x, 1, 2, 0, torch.zeros(1, dtype=torch.int64), q, kv, kv, sin, cos, [],
                             meta())
    # A meta past_lens of any element type is absent.
    ext.q_attn_forward_1(a.handle, x, 1, 2, 0, torch.empty(1, dtype=torch.int64, device="meta"), q, kv, kv, sin,
                         cos, [], meta())
    with pytest.raises(RuntimeError, match="^x is incorrect datatype, must be kHalf"):
        ext.q_attn_forward_2(a.handle, x.float(), q, 1, 2, [], meta())
    # Buffers too small for the rows named: refused before anything runs.
    with pytest.raises(RuntimeError, match="q_temp is too small"):
        ext.q_attn_forward_1(a.handle, x, 1, 2, 0, meta(), q[:1], kv, kv, sin, cos, [], meta())
    with pytest.raises(RuntimeError, match="^q_attn_forward_1: position 64 is beyond the sin/cos tables of 64 rows"):
        ext.q_attn_forward_1(a.handle, x, 1, 2, 63, meta(), q, kv, kv, sin, cos, [], meta())
    with pytest.raises(RuntimeError, match="attn_output is too small"):
        ext.q_attn_forward_2(a.handle, x, q[:1], 1, 2, [], meta())


I32 = torch.int32


# (batch, q_len, past_len, past_lens, message): positions the rotary embedding would form by
# overflowing int (the same values rope_ refuses), or beyond the tables.
POSITION_REFUSALS = [
    (1, 2, -5, [-(2**31)], "offsets plus past_len out of range"),
    (2, 2, 3, [0, 2**31 - 2], "offsets plus past_len out of range"),
    (1, 2, 2**31 - 1, [1], "offsets plus past_len out of range"),
    (1, 2, 2**31 - 1, None, "positions out of range|is beyond the sin/cos tables"),
    (2, 2, -1, [3, 63], "position 64 is beyond the sin/cos tables of 64 rows"),
    (1, 2, -1, None, "past_len -1 needs past_lens"),
]


@pytest.mark.parametrize("bsz,q_len,past_len,past_lens,message", POSITION_REFUSALS)
def test_forward_1_refuses_positions(ext, make, bsz, q_len, past_len, past_lens, message):
    a = make()
    sin, cos = tables(True)
    rows = bsz * q_len
    x = torch.randn(rows, HIDDEN).half()
    pl = torch.tensor(past_lens, dtype=I32) if past_lens is not None else meta()
    bufs = [torch.zeros(rows, w, dtype=H) for w in (HEADS * HEAD_DIM, KV_HEADS * HEAD_DIM, KV_HEADS * HEAD_DIM)]
    before = [t.clone() for t in [x] + bufs]
    with pytest.raises(RuntimeError, match=message):
        ext.q_attn_forward_1(a.handle, x, bsz, q_len, past_len, pl, *bufs, sin, cos, [], meta())
    assert all(torch.equal(t, b) for t, b in zip([x] + bufs, before))


def test_make_checks_in_order(ext, make):
    a = make()
    ln = torch.ones(HIDDEN, dtype=H)
    other = GptqMatrix(ext, HIDDEN + 8, HIDDEN + 8, seed=77)
    t = torch.zeros(16 * HIDDEN, dtype=H)
    try:
        def args(ln_, q, k, v, o):
            return (ln_, meta(), True, EPS, q, k, v, o, t, meta(), 16, HIDDEN, HEADS, KV_HEADS, HEAD_DIM, 2048,
                    True, True, meta(), meta())

        Q, K, V, O, X = a.q.handle, a.k.handle, a.v.handle, a.o.handle, other.handle
        cases = [
            ((ln.float(), X, X, X, X), "layernorm is incorrect datatype, must be kHalf"),
            ((ln, X, X, X, X), "q_proj is wrong shape"),
            ((ln, Q, X, X, X), "k_proj is wrong shape"),
            ((ln, Q, K, X, X), "v_proj is wrong shape"),
            ((ln, Q, K, V, X), "o_proj is wrong shape"),
        ]
        for arg, msg in cases:
            with pytest.raises(RuntimeError, match="^" + msg):
                ext.make_q_attn(*args(*arg))
        # Without a norm the shape checks against it are skipped, but every matrix must be live.
        with pytest.raises(RuntimeError, match="invalid QMatrix handle"):
            ext.make_q_attn(*args(meta(), Q, K, V, 0))
        ok = ext.make_q_attn(*args(ln, Q, K, V, O))
        ext.free_q_attn(ok)
    finally:
        other.free()
    ext.free_q_attn(0)
