"""Rotary position embedding: both pairings and every position rule, bit for bit against the half
arithmetic of the reference; the grid's row-count rule; argument checks."""
import pytest
import torch

import ref_dense as ref

H = torch.float16
META = torch.empty(0, device="meta")


def tables(positions, head_dim, seed=0):
    g = torch.Generator().manual_seed(seed)
    angle = torch.rand(positions, head_dim, generator=g) * 6.3
    return torch.sin(angle).half(), torch.cos(angle).half()


def run(ext, x, sin, cos, past_len, num_heads, offsets, neox):
    """Applies rope_ to a copy of x and returns it with the reference result."""
    batch, head_dim = x.shape[0], x.shape[-1]
    rows = x.numel() // head_dim // batch
    tokens = (rows + num_heads - 1) // num_heads
    positions = ref.rope_positions(batch, tokens, past_len, None if offsets is None else offsets.tolist())
    want = ref.rope(x.reshape(batch, rows, head_dim), sin, cos, num_heads, positions, neox).reshape(x.shape)
    got = x.clone()
    ext.rope_(got, sin, cos, past_len, num_heads, head_dim, META if offsets is None else offsets, neox)
    return got, want, positions


# (past_len, offsets, tokens, expected table rows of batch entry 0 and 1 for the first tokens)
POSITION_RULES = [
    (0, None, 3, [[0, 1, 2], [0, 1, 2]]),
    (7, None, 3, [[7, 8, 9], [7, 8, 9]]),  # no offsets: every entry starts at past_len
    (-1, (-3, 5), 4, [[0, 1, 2, 3], [5, 6, 7, 8]]),  # negative offset clamped before the token index
    (10, (-3, 5), 3, [[7, 8, 9], [15, 16, 17]]),
    (0, (-3, 0), 5, [[0, 0, 0, 0, 1], [0, 1, 2, 3, 4]]),  # base + token clamped at 0
]


@pytest.mark.parametrize("neox", [False, True])
@pytest.mark.parametrize("past_len,offsets,tokens,expected", POSITION_RULES)
def test_position_rules(ext, neox, past_len, offsets, tokens, expected):
    num_heads, head_dim = 3, 16
    sin, cos = tables(24, head_dim)
    x = torch.randn(2, tokens, num_heads, head_dim).half()
    off = None if offsets is None else torch.tensor(offsets, dtype=torch.int32)
    got, want, positions = run(ext, x, sin, cos, past_len, num_heads, off, neox)
    assert positions.tolist() == expected  # the reference's own reading of the rules
    assert torch.equal(got, want)


# Shapes: head_dim 128 (grid x 2), 64-wide heads over several work-groups in y, a half width that is
# odd (head_dim 6: the rotate-half pairing has a lone last pair), head_dim 2, more than 4 rows.
@pytest.mark.parametrize("neox", [False, True])
@pytest.mark.parametrize("batch,tokens,num_heads,head_dim", [(1, 2, 4, 128), (3, 5, 2, 64), (2, 3, 1, 6),
                                                             (1, 9, 1, 2), (2, 1, 7, 32)])
def test_pairings_match_reference(ext, neox, batch, tokens, num_heads, head_dim):
    sin, cos = tables(40, head_dim, seed=head_dim)
    x = (torch.randn(batch, tokens, num_heads, head_dim) * 4).half()
    offsets = torch.tensor([3 * b + 1 for b in range(batch)], dtype=torch.int32)
    got, want, _ = run(ext, x, sin, cos, 2, num_heads, offsets, neox)
    assert torch.equal(got, want)


def test_pairings_differ_and_rotate(ext):
    # A pure rotation by a quarter turn in every column: the interleaved pairing maps (a, b) to (-b, a)
    # within neighbours, the rotate-half pairing across halves.
    head_dim = 8
    sin, cos = torch.ones(1, head_dim, dtype=H), torch.zeros(1, head_dim, dtype=H)
    x = torch.arange(1, 9, dtype=H).reshape(1, 1, head_dim)
    a = x.clone()
    ext.rope_(a, sin, cos, 0, 1, head_dim, META, False)
    assert a.flatten().tolist() == [-2, 1, -4, 3, -6, 5, -8, 7]
    b = x.clone()
    ext.rope_(b, sin, cos, 0, 1, head_dim, META, True)
    assert b.flatten().tolist() == [-5, -6, -7, -8, 1, 2, 3, 4]


@pytest.mark.parametrize("rows", [262140, 262141])
def test_many_rows_per_batch_entry(ext, rows):
    # 262140 rows fit 65535 work-groups of 4 rows; one more needs 8 rows per work-group. Every row
    # must be rotated (a launch beyond the grid limit would rotate none).
    head_dim = 2
    sin = torch.ones(1, head_dim, dtype=H)
    cos = torch.zeros(1, head_dim, dtype=H)
    x = torch.ones(1, rows, head_dim, dtype=H)
    ext.rope_(x, sin, cos, 0, rows, head_dim, META, False)
    assert (x[..., 0] == -1).all() and (x[..., 1] == 1).all()


def test_rows_beyond_a_whole_token_are_rotated_with_the_next_position(ext):
    # 5 rows of 2 heads: row 4 belongs to token 2 even though that token has only one head here.
    sin, cos = tables(8, 4)
    x = torch.randn(1, 5, 4).half()
    got, want, _ = run(ext, x, sin, cos, 1, 2, None, False)
    assert torch.equal(got, want)


def I(*v):
    return torch.tensor(v, dtype=torch.int32)


@pytest.mark.parametrize(
    "x,sin,cos,past_len,num_heads,head_dim,offsets,message",
    [
        (torch.zeros(1, 2, 8), torch.zeros(4, 8, dtype=H), torch.zeros(4, 8, dtype=H), 0, 1, 8, META,
         "x is incorrect datatype, must be kHalf"),
        (torch.zeros(1, 2, 8, dtype=H), torch.zeros(4, 8), torch.zeros(4, 8, dtype=H), 0, 1, 8, META,
         "sin is incorrect datatype, must be kHalf"),
        (torch.zeros(1, 2, 8, dtype=H), torch.zeros(4, 8, dtype=H), torch.zeros(4, 8), 0, 1, 8, META,
         "cos is incorrect datatype, must be kHalf"),
        # cos is checked before sin
        (torch.zeros(1, 2, 128, dtype=H), torch.zeros(4, 64, dtype=H), torch.zeros(4, 64, dtype=H), 0, 1, 128,
         META, "cos table does not match head_dim"),
        (torch.zeros(1, 2, 128, dtype=H), torch.zeros(4, 64, dtype=H), torch.zeros(4, 128, dtype=H), 0, 1, 128,
         META, "sin table does not match head_dim"),
        (torch.zeros(1, 2, 8, dtype=H), torch.zeros(4, 8, dtype=H), torch.zeros(4, 8, dtype=H), 0, 1, 8,
         torch.zeros(1, dtype=torch.int64), "offsets is incorrect datatype, must be kInt"),
        # what would make the kernel read or write outside the tensors
        (torch.zeros(1, 2, 7, dtype=H), torch.zeros(4, 7, dtype=H), torch.zeros(4, 7, dtype=H), 0, 1, 7, META,
         "rope_: head_dim must be even"),
        (torch.zeros(1, 2, 8, dtype=H), torch.zeros(4, 8, dtype=H), torch.zeros(4, 8, dtype=H), 0, 0, 8, META,
         "rope_: num_heads must be at least 1"),
        (torch.zeros(1, 2, 8, dtype=H), torch.zeros(4, 8, dtype=H), torch.zeros(4, 8, dtype=H), -1, 1, 8, META,
         "rope_: past_len -1 takes the positions from offsets"),
        (torch.zeros(2, 2, 8, dtype=H), torch.zeros(4, 8, dtype=H), torch.zeros(4, 8, dtype=H), 0, 1, 8, I(1),
         "rope_: offsets has 1 entries, fewer than the batch size 2"),
        (torch.zeros(1, 3, 8, dtype=H), torch.zeros(4, 8, dtype=H), torch.zeros(4, 8, dtype=H), 2, 1, 8, META,
         "rope_: position 4 is beyond the sin/cos tables of 4 rows"),
        (torch.zeros(2, 2, 8, dtype=H), torch.zeros(4, 8, dtype=H), torch.zeros(4, 8, dtype=H), -1, 1, 8, I(0, 3),
         "rope_: position 4 is beyond the sin/cos tables of 4 rows"),
        (torch.zeros(2, 2, 8, dtype=H), torch.zeros(9, 8, dtype=H), torch.zeros(4, 8, dtype=H), 1, 1, 8, I(2, 1),
         "rope_: position 4 is beyond the sin/cos tables of 4 rows"),
        (torch.zeros(2, 8, 2, dtype=H)[:, ::2], torch.zeros(4, 2, dtype=H), torch.zeros(4, 2, dtype=H), 0, 4, 2,
         META, "x must be contiguous"),
        # rows of another width than head_dim (the elements would still fit: 2 * 5 rows of 32)
        (torch.zeros(2, 3, 2, 31, dtype=H), torch.zeros(8, 32, dtype=H), torch.zeros(8, 32, dtype=H), 0, 2, 32,
         META, "rope_: the last size of x (31) must be head_dim (32)"),
        # bases that overflow int
        (torch.zeros(1, 2, 8, dtype=H), torch.zeros(4, 8, dtype=H), torch.zeros(4, 8, dtype=H), -5, 1, 8,
         I(-(2**31)), "rope_: offsets plus past_len out of range"),
        (torch.zeros(1, 2, 8, dtype=H), torch.zeros(4, 8, dtype=H), torch.zeros(4, 8, dtype=H), 2, 1, 8,
         I(2**31 - 1), "rope_: offsets plus past_len out of range"),
    ],
)
def test_argument_errors(ext, x, sin, cos, past_len, num_heads, head_dim, offsets, message):
    before = x.clone()
    with pytest.raises(RuntimeError) as e:
        ext.rope_(x, sin, cos, past_len, num_heads, head_dim, offsets, False)
    assert str(e.value).startswith(message), str(e.value)
    assert torch.equal(x, before)


def test_last_table_row_is_reachable(ext):
    # Positions up to the last row are accepted (the bound above is not one too strict).
    sin, cos = tables(4, 8)
    x = torch.randn(2, 2, 8).half()
    got, want, positions = run(ext, x, sin, cos, -1, 1, I(-5, 2), True)
    assert positions.max().item() == 3
    assert torch.equal(got, want)
