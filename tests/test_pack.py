"""Bit packers: column packing at 2..8 bits against the reference packer, row packing at 4 bits,
the worked examples of the format, and the argument checks in their order."""
import numpy as np
import pytest
import torch

from ref_qformat import pack_stream


@pytest.mark.parametrize("bits", [2, 3, 4, 5, 6, 8])
@pytest.mark.parametrize("rows,cols", [(32, 8), (96, 45), (256, 33)])
def test_pack_columns_matches_reference(ext, bits, rows, cols):
    # Column counts that are not multiples of 32 and output rows that are not multiples of 16
    # leave partial work-groups on both axes.
    rng = np.random.default_rng(bits * rows + cols)
    codes = rng.integers(0, 1 << bits, size=(rows, cols))
    out = torch.full((rows * bits // 32, cols), -1, dtype=torch.int32)
    ext.pack_columns(torch.from_numpy(codes.astype(np.int16)), out, bits)
    assert np.array_equal(out.numpy(), pack_stream(codes, bits))


def test_pack_columns_examples(ext):
    # 4 bits, rows holding 1..8: the word reads 8 7 6 5 4 3 2 1 from the most significant digit.
    codes = torch.zeros(32, 1, dtype=torch.int16)
    codes[:8, 0] = torch.arange(1, 9)
    out = torch.zeros(4, 1, dtype=torch.int32)
    ext.pack_columns(codes, out, 4)
    assert out[0, 0].item() & 0xFFFFFFFF == 0x87654321
    assert (out[1:] == 0).all()
    # 3 bits, codes 0..7 in rows 0..7: code i at bits 3i..3i+2 of word 0, words 1 and 2 zero.
    codes = torch.zeros(32, 1, dtype=torch.int16)
    codes[:8, 0] = torch.arange(8)
    out = torch.full((3, 1), -1, dtype=torch.int32)
    ext.pack_columns(codes, out, 3)
    assert out[0, 0].item() == sum(i << (3 * i) for i in range(8))
    assert out[1, 0].item() == 0 and out[2, 0].item() == 0
    # 8 bits: four codes per word, out_rows = in_rows / 4
    codes = torch.arange(64, dtype=torch.int16).reshape(64, 1)
    out = torch.zeros(16, 1, dtype=torch.int32)
    ext.pack_columns(codes, out, 8)
    assert out[1, 0].item() == 4 | 5 << 8 | 6 << 16 | 7 << 24


def test_pack_rows_4(ext):
    # A row holding 1..8 reads 7 6 5 4 3 2 1 0: codes are stored minus one.
    row = torch.arange(1, 9, dtype=torch.int16).reshape(1, 8)
    out = torch.zeros(1, 1, dtype=torch.int32)
    ext.pack_rows_4(row, out)
    assert out.item() == 0x76543210
    rng = np.random.default_rng(0)
    codes = rng.integers(1, 17, size=(37, 72))
    out = torch.zeros(37, 9, dtype=torch.int32)
    ext.pack_rows_4(torch.from_numpy(codes.astype(np.int16)), out)
    want = np.zeros((37, 9), dtype=np.uint64)
    for i in range(8):
        want |= (codes[:, i::8] - 1).astype(np.uint64) << np.uint64(4 * i)
    assert np.array_equal(out.numpy(), want.astype(np.uint32).view(np.int32))


@pytest.mark.parametrize("bits", [0, 1, 7, 9, 16, 32, 33, 64])
def test_unsupported_width_is_refused(ext, bits):
    # The output shape agrees with the width, but no packing kernel exists for it.
    codes = torch.ones(64, 4, dtype=torch.int16)
    out = torch.full((64 * bits // 32, 4), 123, dtype=torch.int32)
    with pytest.raises(RuntimeError, match=f"^pack_columns: bits must be 2, 3, 4, 5, 6 or 8, got {bits}"):
        ext.pack_columns(codes, out, bits)
    assert (out == 123).all()


S, I = torch.int16, torch.int32
PACK_CHECKS = [
    ("pack_columns", (torch.zeros(32, 4), torch.zeros(4, 4, dtype=I), 4), "input is incorrect datatype, must be kShort"),
    ("pack_columns", (torch.zeros(32, 4, dtype=S), torch.zeros(4, 4), 4), "output is incorrect datatype, must be kInt"),
    ("pack_columns", (torch.zeros(32, 4, dtype=S), torch.zeros(4, 5, dtype=I), 4), "input and output have incompatible shapes"),
    ("pack_columns", (torch.zeros(32, 4, dtype=S), torch.zeros(5, 4, dtype=I), 4), "Wrong output shape for input and bitrate"),
    # the type check comes before the shape checks
    ("pack_columns", (torch.zeros(32, 4), torch.zeros(5, 5), 4), "input is incorrect datatype"),
    ("pack_rows_4", (torch.zeros(4, 32), torch.zeros(4, 4, dtype=I)), "input is incorrect datatype, must be kShort"),
    ("pack_rows_4", (torch.zeros(4, 32, dtype=S), torch.zeros(4, 4, dtype=S)), "output is incorrect datatype, must be kInt"),
    ("pack_rows_4", (torch.zeros(4, 32, dtype=S), torch.zeros(5, 4, dtype=I)), "input and output have incompatible shapes"),
    ("pack_rows_4", (torch.zeros(4, 32, dtype=S), torch.zeros(4, 5, dtype=I)), "input and output have incompatible shapes"),
]


@pytest.mark.parametrize("fn,args,message", PACK_CHECKS)
def test_pack_checks(ext, fn, args, message):
    out = args[1].clone()
    with pytest.raises(RuntimeError, match="^" + message):
        getattr(ext, fn)(*args)
    assert torch.equal(args[1], out)


def test_pack_rows_4_valid_shape(ext):
    out = torch.zeros(4096, 4, dtype=I)
    ext.pack_rows_4(torch.ones(4096, 32, dtype=S), out)
    assert (out == 0).all()
