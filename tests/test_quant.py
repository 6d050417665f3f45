"""Quantization steps: the quantizer (quantize), the error grid (quantize_err), error-feedback
quantization of a row block (quantize_range) and round-to-nearest of a row block
(quantize_range_inplace), with their argument checks."""
import numpy as np
import pytest
import torch

import ref_quant as ref

META = torch.empty(0, device="meta")


def codes_of(out_q):
    """The unsigned 16-bit codes held in an int16 tensor."""
    return out_q.to(torch.int64) & 0xFFFF


# ---- the quantizer ------------------------------------------------------------------------------

# s = 1, qzero = 8, maxq = 15: ties go to even, both clamps, and the half dequantization.
EXAMPLES = [(2.5, 10, 2.0), (3.5, 12, 4.0), (-20.0, 0, -8.0), (100.0, 15, 7.0), (-0.5, 8, 0.0), (7.49, 15, 7.0)]


@pytest.mark.parametrize("with_codes", [True, False])
def test_quantizer_examples(ext, with_codes):
    x = torch.tensor([[e[0] for e in EXAMPLES]])
    out = torch.full_like(x, float("nan"))
    out_q = torch.full(x.shape, -1, dtype=torch.int16) if with_codes else META
    ext.quantize(x, out, torch.ones(x.shape[1]), out_q, 8.0, 15.0)
    assert out[0].tolist() == [e[2] for e in EXAMPLES]
    if with_codes:
        assert codes_of(out_q)[0].tolist() == [e[1] for e in EXAMPLES]


def ties_that_a_reciprocal_breaks(count):
    """(x, s) in single precision whose exact quotient is k + 0.5 while x * (1/s) lands beside the tie."""
    rng = np.random.default_rng(7)
    s = rng.uniform(0.01, 3.0, 200000).astype(np.float32)
    k = rng.integers(-6, 6, s.size)
    x = ((k + 0.5) * s.astype(np.float64)).astype(np.float32)
    exact_tie = x.astype(np.float64) / s.astype(np.float64) == k + 0.5
    recip = x * (np.float32(1.0) / s)
    broken = exact_tie & (np.round(recip) != np.round(k + 0.5))
    idx = np.nonzero(broken)[0][:count]
    assert idx.size == count
    return torch.from_numpy(x[idx]), torch.from_numpy(s[idx])


def test_quantizer_divides_and_rounds_ties_to_even(ext):
    # One column per case, so that every column has its own step.
    x, s = ties_that_a_reciprocal_breaks(16)
    x = x[None, :]
    out, out_q = torch.empty_like(x), torch.zeros(x.shape, dtype=torch.int16)
    ext.quantize(x, out, s, out_q, 8.0, 15.0)
    codes, values = ref.quantize(x, s, 8.0, 15.0)
    assert torch.equal(codes_of(out_q), codes)
    assert torch.equal(out.double(), values)


@pytest.mark.parametrize(
    "rows,columns,qzero,maxq",
    [
        (1, 1, 0.0, 1.0),
        (33, 70, 8.0, 15.0),  # partial groups in both directions
        (64, 32, 2.0, 3.0),  # 2-bit codes, heavy clamping
        (5, 40, 128.0, 255.0),
        (7, 9, 4.5, 15.0),  # a zero point that is not a whole number
    ],
)
def test_quantize_matches_reference(ext, rows, columns, qzero, maxq):
    g = torch.Generator().manual_seed(rows * 1000 + columns)
    x = torch.randn(rows, columns, generator=g) * 3
    scale = torch.rand(columns, generator=g) * 0.5 + 0.05  # steps that half precision cannot hold exactly
    out, out_q = torch.empty_like(x), torch.full((rows, columns), -1, dtype=torch.int16)
    x_before = x.clone()
    ext.quantize(x, out, scale, out_q, qzero, maxq)
    codes, values = ref.quantize(x, scale, qzero, maxq)
    assert torch.equal(codes_of(out_q), codes)
    assert torch.equal(out.double(), values)
    assert torch.equal(x, x_before)


F, H, S = torch.float32, torch.float16, torch.int16


@pytest.mark.parametrize(
    "inp,out,scale,out_q,message",
    [
        (torch.zeros(2, 4, dtype=H), torch.zeros(2, 4), torch.ones(4), META, "input is incorrect datatype, must be kFloat"),
        (torch.zeros(2, 4), torch.zeros(2, 4, dtype=H), torch.ones(4), META, "output is incorrect datatype, must be kFloat"),
        (torch.zeros(2, 4), torch.zeros(3, 4), torch.ones(4), META, "input and output have incompatible shapes"),
        (torch.zeros(2, 4), torch.zeros(2, 5), torch.ones(4), META, "input and output have incompatible shapes"),
        (torch.zeros(2, 4), torch.zeros(2, 4), torch.ones(5), META, "input and scale have incompatible shapes"),
        (torch.zeros(2, 4), torch.zeros(2, 4), torch.ones(4, dtype=torch.float64), META,
         "scale is incorrect datatype, must be kFloat"),
        (torch.zeros(2, 4), torch.zeros(2, 4), torch.ones(4), torch.zeros(2, 4, dtype=torch.int32),
         "out_q is incorrect datatype, must be kShort"),
        (torch.zeros(2, 4), torch.zeros(2, 4), torch.ones(4), torch.zeros(2, 3, dtype=S),
         "out_q and input have incompatible shapes"),
        (torch.zeros(2, 4), torch.zeros(4, 2).t(), torch.ones(4), META, "output must be contiguous"),
        (torch.zeros(2, 4, 1), torch.zeros(2, 4, 0), torch.ones(4), META, "must be 2-dimensional"),
        (torch.zeros(2, 4), torch.zeros(2, 4), torch.ones(4, 0), META, "scale must hold one value per column"),
    ],
)
def test_quantize_argument_errors_change_nothing(ext, inp, out, scale, out_q, message):
    before = out.clone()
    q_before = None if out_q.is_meta else out_q.clone()
    with pytest.raises(RuntimeError, match=message):
        ext.quantize(inp, out, scale, out_q, 8.0, 15.0)
    assert torch.equal(out, before)
    if q_before is not None:
        assert torch.equal(out_q, q_before)


# ---- the error grid -----------------------------------------------------------------------------


def test_error_grid_factors(ext):
    # One element x = 1 with step p: the error |p round(1/p) - 1| tells which factor each point used.
    # Factors 0.5, 0.75, 1.0, 1.25, 1.5 give 0, 0.25, 0, 0.25, 0.5; the zero elements add nothing.
    x = torch.tensor([[1.0, 0.0, 0.0, 0.0]])
    out = torch.zeros(5)
    ext.quantize_err(x, out, torch.ones(4), 100.0, 200.0, 1.0, 0.5, 1.5, 4)
    assert out.tolist() == [0.0, 0.25, 0.0, 0.25, 0.5]


@pytest.mark.parametrize(
    "rows,columns,qzero,maxq,err_norm,min_p,max_p,p_grid",
    [
        (40, 64, 8.0, 15.0, 2.4, 0.5, 1.5, 10),  # two row bands of groups
        (7, 132, 2.0, 3.0, 1.0, 0.8, 1.2, 3),  # clamping at both ends, partial column group band
        (3, 10, 8.0, 15.0, 2.0, 0.9, 1.1, 1),  # 10 columns: the last work-item covers two
    ],
)
def test_error_grid_matches_reference(ext, rows, columns, qzero, maxq, err_norm, min_p, max_p, p_grid):
    g = torch.Generator().manual_seed(columns)
    x = torch.randn(rows, columns, generator=g)
    scale = torch.rand(columns, generator=g) * 0.3 + 0.1
    out = torch.ones(p_grid + 1)  # sums are added to what the caller left there
    ext.quantize_err(x, out, scale, qzero, maxq, err_norm, min_p, max_p, p_grid)
    want = 1.0 + ref.quantize_err(x, scale, qzero, maxq, err_norm, min_p, max_p, p_grid)
    torch.testing.assert_close(out.double(), want, rtol=1e-4, atol=0)


@pytest.mark.parametrize(
    "inp,out,scale,p_grid,message",
    [
        (torch.zeros(2, 4, dtype=H), torch.zeros(5), torch.ones(4), 4, "input is incorrect datatype, must be kFloat"),
        (torch.zeros(2, 4), torch.zeros(5, dtype=H), torch.ones(4), 4, "output is incorrect datatype, must be kFloat"),
        (torch.zeros(2, 4), torch.zeros(5), torch.ones(8), 4, "input and scale have incompatible shapes"),
        (torch.zeros(2, 4), torch.zeros(10), torch.ones(4), 10, "Output vector shape doesn't match grid"),
        (torch.zeros(2, 4), torch.zeros(11, 2), torch.ones(4), 10, "Output vector shape doesn't match grid"),
        (torch.zeros(2, 4), torch.zeros(1), torch.ones(4), 0, "p_grid must be at least 1"),
        (torch.zeros(4, 2).t(), torch.zeros(5), torch.ones(4), 4, "input must be contiguous"),
    ],
)
def test_error_grid_argument_errors_change_nothing(ext, inp, out, scale, p_grid, message):
    before = out.clone()
    with pytest.raises(RuntimeError, match=message):
        ext.quantize_err(inp, out, scale, 8.0, 15.0, 2.0, 0.5, 1.5, p_grid)
    assert torch.equal(out, before)


# ---- error-feedback quantization of a row block --------------------------------------------------


def inverse_hessian_factor(n, g):
    """The upper Cholesky factor of the inverse of a positive-definite Hessian X X^T / m + damping."""
    x = torch.randn(n, 4 * n, generator=g, dtype=torch.float64)
    hessian = x @ x.T / (4 * n) + 0.1 * torch.eye(n, dtype=torch.float64)
    return torch.linalg.cholesky(torch.linalg.inv(hessian), upper=True).float().contiguous()


def block_fixture(rows, columns, seed):
    g = torch.Generator().manual_seed(seed)
    weights = torch.randn(rows, columns, generator=g)
    scale = torch.rand(columns, generator=g) * 0.2 + 0.1
    return weights, scale, inverse_hessian_factor(rows, g)


@pytest.mark.parametrize(
    "rows,columns,a,b,with_codes",
    [
        (48, 64, 8, 24, True),  # a middle block: rows above untouched, rows below updated by the product
        (40, 37, 0, 40, False),  # the whole matrix; 37 columns leave a partial group of four
        (20, 96, 12, 20, True),  # the last block: nothing below it
        (70, 8, 3, 38, True),  # a block taller than one group of the update kernel
    ],
)
def test_quantize_range_matches_float64_loop(ext, rows, columns, a, b, with_codes):
    qzero, maxq = 8.0, 15.0
    # A value within 1e-4 steps of a rounding tie could round either way under float32 error
    # feedback: draw the fixture again until the float64 loop meets none.
    for seed in range(rows + columns, rows + columns + 50):
        weights, scale, hinv = block_fixture(rows, columns, seed)
        want_w, want_q, want_codes, want_err, ties = ref.quantize_range(weights, hinv, scale, qzero, maxq, a, b)
        if not ties:
            break
    assert not ties

    quant = torch.full((rows, columns), 123.0)
    error = torch.full((rows, columns), 456.0)
    out_q = torch.full((rows, columns), -1, dtype=torch.int16) if with_codes else META
    w = weights.clone()
    ext.quantize_range(quant, scale, out_q, qzero, maxq, hinv, w, error, a, b)

    block = slice(a, b)
    assert torch.equal(quant[block].double(), want_q[block])
    if with_codes:
        assert torch.equal(codes_of(out_q)[block], want_codes[block])
        assert (out_q[:a] == -1).all() and (out_q[b:] == -1).all()
    # Rows outside the block keep whatever the caller left in quant and error.
    assert (quant[:a] == 123.0).all() and (quant[b:] == 123.0).all()
    assert (error[:a] == 456.0).all() and (error[b:] == 456.0).all()
    torch.testing.assert_close(error[block].double(), want_err[block], rtol=1e-4, atol=1e-5)
    torch.testing.assert_close(w.double(), want_w, rtol=1e-4, atol=1e-4)
    assert torch.equal(w[:a], weights[:a])
    # Each processed row has become (to rounding) its quantized value.
    torch.testing.assert_close(w[block], quant[block], rtol=0, atol=1e-5)


def test_quantize_range_identity_block(ext):
    rows, columns, a, b = 6, 40, 2, 4
    g = torch.Generator().manual_seed(3)
    weights = torch.randn(rows, columns, generator=g) * 2
    scale = torch.rand(columns, generator=g) * 0.3 + 0.1
    quant, error = torch.zeros(rows, columns), torch.zeros(rows, columns)
    out_q = torch.zeros(rows, columns, dtype=torch.int16)
    w = weights.clone()
    ext.quantize_range(quant, scale, out_q, 8.0, 15.0, torch.eye(rows), w, error, a, b)
    codes, values = ref.quantize(weights[a:b], scale, 8.0, 15.0)
    assert torch.equal(codes_of(out_q[a:b]), codes)
    assert torch.equal(quant[a:b].double(), values)
    assert torch.equal(w[a:b], quant[a:b])
    assert torch.equal(error[a:b], weights[a:b] - quant[a:b])
    assert torch.equal(w[:a], weights[:a]) and torch.equal(w[b:], weights[b:])


@pytest.mark.parametrize("a,b", [(3, 3), (0, 0), (10, 10), (7, 4)])
def test_quantize_range_empty_block_changes_nothing(ext, a, b):
    weights, scale, hinv = block_fixture(10, 12, 5)
    quant, error, out_q = torch.full((10, 12), 1.5), torch.full((10, 12), 2.5), torch.full((10, 12), 7, dtype=S)
    w = weights.clone()
    ext.quantize_range(quant, scale, out_q, 8.0, 15.0, hinv, w, error, a, b)
    assert torch.equal(w, weights)
    assert (quant == 1.5).all() and (error == 2.5).all() and (out_q == 7).all()


def range_args(rows=6, columns=8, **changes):
    args = dict(
        quant=torch.zeros(rows, columns),
        scale=torch.ones(columns),
        out_q=torch.zeros(rows, columns, dtype=S),
        qzero=8.0,
        maxq=15.0,
        hessian_inv=torch.eye(rows),
        weights=torch.randn(rows, columns),
        error=torch.zeros(rows, columns),
        a=0,
        b=2,
    )
    args.update(changes)
    return args


@pytest.mark.parametrize(
    "changes,message",
    [
        (dict(hessian_inv=torch.eye(7)), "H shape mismatch"),
        (dict(hessian_inv=torch.zeros(5, 6)), "H shape mismatch"),
        (dict(hessian_inv=torch.zeros(6, 6)[:, :5]), "H shape mismatch"),
        (dict(a=-1), "outside the matrix"),
        (dict(b=7), "outside the matrix"),
        (dict(a=7, b=7), "outside the matrix"),
        (dict(b=-2), "outside the matrix"),
        (dict(quant=torch.zeros(6, 8, dtype=H)), "quant is incorrect datatype, must be kFloat"),
        (dict(weights=torch.zeros(6, 8, dtype=torch.float64)), "weights is incorrect datatype, must be kFloat"),
        (dict(error=torch.zeros(5, 8)), "error and weights have incompatible shapes"),
        (dict(quant=torch.zeros(6, 9)), "quant and weights have incompatible shapes"),
        (dict(out_q=torch.zeros(6, 8, dtype=torch.uint8)), "out_q is incorrect datatype, must be kShort"),
        (dict(scale=torch.ones(7)), "scale must hold one value per column"),
        (dict(hessian_inv=torch.eye(6).t()), "hessian_inv must be contiguous"),
        (dict(weights=torch.zeros(8, 6).t()), "weights must be contiguous"),
        (dict(weights=torch.zeros(6, 8, device="meta")), "weights must be a tensor on the GPU device"),
    ],
)
def test_quantize_range_argument_errors_change_nothing(ext, changes, message):
    args = range_args(**changes)
    tensors = {k: v.clone() for k, v in args.items() if isinstance(v, torch.Tensor) and not v.is_meta}
    with pytest.raises(RuntimeError, match=message):
        ext.quantize_range(*args.values())
    for k, v in tensors.items():
        assert torch.equal(args[k], v), k


def test_hessian_size_of_a_real_layer_mismatch(ext):
    hinv = torch.zeros(4096, 4096)
    weights = torch.zeros(4095, 8)
    with pytest.raises(RuntimeError, match="H shape mismatch"):
        ext.quantize_range(torch.zeros(4095, 8), torch.ones(8), META, 8.0, 15.0, hinv, weights,
                           torch.zeros(4095, 8), 0, 1)


# ---- round-to-nearest of a row block -------------------------------------------------------------


@pytest.mark.parametrize("rows,columns,a,b,with_codes", [(10, 50, 2, 7, True), (3, 33, 0, 3, False), (4, 8, 3, 1, True)])
def test_quantize_range_inplace(ext, rows, columns, a, b, with_codes):
    g = torch.Generator().manual_seed(columns)
    weights = torch.randn(rows, columns, generator=g)
    scale = torch.rand(columns, generator=g) * 0.3 + 0.05
    out_q = torch.full((rows, columns), -1, dtype=S) if with_codes else META
    w = weights.clone()
    ext.quantize_range_inplace(w, scale, out_q, 8.0, 15.0, a, b)
    done = slice(a, max(a, b))
    codes, values = ref.quantize(weights[done], scale, 8.0, 15.0)
    assert torch.equal(w[done].double(), values)
    assert torch.equal(w[:a], weights[:a]) and torch.equal(w[max(a, b):], weights[max(a, b):])
    if with_codes:
        assert torch.equal(codes_of(out_q[done]), codes)
        assert (out_q[:a] == -1).all() and (out_q[max(a, b):] == -1).all()


@pytest.mark.parametrize(
    "weights,scale,out_q,a,b,message",
    [
        (torch.zeros(4, 8), torch.ones(8), META, -1, 2, "outside the matrix"),
        (torch.zeros(4, 8), torch.ones(8), META, 0, 5, "outside the matrix"),
        (torch.zeros(4, 8, dtype=H), torch.ones(8), META, 0, 2, "weights is incorrect datatype, must be kFloat"),
        (torch.zeros(4, 8), torch.ones(4), META, 0, 2, "scale must hold one value per column"),
        (torch.zeros(4, 8), torch.ones(8), torch.zeros(4, 7, dtype=S), 0, 2, "out_q and weights have incompatible shapes"),
        (torch.zeros(8, 4).t(), torch.ones(8), META, 0, 2, "weights must be contiguous"),
    ],
)
def test_quantize_range_inplace_argument_errors_change_nothing(ext, weights, scale, out_q, a, b, message):
    before = weights.clone()
    with pytest.raises(RuntimeError, match=message):
        ext.quantize_range_inplace(weights, scale, out_q, 8.0, 15.0, a, b)
    assert torch.equal(weights, before)
