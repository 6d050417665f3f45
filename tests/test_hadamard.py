"""Hadamard matrices by Paley's constructions (had_paley, had_paley2), written as half bit patterns."""
import pytest
import torch

PLUS, MINUS = 0x3C00, 0xBC00 - 0x10000  # the half patterns of +1 and -1, as int16 values


def primes(limit):
    return [p for p in range(2, limit + 1) if all(p % d for d in range(2, int(p**0.5) + 1))]


PALEY_ORDERS = [p + 1 for p in primes(255) if p % 4 == 3]  # 4, 8, 12, 20, ..., 252
PALEY2_ORDERS = [2 * (p + 1) for p in primes(127) if p % 4 == 1]  # 12, 28, 36, ..., 228


def chi(x, p):
    """Quadratic character by Euler's criterion."""
    return 1 if pow(x, (p - 1) // 2, p) == 1 else -1


def paley_reference(n):
    p = n - 1
    h = [[1] * n for _ in range(n)]
    for i in range(p):
        h[i + 1][0] = -1
        for j in range(p):
            h[i + 1][j + 1] = 1 if i == j else chi((i - j) % p, p)
    return torch.tensor(h, dtype=torch.float32)


def paley2_reference(n):
    p = n // 2 - 1
    h = torch.zeros(n, n)
    for i in range(p + 1):
        for j in range(p + 1):
            if i == j:
                block = [[1, -1], [-1, -1]]
            elif i == 0 or j == 0:
                block = [[1, 1], [1, -1]]
            elif (p - 1) // 2 == 0 or chi((i - j) % p, p) == 1:
                block = [[1, 1], [1, -1]]
            else:
                block = [[-1, -1], [-1, 1]]
            h[2 * i : 2 * i + 2, 2 * j : 2 * j + 2] = torch.tensor(block, dtype=torch.float32)
    return h


def filled(fn, n):
    h = torch.full((n, n), float("nan"), dtype=torch.float16)
    fn(h)
    return h


def check_bit_patterns(h):
    bits = h.view(torch.int16)
    assert ((bits == PLUS) | (bits == MINUS)).all()  # every entry written, as exactly +1 or -1


def test_paley_order_4(ext):
    h = filled(ext.had_paley, 4)
    want = [[1, 1, 1, 1], [-1, 1, -1, 1], [-1, 1, 1, -1], [-1, -1, 1, 1]]
    assert h.tolist() == want
    check_bit_patterns(h)


def test_paley2_order_4_blocks(ext):
    h = filled(ext.had_paley2, 4)
    assert h.tolist() == [[1, -1, 1, 1], [-1, -1, 1, -1], [1, 1, 1, -1], [1, -1, -1, -1]]


@pytest.mark.parametrize("construction,orders", [("had_paley", PALEY_ORDERS), ("had_paley2", PALEY2_ORDERS)])
def test_every_valid_order_up_to_256_is_hadamard(ext, construction, orders):
    for n in orders:
        h = filled(getattr(ext, construction), n)
        check_bit_patterns(h)
        hf = h.float()
        assert torch.equal(hf @ hf.T, n * torch.eye(n)), n


@pytest.mark.parametrize(
    "construction,reference,n",
    [
        ("had_paley", paley_reference, 12),
        ("had_paley", paley_reference, 2),
        ("had_paley", paley_reference, 1),
        ("had_paley2", paley2_reference, 12),
        ("had_paley2", paley2_reference, 16),  # p = 7 is 3 mod 4
        ("had_paley2", paley2_reference, 6),  # p = 2: (p - 1) / 2 == 0
        ("had_paley2", paley2_reference, 2),
    ],
)
def test_construction_rule(ext, construction, reference, n):
    h = filled(getattr(ext, construction), n)
    assert torch.equal(h.float(), reference(n))


# Orders whose construction I does not exist: the rule would fill a matrix that is not Hadamard.
@pytest.mark.parametrize("n", [3, 6, 10, 16, 26, 28, 100])  # p = 2, 5, 9, 15, 25, 27, 99
def test_paley_refuses_orders_without_the_construction(ext, n):
    h = torch.full((n, n), 7.0, dtype=torch.float16)
    with pytest.raises(RuntimeError, match=f"had_paley: no Hadamard matrix of order {n} by Paley's construction I"):
        ext.had_paley(h)
    assert (h == 7.0).all()


def test_empty_and_odd_orders(ext):
    h = torch.empty(0, 0, dtype=torch.float16)
    ext.had_paley(h)
    ext.had_paley2(h)
    # An odd order leaves the last row and column of had_paley2 unwritten.
    h = filled(ext.had_paley2, 5)
    assert torch.equal(h[:4, :4].float(), paley2_reference(4))
    assert h[4].isnan().all() and h[:, 4].isnan().all()
    assert torch.isnan(filled(ext.had_paley2, 1)).all()


@pytest.mark.parametrize("fn", ["had_paley", "had_paley2"])
@pytest.mark.parametrize(
    "h,message",
    [
        (torch.zeros(4, 4), "h is incorrect datatype, must be kHalf"),
        (torch.zeros(4, 5, dtype=torch.float16), "h and h have incompatible shapes"),
        (torch.zeros(4, dtype=torch.float16), "h and h have incompatible shapes"),
        (torch.zeros(4, 4, 4, dtype=torch.float16), "h must be 2-dimensional"),
        (torch.zeros(4, 4, dtype=torch.float16, device="meta"), "h must be a tensor in host memory"),
    ],
)
def test_messages(ext, fn, h, message):
    before = None if h.is_meta else h.clone()
    with pytest.raises(RuntimeError, match=message):
        getattr(ext, fn)(h)
    if before is not None:
        assert torch.equal(h, before)


def test_contiguity_rule(ext):
    base = torch.zeros(12, 12, dtype=torch.float16)
    with pytest.raises(RuntimeError) as info:
        ext.had_paley(base.t())
    assert str(info.value).startswith(
        "Expected h.is_contiguous() to be true, but got false.  (Could this error message be improved?  "
        "If so, please report an enhancement request to PyTorch.)"
    )
    assert (base == 0).all()
    # had_paley2 takes the transposed view and fills it through its strides.
    ext.had_paley2(base.t())
    assert torch.equal(base.t().float(), paley2_reference(12))
    # Also for an order whose matrix is not symmetric (p = 7): the view holds the matrix itself.
    base = torch.zeros(16, 16, dtype=torch.float16)
    ext.had_paley2(base.t())
    assert torch.equal(base.t().float(), paley2_reference(16))
    # A strided window of a larger tensor: only the window's entries are written.
    big = torch.zeros(12, 24, dtype=torch.float16)
    ext.had_paley2(big[:, ::2])
    assert torch.equal(big[:, ::2].float(), paley2_reference(12))
    assert (big[:, 1::2] == 0).all()


def test_views_whose_entries_share_memory_are_refused(ext):
    h = torch.zeros(1, 1, dtype=torch.float16).expand(4, 4)
    with pytest.raises(RuntimeError, match="h must be contiguous or a view whose rows"):
        ext.had_paley2(h)
    storage = torch.zeros(7, dtype=torch.float16)
    with pytest.raises(RuntimeError, match="h must be contiguous or a view whose rows"):
        ext.had_paley2(storage.as_strided((4, 4), (1, 1)))
    assert (storage == 0).all()
