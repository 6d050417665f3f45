"""Quantized GEMM: gemm_half_q_half against a * W (+ bias) for quilt and GPTQ matrices, on the fused
and reconstruct paths, and its argument checks.

Test matrices come from the reference packer (packed and dequantized from the format rules); the
reference product is taken in float from those half weights."""
import numpy as np
import pytest
import torch

from ref_qformat import make_gptq_matrix, make_quilt_matrix


class Mat:
    """A reference matrix with what the GEMM adds to it: a bias and a scratch buffer (NaN-filled, so
    that a reconstruction into it shows)."""

    def __init__(self, ref, bias=False, max_dq_rows=0, temp_dq=True, seed=0):
        gen = torch.Generator().manual_seed(seed)
        self.ref, self.height, self.width, self.w = ref, ref.height, ref.width, ref.weight
        self.bias = (torch.randn(ref.width, generator=gen) / 4).half() if bias else None
        self.max_dq_rows = max_dq_rows
        self.temp_dq = torch.full((ref.height * ref.width,), float("nan"), dtype=torch.float16) if temp_dq else None

    def make(self, ext):
        extra = {} if self.bias is None else {"bias": self.bias}
        return self.ref.make(ext, self.temp_dq, self.max_dq_rows, **extra)


def quilt(group_bits, width, group_rows=32, seed=0, **kw):
    return Mat(make_quilt_matrix(group_bits, width, group_rows=group_rows, seed=seed), seed=seed, **kw)


def gptq(height, width, groups, act_order=False, seed=0, **kw):
    return Mat(make_gptq_matrix(height, width, groups, act_order=act_order, seed=seed), seed=seed, **kw)


def expected(mat, a):
    """a * W (+ bias) in float, and a bound on every partial sum on the way (the terms' magnitudes)."""
    want = a.float() @ mat.w.float()
    bound = a.float().abs() @ mat.w.float().abs()
    if mat.bias is not None:
        want += mat.bias.float()
        bound += mat.bias.float().abs()
    return want, bound


def assert_product(c, expect, k):
    # Slices of 32 or more rows of the inner dimension meet in c in half precision: each rounds its
    # partial sum and the sum it makes in c (half an ulp each of values within the bound); the bias
    # add rounds once more.
    want, bound = expect
    assert not torch.isnan(c).any()
    tol = bound * 2.0**-11 * 2 * (k // 32 + 2) + 1e-6
    err = (c.float() - want).abs()
    assert (err <= tol).all(), f"max error {err.max().item()} (tolerance there {tol.flatten()[err.argmax()].item()})"


def run(ext, mat, handle, m, force=False, seed=1):
    torch.manual_seed(seed)
    a = (torch.randn(m, mat.height) / mat.height**0.5).half()
    c = torch.full((m, mat.width), float("nan"), dtype=torch.float16)
    ext.gemm_half_q_half(a, handle, c, force)
    return a, c


@pytest.fixture
def made(ext):
    handles = []

    def make(mat):
        h = mat.make(ext)
        handles.append(h)
        return h

    yield make
    for h in handles:
        ext.free_q_matrix(h)


# All six widths (the general variant); width 200 leaves a partial last column block for both
# work-group sizes (128 and 256 columns).
MIXED = dict(group_bits=[8, 6, 5, 4, 4, 3, 2, 2], width=200)


@pytest.mark.parametrize("m", [1, 2, 3, 4, 5, 8, 32, 33])
def test_quilt_rows(ext, made, m):
    mat = quilt(**MIXED, seed=m, bias=True, max_dq_rows=256)
    h = made(mat)
    calls = 2 if m <= 4 else 1  # up to four rows the first two calls run work-groups of 64, then 32
    for i in range(calls):
        a, c = run(ext, mat, h, m, seed=i)
        assert_product(c, expected(mat, a), mat.height)
    # 33 rows with a scratch buffer that holds the matrix take the reconstruct path: the buffer then
    # holds W; up to 32 rows it is never touched.
    if m > 32:
        torch.testing.assert_close(mat.temp_dq.view(mat.height, mat.width), mat.w, atol=0, rtol=0)
    else:
        assert torch.isnan(mat.temp_dq).all()


@pytest.mark.parametrize("bits", [8, 6, 5, 4, 3, 2])
@pytest.mark.parametrize("m", [1, 2, 4])
def test_quilt_weights_at_the_offset_with_one_signed_activations(ext, made, bits, m):
    # Activations of one sign with outliers (as after a norm with outlier channels) against weights
    # mostly at zero: columns of zero weights give exactly zero, and the others stay within the
    # bound of their own terms. A kernel that lets terms of the size of 1024 * |a| cancel in float
    # fails both.
    rng = np.random.default_rng(bits * 10 + m)
    height, width, off = 8 * 32, 128, 1 << (bits - 1)
    codes = np.full((height, width), off)
    near = rng.random((height, width)) < 0.05
    near[:, :32] = False  # 32 all-zero columns
    codes[near] += rng.choice([-1, 1], size=int(near.sum()))
    mat = Mat(make_quilt_matrix([bits] * 8, width, seed=bits, codes=codes), temp_dq=False)
    h = made(mat)
    gen = torch.Generator().manual_seed(m)
    a = torch.randn(m, height, generator=gen).abs() + 3.0
    a[:, ::37] = 300.0
    a = a.half()
    for _ in range(2):  # up to four rows the first two calls run work-groups of 64, then 32
        c = torch.full((m, width), float("nan"), dtype=torch.float16)
        ext.gemm_half_q_half(a, h, c, False)
        assert (c[:, :32] == 0).all()
        assert_product(c, expected(mat, a), height)


# Masks with their own variant in either table, and masks that fall back to the general one.
@pytest.mark.parametrize("groups", [
    [4, 4, 4, 4],  # 8: "a" table
    [4, 4, 3, 2],  # 14: "a" table
    [6, 6, 5, 5],  # 48: "a" table
    [4, 4, 4, 2],  # 10: "b" table
    [8, 6, 5],  # 176: "b" table
    [5, 5, 2, 2],  # 18: general variant
    [8, 2, 2, 2],  # 130: general variant
], ids=lambda g: "+".join(map(str, g)))
@pytest.mark.parametrize("m", [1, 4, 7])
def test_quilt_masks(ext, made, groups, m):
    mat = quilt(groups, 136, seed=len(groups) + m)
    h = made(mat)
    a, c = run(ext, mat, h, m)
    assert_product(c, expected(mat, a), mat.height)


# Bands of 128 rows whose groups of 48 and 80 rows meet inside their second run (at 8, 6, 4 and 2
# bits; a 5- or 3-bit group is whole runs), beside 5- and 3-bit bands: in each slice of 64 rows
# (and the second of 32) a run that lies in one group is computed beside one that crosses a group,
# which the general path takes.
@pytest.mark.parametrize("m", [1, 2, 3, 4])
def test_quilt_runs_across_groups(ext, made, m):
    mat = quilt([8, 8, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2], 136, group_rows=[48, 80, 48, 80, 32, 96, 48, 80, 32, 96, 48, 80],
                 seed=40 + m)
    h = made(mat)
    for i in range(2):  # work-groups of 64, then 32
        a, c = run(ext, mat, h, m, seed=i)
        assert_product(c, expected(mat, a), mat.height)


@pytest.mark.parametrize("case", ["force", "small_buffer", "no_buffer"])
def test_fused_path_for_large_batches(ext, made, case):
    # 33 rows stay on the fused path when forced, when max_dq_rows rounded down to a multiple of 128
    # is below height (255 -> 128 < 256), and when there is no scratch buffer at all.
    mat = quilt(**MIXED, seed=7, bias=True, max_dq_rows={"force": 256, "small_buffer": 255}.get(case, 4096),
                temp_dq=case != "no_buffer")
    h = made(mat)
    a, c = run(ext, mat, h, 33, force=case == "force")
    assert_product(c, expected(mat, a), mat.height)
    if mat.temp_dq is not None:
        assert torch.isnan(mat.temp_dq).all()


# 256 rows in groups of 128 (2 groups) and of 32 (8 groups: several in each 128-row slice); 104
# rows, one slice that clears c by storing, in groups of 32 (three full runs, then 8 rows left) and
# of 16 (none). Up to four rows one block with that many live rows, 5 a block of four and one of one.
@pytest.mark.parametrize("height,groups", [(256, 2), (256, 8), (104, 4), (104, 8)], ids=lambda x: str(x))
@pytest.mark.parametrize("act_order", [False, True])
@pytest.mark.parametrize("m", [1, 2, 3, 4, 5, 33])
def test_gptq(ext, made, height, groups, act_order, m):
    mat = gptq(height, 520, groups, act_order=act_order, seed=m, bias=m == 5, max_dq_rows=256)
    h = made(mat)
    a, c = run(ext, mat, h, m)
    assert_product(c, expected(mat, a), mat.height)
    if m > 32:
        torch.testing.assert_close(mat.temp_dq.view(mat.height, mat.width), mat.w, atol=0, rtol=0)


def test_inputs_unchanged_and_repeatable(ext, made):
    mat = quilt(**MIXED, seed=3)
    h = made(mat)
    torch.manual_seed(5)
    a = (torch.randn(3, mat.height) / 16).half()
    a0 = a.clone()
    c1 = torch.full((3, mat.width), float("inf"), dtype=torch.float16)
    c2 = torch.full((3, mat.width), -7.0, dtype=torch.float16)
    ext.gemm_half_q_half(a, h, c1, False)
    ext.gemm_half_q_half(a, h, c2, False)
    assert torch.equal(a, a0)
    assert_product(c1, expected(mat, a), mat.height)
    assert_product(c2, expected(mat, a), mat.height)


H = torch.float16


@pytest.mark.parametrize("a_shape,a_dtype,c_shape,c_dtype,message", [
    ((2, 128), torch.float32, (2, 64), H, "a is incorrect datatype, must be kHalf"),
    ((2, 128), H, (2, 64), torch.float32, "c is incorrect datatype, must be kHalf"),
    ((2, 128), torch.float32, (2, 64), torch.float32, "a is incorrect datatype, must be kHalf"),
    ((2, 128), H, (3, 64), H, "a and c have incompatible shapes"),
    ((2, 127), H, (2, 64), H, "a and b have incompatible shapes"),
    ((2, 127), H, (2, 65), H, "a and b have incompatible shapes"),
    ((2, 128), H, (2, 72), H, "b and c have incompatible shapes"),
    ((2, 128, 1), H, (2, 64), H, "a and c must be 2-dimensional"),
])
def test_argument_checks(ext, made, a_shape, a_dtype, c_shape, c_dtype, message):
    mat = quilt([4, 4, 4, 4], 64)
    h = made(mat)
    a = torch.ones(a_shape, dtype=a_dtype)
    c = torch.full(c_shape, 3.0, dtype=c_dtype)
    with pytest.raises(RuntimeError, match=message):
        ext.gemm_half_q_half(a, h, c, False)
    assert (c == 3.0).all()


def test_bad_layouts_and_handles(ext, made):
    mat = quilt([4, 4, 4, 4], 64)
    h = made(mat)
    a = torch.ones(2, 128, dtype=H)
    with pytest.raises(RuntimeError, match="must be contiguous"):
        ext.gemm_half_q_half(a, h, torch.zeros(64, 2, dtype=H).t(), False)
    with pytest.raises(RuntimeError, match="invalid QMatrix handle"):
        ext.gemm_half_q_half(a, 12345, torch.zeros(2, 64, dtype=H), False)


@pytest.mark.parametrize("m", [1, 40])
def test_empty_inner_dimension(ext, made, m):
    # No rows at all: a * W is zero, so c gets the bias alone whatever it held.
    mat = quilt([], 64, bias=True, max_dq_rows=256)
    h = made(mat)
    c = torch.full((m, 64), float("nan"), dtype=torch.float16)
    ext.gemm_half_q_half(torch.zeros(m, 0, dtype=torch.float16), h, c, False)
    assert torch.equal(c, mat.bias.expand(m, 64))
