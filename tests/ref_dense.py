"""Plain-torch references for the dense operations: norms, rotary embedding, the cache forms.

Written from the arithmetic rules of the formats, not from the kernels. Half-precision steps are
emulated exactly: each half add, subtract, multiply or divide is done in float32 and rounded once
to half (float32 is wide enough for a single correct rounding), a half fused multiply-add in
float64 and rounded once.
"""
import numpy as np
import torch

HALF_MAX = 65504.0


# ---- half arithmetic ---------------------------------------------------------------------------
def hadd(a, b):
    return (a.float() + b.float()).half()


def hsub(a, b):
    return (a.float() - b.float()).half()


def hmul(a, b):
    return (a.float() * b.float()).half()


def hdiv(a, b):
    return (a.float() / b.float()).half()


def hfma(a, b, c):
    # torch rounds float64 to half through float32 (two roundings); numpy rounds once.
    exact = (a.double() * b.double() + c.double()).numpy()
    return torch.from_numpy(exact.astype(np.float16))


def half_ulp(x):
    """The spacing of halves at the magnitude of x (float tensor), at least the smallest subnormal."""
    mag = x.abs().clamp(min=2.0**-14)
    return torch.exp2(torch.floor(torch.log2(mag)) - 10)


def assert_within_one_ulp(got, want):
    """got (half) differs from want (the exact value, rounded or not) by at most one half ulp of it."""
    got64, want64 = got.double(), want.double()
    assert not torch.isnan(got64).any()
    err = (got64 - want64).abs()
    limit = half_ulp(want64.float()).double()
    worst = (err / limit).max().item()
    assert (err <= limit).all(), f"error of {worst:.2f} ulp"


# ---- normalization -----------------------------------------------------------------------------
def rms_norm(x, w, eps):
    """Per row: x * w / sqrt(mean(x^2) + eps), infinities counted as +-65504; float64 before rounding."""
    v = x.double().clamp(-HALF_MAX, HALF_MAX)
    rs = 1.0 / torch.sqrt((v * v).mean(-1, keepdim=True) + eps)
    return v * w.double() * rs


def layer_norm(x, w, b, eps):
    """Per row (last dimension): (x - mean) * w / sqrt(var + eps), rounded to half, then + b in half."""
    v = x.double().clamp(-HALF_MAX, HALF_MAX)
    d = v - v.mean(-1, keepdim=True)
    rs = 1.0 / torch.sqrt((d * d).mean(-1, keepdim=True) + eps)
    y = d * w.double() * rs
    if b is None:
        return y
    return hadd(y.half(), b)


# ---- rotary embedding ----------------------------------------------------------------------------
def rope_positions(batch_size, tokens, past_len, offsets):
    """Table row of each (batch entry, token)."""
    t = torch.arange(tokens)
    rows = []
    for b in range(batch_size):
        if offsets is None:
            base = past_len
        elif past_len == -1:
            base = max(int(offsets[b]), 0)
        else:
            base = int(offsets[b]) + past_len
        rows.append(torch.clamp(base + t, min=0))
    return torch.stack(rows)


def rope(x, sin, cos, num_heads, positions, neox_style):
    """x: (batch, rows, head_dim) half, row r being head r % num_heads of token r // num_heads.

    Each new value is fma(own, cos, rounded(partner * signed sin)) in half precision.
    """
    x = x.clone()
    batch, rows, head_dim = x.shape
    tok = torch.arange(rows) // num_heads
    pos = positions[:, tok]  # (batch, rows)
    c = cos.reshape(-1, head_dim)[pos]
    s = sin.reshape(-1, head_dim)[pos]
    if neox_style:
        h = head_dim // 2
        lo, hi = x[..., :h].clone(), x[..., h:2 * h].clone()
        cl, sl = c[..., :h], s[..., :h]
        x[..., :h] = hfma(lo, cl, hmul(hi, -sl))
        x[..., h:2 * h] = hfma(hi, cl, hmul(lo, sl))
    else:
        ev, od = x[..., 0::2].clone(), x[..., 1::2].clone()
        x[..., 0::2] = hfma(ev, c[..., 0::2], hmul(od, -s[..., 0::2]))
        x[..., 1::2] = hfma(od, c[..., 1::2], hmul(ev, s[..., 1::2]))
    return x


# ---- 8-bit cache form ----------------------------------------------------------------------------
def fp8_encode(x):
    """Upper byte of each half's bit pattern (uint8)."""
    return (x.view(torch.int16).int() >> 8 & 0xFF).to(torch.uint8)


def fp8_decode(c):
    """The byte as the upper byte of a half, lower byte zero."""
    return (c.int() << 8).to(torch.int16).view(torch.float16)


MATRIX_FP8_ORDER = [2, 0, 3, 1, 6, 4, 7, 5]


def matrix_fp8_encode(x):
    """Whole-matrix 8-bit form: byte j of each run of eight holds the code of value ORDER[j]."""
    codes = fp8_encode(x.reshape(-1, 8))
    return codes[:, MATRIX_FP8_ORDER].reshape(-1)


# ---- 4-bit cache form ----------------------------------------------------------------------------
def wht32(v):
    """Unnormalized 32-point Walsh-Hadamard transform along the last dimension, in half."""
    idx = torch.arange(32)
    for bit in (1, 2, 4, 8, 16):
        partner = v[..., idx ^ bit]
        lower = (idx & bit) == 0
        v = torch.where(lower, hadd(v, partner), hsub(partner, v))
    return v


def q4_encode_spans(v):
    """v: (spans, 64) half. Returns codes (spans, 64) int as (a codes, b codes) interleaved per value
    position, the packed bytes (spans, 32) uint8 and the scales (spans, 2) half."""
    a, b = wht32(v[:, 0::2]), wht32(v[:, 1::2])  # (spans, 32) each
    groups = []
    codes_a = torch.empty(a.shape, dtype=torch.int64)
    codes_b = torch.empty(b.shape, dtype=torch.int64)
    for g, sl in enumerate((slice(0, 16), slice(16, 32))):
        ga, gb = a[:, sl], b[:, sl]
        m = torch.maximum(ga.abs().max(-1, keepdim=True).values, gb.abs().max(-1, keepdim=True).values)
        groups.append(hmul(m, torch.tensor(0.125).half()))
        for u, out in ((ga, codes_a), (gb, codes_b)):
            # round to nearest: trunc(u / m * 8 + 8.5), the multiply-add fused in half
            q = hfma(hdiv(u, m), torch.tensor(8.0).half(), torch.tensor(8.5).half()).float()
            code = torch.where(q >= 15, torch.full_like(q, 15), torch.where(q > 0, q.trunc(), torch.zeros_like(q)))
            out[:, sl] = code.long()
    scales = torch.cat(groups, -1)
    packed = (codes_a | codes_b << 4).to(torch.uint8)
    return packed, scales


def q4_decode_spans(packed, scales):
    """packed (spans, 32) uint8, scales (spans, 2) half -> values (spans, 64) half."""
    p = packed.long()
    sc = scales.repeat_interleave(16, dim=-1)  # the scale of each t
    a = hmul(((p & 15) - 8).half(), sc)
    b = hmul(((p >> 4) - 8).half(), sc)
    a, b = wht32(a), wht32(b)
    r32 = torch.tensor(1.0 / 32).half()
    a, b = hmul(a, r32), hmul(b, r32)
    out = torch.empty(p.shape[0], 64, dtype=torch.float16)
    out[:, 0::2], out[:, 1::2] = a, b
    return out


def q4_encode_flat(values):
    """A flat half array whose length is a multiple of 64 -> (bytes, scales) of the whole array."""
    packed, scales = q4_encode_spans(values.reshape(-1, 64))
    return packed.reshape(-1), scales.reshape(-1)


def q4_decode_flat(packed, scales):
    return q4_decode_spans(packed.reshape(-1, 32), scales.reshape(-1, 2)).reshape(-1)
