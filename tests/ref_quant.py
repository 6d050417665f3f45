"""Float64 references for the quantization toolkit, written from its arithmetic rules.

Where a rule rounds to single or half precision, the reference rounds the exactly computed float64
value there (for +, -, * and / of single operands a float64 result rounded to single is the
correctly rounded single result, so these steps match IEEE single arithmetic bit for bit).
"""
import torch

F64 = torch.float64


def f32(t):
    """Round to single precision and widen back."""
    return t.to(torch.float32).to(F64)


def h16(t):
    """Round to half precision and widen back."""
    return t.to(torch.float16).to(F64)


def levels(x, s, qzero, maxq):
    """The quantizer's level: rint(x / s) (IEEE single division, ties to even) + qzero, clamped to [0, maxq]."""
    d = f32(x.to(F64) / s.to(F64))
    k = f32(torch.round(d) + qzero)  # torch.round rounds half to even
    k = torch.minimum(k, torch.tensor(maxq, dtype=F64))
    return torch.maximum(k, torch.tensor(0.0, dtype=F64))


def dequant(k, s, qzero):
    """(half(k) - half(qzero)) rounded to half, times half(s) rounded to half."""
    diff = h16(h16(k) - h16(torch.tensor(qzero, dtype=F64)))
    return h16(diff * h16(s.to(F64)))


def quantize(x, scale, qzero, maxq):
    """(codes, dequantized values) of a matrix, step scale[j] per column."""
    k = levels(x, scale, qzero, maxq)
    return k.to(torch.int64), dequant(k, scale, qzero)


def near_tie(x, s, window=1e-4):
    """Where x / s lies within `window` of a rounding tie (where a slightly different x could flip a code)."""
    d = x.to(F64) / s.to(F64)
    return ((d - torch.floor(d)) - 0.5).abs() < window


def quantize_range(weights, hessian_inv, scale, qzero, maxq, a, b):
    """The error-feedback loop over rows a..b-1 and the update of the rows below b, in float64.

    Returns (weights after, quant rows, codes, error rows, whether any quantized value was near a tie).
    Rows outside a..b-1 of quant, codes and error are left at zero.
    """
    w = weights.to(F64).clone()
    h = hessian_inv.to(F64)
    rows, columns = w.shape
    quant = torch.zeros(rows, columns, dtype=F64)
    codes = torch.zeros(rows, columns, dtype=torch.int64)
    error = torch.zeros(rows, columns, dtype=F64)
    ties = False
    for c in range(a, b):
        ties = ties or bool(near_tie(w[c], scale).any())
        k = levels(w[c], scale, qzero, maxq)
        q = dequant(k, scale, qzero)
        quant[c], codes[c] = q, k.to(torch.int64)
        error[c] = (w[c] - q) / h[c, c]
        w[c:b] -= h[c, c:b, None] * error[c][None, :]
    if a < b:
        w[b:] -= h[a:b, b:].T @ error[a:b]
    return w, quant, codes, error, ties


def grid_factors(min_p, max_p, p_grid):
    """p_i = min_p (1 - t) + max_p t with t = i / p_grid, each step rounded to single as computed."""
    out = []
    for i in range(p_grid + 1):
        t = f32(torch.tensor(i / p_grid, dtype=F64))
        lo = f32(torch.tensor(min_p, dtype=F64) * f32(1.0 - t))
        out.append(f32(torch.tensor(max_p, dtype=F64) * t + lo))  # fused multiply-add: one rounding
    return torch.stack(out)


def quantize_err(x, scale, qzero, maxq, err_norm, min_p, max_p, p_grid):
    """sum |s c - x|^err_norm over the matrix for every grid factor p, s = scale p, c = clamp(rint(x / s))."""
    x = x.to(F64)
    sums = []
    for p in grid_factors(min_p, max_p, p_grid):
        s = f32(scale.to(F64) * p)
        c = torch.round(f32(x / s))
        c = torch.maximum(torch.minimum(c, torch.tensor(maxq - qzero, dtype=F64)), torch.tensor(-qzero, dtype=F64))
        err = s * c - x
        sums.append((err.abs() ** err_norm).sum())
    return torch.stack(sums)
