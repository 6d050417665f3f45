"""Half-precision GEMM (custom small-shape kernels and the hipBLAS path) and its argument checks."""
import pytest
import torch

torch.manual_seed(0)


def reference(a, b, c, alpha, beta):
    return alpha * (a.float() @ b.float()) + beta * c.float()


# (m, n, k, alpha, beta, force_cublas): every dispatch branch and the boundaries between them.
CASES = [
    (1, 64, 4096, 1.0, 0.0, False),  # tall kernel, overwrites c
    (16, 64, 4096, 1.0, 1.0, False),  # tall kernel, adds into c
    (3, 13, 70, 1.0, 0.0, False),  # tall kernel, partial column band and partial k slice
    (16, 65, 32, 1.0, 1.0, False),  # tall ruled out by n, wide kernel adds into c
    (5, 100, 7, 1.0, 0.0, False),  # wide kernel, partial band
    (16, 64, 4097, 1.0, 0.0, False),  # neither kernel: hipBLAS
    (17, 8, 8, 1.0, 0.0, False),  # m too large: hipBLAS
    (2, 8, 8, 2.0, 0.0, False),  # alpha: hipBLAS
    (2, 8, 8, 1.0, 0.5, False),  # beta: hipBLAS
    (2, 8, 8, 1.0, 0.0, True),  # forced hipBLAS
    (40, 96, 48, 0.5, 0.25, False),
]


@pytest.mark.parametrize("m,n,k,alpha,beta,force", CASES)
def test_matches_float_reference(ext, m, n, k, alpha, beta, force):
    a = (torch.randn(m, k) / k**0.5).half()
    b = torch.randn(k, n).half()
    c = torch.randn(m, n).half()
    want = reference(a, b, c, alpha, beta)
    ext.gemm_half_half_half(a, b, c, alpha, beta, force)
    # Half accumulation over k terms: the error grows with sqrt(k) ulps of the result's scale.
    tol = 2e-3 * (k**0.5) + 2e-2
    torch.testing.assert_close(c.float(), want, atol=tol, rtol=1e-2)


def test_clear_ignores_previous_contents(ext):
    a = torch.randn(4, 40).half()
    b = torch.randn(40, 24).half()
    for fill in (float("nan"), float("inf")):
        c = torch.full((4, 24), fill).half()
        ext.gemm_half_half_half(a, b, c, 1.0, 0.0, False)  # tall kernel with clear
        assert torch.isfinite(c).all()
        torch.testing.assert_close(c.float(), a.float() @ b.float(), atol=0.1, rtol=1e-2)


def test_empty_products(ext):
    a = torch.randn(3, 0).half()
    b = torch.randn(0, 5).half()
    c = torch.randn(3, 5).half()
    ext.gemm_half_half_half(a, b, c, 1.0, 0.0, False)
    assert (c == 0).all()
    c0 = torch.randn(0, 5).half()
    ext.gemm_half_half_half(torch.randn(0, 4).half(), torch.randn(4, 5).half(), c0, 1.0, 0.0, False)


H = torch.float16


@pytest.mark.parametrize(
    "a,b,c,message",
    [
        (torch.zeros(3, 5, dtype=torch.float), torch.zeros(5, 7, dtype=H), torch.zeros(3, 7, dtype=H),
         "a is incorrect datatype, must be kHalf"),
        (torch.zeros(3, 5, dtype=H), torch.zeros(5, 7, dtype=H), torch.zeros(3, 7, dtype=torch.float),
         "c is incorrect datatype, must be kHalf"),
        (torch.zeros(3, 5, dtype=H), torch.zeros(5, 7, dtype=H), torch.zeros(4, 7, dtype=H),
         "a and c have incompatible shapes"),
        (torch.zeros(3, 5, dtype=H), torch.zeros(4, 7, dtype=H), torch.zeros(3, 7, dtype=H),
         "a and b have incompatible shapes"),
        (torch.zeros(3, 5, dtype=H), torch.zeros(5, 7, dtype=H), torch.zeros(3, 8, dtype=H),
         "b and c have incompatible shapes"),
        (torch.zeros(3, 5, dtype=H), torch.zeros(5, 7, dtype=torch.int8), torch.zeros(3, 7, dtype=H),
         "b is incorrect datatype, must be kHalf"),
        (torch.zeros(3, 5, dtype=H), torch.zeros(7, 5, dtype=H).t(), torch.zeros(3, 7, dtype=H),
         "b must be contiguous"),
        (torch.zeros(3, 5, dtype=H), torch.zeros(5, 7, dtype=H), torch.zeros(3, 7, 1, dtype=H),
         "must be 2-dimensional"),
    ],
)
def test_argument_errors_change_nothing(ext, a, b, c, message):
    before = c.clone()
    with pytest.raises(RuntimeError, match=message):
        ext.gemm_half_half_half(a, b, c, 1.0, 0.0, False)
    assert torch.equal(c, before)


def test_positional_arguments_only(ext):
    a, b, c = torch.zeros(2, 2, dtype=H), torch.zeros(2, 2, dtype=H), torch.zeros(2, 2, dtype=H)
    with pytest.raises(TypeError):
        ext.gemm_half_half_half(a=a, b=b, c=c, alpha=1.0, beta=0.0, force_cublas=False)
    ext.gemm_half_half_half(a, b, c, 1.0, 0.0, False)
