"""RMS norm, layer norm and per-head norm against a float reference, their in-place forms and checks."""
import pytest
import torch

import ref_dense as ref

H = torch.float16
META = torch.empty(0, device="meta")
EPS = 1e-5

torch.manual_seed(0)


def row_inputs(rows, dim, seed):
    g = torch.Generator().manual_seed(seed)
    x = (torch.randn(rows, dim, generator=g) * 3 + 0.5).half()
    w = (torch.rand(dim, generator=g) * 2 - 0.5).half()
    b = torch.randn(dim, generator=g).half()
    return x, w, b


# Widths at the edges of the compiled instances (2048 columns each): 1, 1, 2, 2, 16.
WIDTHS = [8, 2048, 2049, 4096, 32768]


@pytest.mark.parametrize("dim", WIDTHS)
def test_rms_norm_matches_reference(ext, dim):
    x, w, _ = row_inputs(3, dim, dim)
    y = torch.full_like(x, float("nan"))
    ext.rms_norm(x, w, y, EPS)
    ref.assert_within_one_ulp(y, ref.rms_norm(x, w, EPS))


@pytest.mark.parametrize("dim", WIDTHS)
def test_layer_norm_matches_reference(ext, dim):
    x, w, b = row_inputs(3, dim, dim + 1)
    y = torch.full_like(x, float("nan"))
    ext.layer_norm(x, w, META, y, EPS)
    ref.assert_within_one_ulp(y, ref.layer_norm(x, w, None, EPS))
    # The bias is added in half to the rounded normalized value.
    yb = torch.full_like(x, float("nan"))
    ext.layer_norm(x, w, b, yb, EPS)
    assert torch.equal(yb, ref.hadd(y, b))


@pytest.mark.parametrize("dim", [8, 2049])
def test_in_place_equals_out_of_place(ext, dim):
    x, w, b = row_inputs(4, dim, 7)
    cases = [
        (lambda t, y: ext.rms_norm(t, w, y, EPS), lambda t: ext.rms_norm_(t, w, EPS)),
        (lambda t, y: ext.layer_norm(t, w, b, y, EPS), lambda t: ext.layer_norm_(t, w, b, EPS)),
        (lambda t, y: ext.layer_norm(t, w, META, y, EPS), lambda t: ext.layer_norm_(t, w, META, EPS)),
    ]
    for out_of_place, in_place in cases:
        y = torch.empty_like(x)
        out_of_place(x, y)
        t = x.clone()
        in_place(t)
        assert torch.equal(t, y)


@pytest.mark.parametrize("norm", ["rms", "layer"])
def test_infinity_counts_as_largest_half(ext, norm):
    x, w, _ = row_inputs(2, 2049, 3)
    x[0, 5] = float("inf")
    x[1, 2048] = float("-inf")  # in the second instance step
    y = torch.empty_like(x)
    if norm == "rms":
        ext.rms_norm(x, w, y, EPS)
        want = ref.rms_norm(x, w, EPS)
    else:
        ext.layer_norm(x, w, META, y, EPS)
        want = ref.layer_norm(x, w, None, EPS)
    assert not torch.isnan(y).any()
    ref.assert_within_one_ulp(y, want)


def test_rows_are_independent_and_epsilon_is_used(ext):
    # A zero row normalizes to zero; a constant row under layer norm gives 0 / sqrt(eps) = 0; with a
    # large epsilon the RMS scale is visibly damped.
    x = torch.zeros(3, 64, dtype=H)
    x[1] = 2.0
    x[2] = torch.linspace(-1, 1, 64).half()
    w = torch.ones(64, dtype=H)
    y = torch.empty_like(x)
    ext.rms_norm(x, w, y, 3.0)
    ref.assert_within_one_ulp(y, ref.rms_norm(x, w, 3.0))
    assert torch.equal(y[0], torch.zeros(64, dtype=H))
    ext.layer_norm(x, w, META, y, EPS)
    assert torch.equal(y[:2], torch.zeros(2, 64, dtype=H))


def head_inputs(shape, seed, bias=True):
    g = torch.Generator().manual_seed(seed)
    x = (torch.randn(*shape, generator=g) * 2 - 0.3).half()
    w = (torch.rand(shape[-2], shape[-1], generator=g) + 0.5).half()
    b = torch.randn(shape[-2], shape[-1], generator=g).half() if bias else META
    return x, w, b


# (1, 5, 8, 128): rows 5, 8 heads, 64 work-items per head; 80 and 40 leave a partial last wave;
# 256 is the widest head.
@pytest.mark.parametrize("shape", [(1, 5, 8, 128), (2, 3, 80), (3, 2, 40), (1, 1, 2, 256), (4, 1, 2)])
def test_head_norm_matches_reference(ext, shape):
    x, w, b = head_inputs(shape, sum(shape))
    y = torch.full_like(x, float("nan"))
    ext.head_norm(x, w, META, y, EPS)
    ref.assert_within_one_ulp(y, ref.layer_norm(x, w, None, EPS))
    yb = torch.full_like(x, float("nan"))
    ext.head_norm(x, w, b, yb, EPS)
    assert torch.equal(yb, ref.hadd(y, b))
    # in place
    t = x.clone()
    ext.head_norm_(t, w, b, EPS)
    assert torch.equal(t, yb)


def test_head_norm_y_compared_on_first_two_dimensions_only(ext):
    x, w, _ = head_inputs((1, 5, 8, 128), 11)
    y = torch.empty(1, 5, 1024, dtype=H)
    ext.head_norm(x, w, META, y, EPS)
    ref.assert_within_one_ulp(y.view(1, 5, 8, 128), ref.layer_norm(x, w, None, EPS))


def test_head_norm_infinity(ext):
    x, w, _ = head_inputs((2, 4, 64), 5)
    x[1, 2, 7] = float("inf")
    y = torch.empty_like(x)
    ext.head_norm(x, w, META, y, EPS)
    assert not torch.isnan(y).any()
    ref.assert_within_one_ulp(y, ref.layer_norm(x, w, None, EPS))


def z(*shape, dtype=H):
    return torch.zeros(*shape, dtype=dtype)


F = torch.float


@pytest.mark.parametrize(
    "fn,args,message",
    [
        ("rms_norm", (z(2, 8, dtype=F), z(8), z(2, 8)), "x is incorrect datatype, must be kHalf"),
        ("rms_norm", (z(2, 8), z(8, dtype=F), z(2, 8, dtype=F)), "w is incorrect datatype, must be kHalf"),
        ("rms_norm", (z(2, 8), z(8), z(2, 8, dtype=F)), "y is incorrect datatype, must be kHalf"),
        ("rms_norm", (z(2, 8), z(9), z(3, 8)), "x and w have incompatible shapes"),
        ("rms_norm", (z(2, 8), z(8), z(3, 8)), "x and y have incompatible shapes"),
        ("rms_norm", (z(2, 8), z(8), z(2, 9)), "x and y have incompatible shapes"),
        ("rms_norm", (z(2, 0), z(0), z(2, 0)), "rms_norm: row width 0 is not supported"),
        ("rms_norm", (z(1, 32769), z(32769), z(1, 32769)), "rms_norm: row width 32769 is not supported"),
        ("rms_norm", (z(2, 8), z(8), z(8, 2).t()), "y must be contiguous"),
        ("layer_norm", (z(2, 8, dtype=F), z(8), META, z(2, 8)), "x is incorrect datatype, must be kHalf"),
        ("layer_norm", (z(2, 8), z(8, dtype=F), META, z(2, 8)), "w is incorrect datatype, must be kHalf"),
        # the bias type is checked before any shape
        ("layer_norm", (z(2, 8), z(8), z(3, dtype=F), z(3, 8)), "b is incorrect datatype, must be kHalf"),
        ("layer_norm", (z(2, 8), z(8), META, z(2, 8, dtype=F)), "y is incorrect datatype, must be kHalf"),
        ("layer_norm", (z(2, 8), z(7), META, z(2, 8)), "x and w have incompatible shapes"),
        ("layer_norm", (z(2, 8), z(8), META, z(1, 8)), "x and y have incompatible shapes"),
        ("layer_norm", (z(2, 8), z(8), META, z(2, 7)), "x and y have incompatible shapes"),
        ("layer_norm", (z(2, 8), z(8), z(7), z(2, 8)), "b and w have incompatible shapes"),
        ("layer_norm", (z(2, 40000), z(40000), META, z(2, 40000)), "layer_norm: row width 40000 is not supported"),
        ("layer_norm", (z(2, 0), z(0), META, z(2, 0)), "layer_norm: row width 0 is not supported"),
        ("head_norm", (z(5, 8, 128, dtype=F), z(8, 128), META, z(5, 8, 128)), "x is incorrect datatype, must be kHalf"),
        ("head_norm", (z(5, 8, 128), z(8, 128, dtype=F), META, z(5, 8, 128)), "w is incorrect datatype, must be kHalf"),
        ("head_norm", (z(5, 8, 128), z(8, 128), z(8, 128, dtype=F), z(5, 8, 128)),
         "b is incorrect datatype, must be kHalf"),
        ("head_norm", (z(5, 8, 128), z(8, 128), META, z(5, 8, 128, dtype=F)), "y is incorrect datatype, must be kHalf"),
        ("head_norm", (z(5, 8, 128), z(8, 64), META, z(5, 8, 128)), "x and w have incompatible shapes"),
        ("head_norm", (z(5, 8, 128), z(4, 128), META, z(5, 8, 128)), "x and w have incompatible shapes"),
        ("head_norm", (z(5, 8, 128), z(8, 128), META, z(4, 8, 128)), "x and y have incompatible shapes"),
        ("head_norm", (z(5, 8, 128), z(8, 128), META, z(5, 7, 128)), "x and y have incompatible shapes"),
        ("head_norm", (z(5, 8, 128), z(8, 128), z(7, 128), z(5, 8, 128)), "b and w have incompatible shapes"),
        ("head_norm", (z(5, 8, 128), z(8, 128), z(8, 64), z(5, 8, 128)), "b and w have incompatible shapes"),
        # y matches on the first two dimensions but cannot hold the result
        ("head_norm", (z(5, 8, 128), z(8, 128), META, z(5, 8, 1)), "head_norm: y has 40 elements"),
        ("head_norm", (z(5, 8, 129), z(8, 129), META, z(5, 8, 129)), "head_norm: head_dim 129 is not supported"),
        ("head_norm", (z(5, 2, 512), z(2, 512), META, z(5, 2, 512)), "head_norm: head_dim 512 is not supported"),
        ("head_norm", (z(5), z(8, 128), META, z(5)), "x and w have incompatible shapes"),
    ],
)
def test_argument_errors(ext, fn, args, message):
    outputs = [a for a in args if a.device.type == "cpu"]
    before = [a.clone() for a in outputs]
    with pytest.raises(RuntimeError) as e:
        getattr(ext, fn)(*args, EPS)
    assert str(e.value).startswith(message), str(e.value)
    for a, b in zip(outputs, before):
        assert torch.equal(a, b)


def test_in_place_variants_check_too(ext):
    x = z(2, 40000)
    with pytest.raises(RuntimeError, match="rms_norm: row width 40000 is not supported"):
        ext.rms_norm_(x, z(40000), EPS)
    with pytest.raises(RuntimeError, match="b and w have incompatible shapes"):
        ext.layer_norm_(z(2, 8), z(8), z(9), EPS)
    with pytest.raises(RuntimeError, match="head_norm: head_dim 7 is not supported"):
        ext.head_norm_(z(2, 3, 7), z(3, 7), META, EPS)
