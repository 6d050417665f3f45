"""Fuzzing the tensor-file reader: seeded random byte ranges over files of many sizes (empty, shorter
than a disk block, shorter than a cache page, spanning pages), targets shorter or longer than the
range, files truncated, grown, replaced or removed between open and load, and a directory. Every
load either gives exactly the file's bytes (and leaves the rest of the target alone) or raises a
clear RuntimeError and leaves the target unchanged."""
import os
import random

import pytest
import torch

SEED = 20261222
PAGE = 16 << 20  # the reader's cache page
SENTINEL = 0xA5
COUNT = {"cases": 0}


def content(n, salt):
    """Bytes that depend on their position and the file, so that a misplaced copy never matches."""
    return bytes(((i * 131 + (i >> 8) * 7 + salt) & 0xFF) for i in range(n))


def write(path, n, salt):
    data = content(n, salt)
    path.write_bytes(data)
    return data


def write_sparse(path, size, salt):
    """A sparse file of `size` bytes with patterned blocks around every page boundary and the end;
    returns {offset: bytes} of the patterned parts (the rest reads as zeros)."""
    parts = {}
    with open(path, "wb") as f:
        f.truncate(size)
        for at in sorted({0, PAGE - 4096, PAGE, 2 * PAGE - 4096, 2 * PAGE, max(0, size - 8192)}):
            if at >= size:
                continue
            n = min(8192, size - at)
            block = content(n, salt + at)
            f.seek(at)
            f.write(block)
            parts[at] = block
    return parts


def sparse_bytes(parts, offset, length):
    out = bytearray(length)
    for at, block in parts.items():
        lo, hi = max(at, offset), min(at + len(block), offset + length)
        if lo < hi:
            out[lo - offset:hi - offset] = block[lo - at:hi - at]
    return bytes(out)


def target_of(nbytes, dtype):
    size = torch.tensor([], dtype=dtype).element_size()
    n = (nbytes + size - 1) // size
    return torch.full((n * size,), SENTINEL, dtype=torch.uint8).view(dtype)


def load_checked(ext, handle, expect, offset, length, target_bytes, dtype=torch.uint8):
    """One load; `expect` gives the file's bytes [offset, offset + length) or None when the range
    lies outside the file. Checks the outcome against the reader's rules."""
    COUNT["cases"] += 1
    target = target_of(target_bytes, dtype)
    before = target.clone()
    raw = target.view(torch.uint8)
    fits = length <= raw.numel()
    if expect is None or not fits:
        with pytest.raises(RuntimeError, match="beyond the end of the file|larger than the target tensor"):
            ext.safetensors_load(handle, target, offset, length)
        assert torch.equal(target, before)
        return
    ext.safetensors_load(handle, target, offset, length)
    assert bytes(raw[:length].tolist()) == expect, (offset, length)
    assert bool((raw[length:] == SENTINEL).all())


SIZES = [0, 1, 7, 511, 4095, 4096, 4097, 65536 + 3, 1 << 20]


@pytest.mark.parametrize("size", SIZES)
def test_random_ranges_of_small_files(ext, tmp_path, size):
    rng = random.Random(SEED + size)
    path = tmp_path / f"f{size}.bin"
    data = write(path, size, salt=size)
    h = ext.safetensors_open(str(path))
    try:
        for _ in range(60):
            offset = rng.choice([0, rng.randrange(size + 1), size, size + rng.randrange(1, 5000),
                                 max(0, size - rng.randrange(1, 10))])
            length = rng.choice([0, 1, rng.randrange(size + 2), size - offset if offset <= size else 1,
                                 (size - offset + 1) if offset <= size else 3, 2**63 + rng.randrange(100)])
            inside = offset <= size and length <= size - offset
            if length > 1 << 21:  # absurd lengths: the target cannot hold them
                target = rng.randrange(0, 64)
            else:
                target = max(0, length + rng.choice([0, 0, 5, -1]))
            dtype = rng.choice([torch.uint8, torch.uint8, torch.float16, torch.int32])
            expect = data[offset:offset + length] if inside else None
            load_checked(ext, h, expect, offset, length, target, dtype)
    finally:
        ext.safetensors_close(h)


def test_random_ranges_across_pages(ext, tmp_path):
    rng = random.Random(SEED)
    size = 2 * PAGE + 12345
    path = tmp_path / "sparse.bin"
    parts = write_sparse(path, size, salt=3)
    h = ext.safetensors_open(str(path))
    try:
        edges = [0, PAGE - 4096, PAGE - 1, PAGE, PAGE + 1, 2 * PAGE - 5, 2 * PAGE, size - 8192, size - 1, size]
        for _ in range(80):
            offset = rng.choice(edges) + rng.choice([0, 0, rng.randrange(-300, 300)])
            offset = max(0, offset)
            length = rng.choice([1, rng.randrange(1, 9000), rng.randrange(1, 3 * 4096), PAGE + 7, size - offset])
            length = max(0, length)
            inside = offset <= size and length <= size - offset
            expect = sparse_bytes(parts, offset, length) if inside else None
            load_checked(ext, h, expect, offset, length, length + rng.choice([0, 3]))
    finally:
        ext.safetensors_close(h)


def test_truncated_between_open_and_load(ext, tmp_path):
    path = tmp_path / "t.bin"
    data = write(path, 50000, salt=9)
    h = ext.safetensors_open(str(path))
    try:
        os.truncate(path, 20000)
        for offset, length in [(0, 100), (19990, 20), (30000, 100), (49990, 10)]:
            COUNT["cases"] += 1
            target = target_of(length, torch.uint8)
            before = target.clone()
            try:
                ext.safetensors_load(h, target, offset, length)
            except RuntimeError as e:
                # The file no longer holds the bytes that were there at open: a read error.
                assert "error" in str(e).lower()
                assert torch.equal(target, before)
            else:
                assert bytes(target.tolist()) == data[offset:offset + length]
    finally:
        ext.safetensors_close(h)
    # Opened again, the shorter file is read as it now is.
    h = ext.safetensors_open(str(path))
    try:
        load_checked(ext, h, data[:20000][19000:20000], 19000, 1000, 1000)
        load_checked(ext, h, None, 19000, 1001, 1001)
    finally:
        ext.safetensors_close(h)


def test_grown_between_open_and_load(ext, tmp_path):
    path = tmp_path / "g.bin"
    data = write(path, 3000, salt=11)
    h = ext.safetensors_open(str(path))
    try:
        with open(path, "ab") as f:
            f.write(b"x" * 5000)
        COUNT["cases"] += 2
        target = target_of(100, torch.uint8)
        try:
            ext.safetensors_load(h, target, 2900, 100)
        except RuntimeError as e:
            assert "error" in str(e).lower()  # the file is not the one measured at open
        else:
            assert bytes(target.tolist()) == data[2900:3000]
        # Bytes added after open are beyond the file as it was opened.
        load_checked(ext, h, None, 2990, 20, 20)
    finally:
        ext.safetensors_close(h)


@pytest.mark.parametrize("how", ["removed", "replaced"])
def test_removed_or_replaced_between_open_and_load(ext, tmp_path, how):
    path = tmp_path / "r.bin"
    data = write(path, 70000, salt=13)
    h = ext.safetensors_open(str(path))
    try:
        if how == "removed":
            os.unlink(path)
        else:
            other = tmp_path / "other.bin"
            write(other, 90000, salt=99)
            os.replace(other, path)
        # The open descriptor still reads the file that was opened.
        for offset, length in [(0, 10), (12345, 4096), (69990, 10)]:
            load_checked(ext, h, data[offset:offset + length], offset, length, length)
        load_checked(ext, h, None, 69990, 11, 11)
    finally:
        ext.safetensors_close(h)


def test_directory_and_missing_paths(ext, tmp_path):
    COUNT["cases"] += 1
    try:
        h = ext.safetensors_open(str(tmp_path))
    except RuntimeError as e:
        assert "error" in str(e).lower() or "failed" in str(e).lower()
    else:
        try:
            target = target_of(16, torch.uint8)
            before = target.clone()
            with pytest.raises(RuntimeError):
                ext.safetensors_load(h, target, 0, 16)
            assert torch.equal(target, before)
        finally:
            ext.safetensors_close(h)
    for p in [tmp_path / "missing.bin", tmp_path / "missing" / "x.bin", ""]:
        COUNT["cases"] += 1
        with pytest.raises(RuntimeError, match="^Safetensors file I/O error"):
            ext.safetensors_open(str(p))


def test_same_descriptor_number_after_close(ext, tmp_path):
    """Files opened one after another reuse the descriptor number: never served the previous file's
    cached pages, at random ranges."""
    rng = random.Random(SEED + 1)
    datas = []
    for i in range(6):
        p = tmp_path / f"d{i}.bin"
        datas.append((p, write(p, 5000 + 997 * i, salt=40 + i)))
    for _ in range(40):
        p, data = rng.choice(datas)
        h = ext.safetensors_open(str(p))
        try:
            offset = rng.randrange(len(data))
            length = rng.randrange(len(data) - offset + 1)
            load_checked(ext, h, data[offset:offset + length], offset, length, length)
        finally:
            ext.safetensors_close(h)


def test_zz_reports_case_count(capsys):
    with capsys.disabled():
        print(f"\nreader fuzz: {COUNT['cases']} cases (seed {SEED})")
    assert COUNT["cases"] > 0
