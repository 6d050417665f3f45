"""Direct tensor-file reader: byte-exact loads through the page cache (CPU path), reuse of descriptor
numbers, failed reads, and every refusal with its message."""
import os

import pytest
import torch

W = 16 << 20  # page and window size
SENTINEL = 0x5A


def pattern(a, n):
    """Bytes that depend on their absolute file position, so that a misplaced copy never matches."""
    p = torch.arange(a, a + n, dtype=torch.int64)
    return ((p * 2654435761 + (p >> 13) * 40503 + (p >> 24)) & 0xFF).to(torch.uint8)


def write_sparse(path, size, every=1 << 20, block=4096):
    """A sparse file: patterned blocks every `every` bytes, around every window boundary and at the
    end; holes (zeros) elsewhere. Returns its content as read back the ordinary way."""
    with open(path, "wb") as f:
        f.truncate(size)
        spots = [(a, block) for a in range(0, size, every)]
        spots += [(b - 8192, 16384) for b in range(W, size, W)]
        spots.append((max(0, size - block), block))
        for a, n in spots:
            n = min(n, size - a)
            f.seek(a)
            f.write(pattern(a, n).numpy().tobytes())
    return read_plain(path)


def read_plain(path):
    with open(path, "rb") as f:
        return torch.frombuffer(bytearray(f.read()), dtype=torch.uint8)


def fd_of(path):
    """The descriptor number under which this process has `path` open (the newest one)."""
    real = os.path.realpath(path)
    fds = [int(n) for n in os.listdir("/proc/self/fd") if os.path.realpath(f"/proc/self/fd/{n}") == real]
    assert fds, path
    return max(fds)


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """Six windows and an odd tail (80 MiB + 777 bytes, sparse: about 6 MiB on disk)."""
    path = str(tmp_path_factory.mktemp("st") / "big.bin")
    return path, write_sparse(path, 5 * W + 777)


@pytest.fixture
def fresh_cache(ext):
    ext.safetensors_free_pinned_buffer()
    yield
    os.environ.pop("KORVANE_CPU_PINNED_MEMORY_LIMIT", None)


@pytest.fixture
def pinned_limit():
    def set_limit(n):
        os.environ["KORVANE_CPU_PINNED_MEMORY_LIMIT"] = str(n)

    yield set_limit
    os.environ.pop("KORVANE_CPU_PINNED_MEMORY_LIMIT", None)


def load(ext, handle, offset, length, extra=16, dtype=torch.uint8):
    """Loads into a larger target prefilled with a sentinel; returns the target's bytes."""
    target = torch.full((length + extra,), SENTINEL, dtype=torch.uint8).view(dtype)
    ext.safetensors_load(handle, target, offset, length)
    return target.view(torch.uint8)


# (offset, length): how a range meets the 16 MiB windows and the four-page cache.
RANGES = [
    (5000, 300000),  # inside one page
    (W - 100, 200),  # 100 bytes from each side of a boundary: two pieces from two pages
    (W, W),  # exactly one whole window
    (W - 100, W + 200),  # three windows
    (100, 5 * W + 500),  # six windows: longer than the cache
    (5 * W, 777),  # the last window, which the file ends inside
    (0, 5 * W + 777),  # the whole file
]


@pytest.mark.parametrize("offset,length", RANGES)
def test_load_is_byte_exact(ext, big, fresh_cache, offset, length):
    path, data = big
    h = ext.safetensors_open(path)
    try:
        for _ in range(2):  # from an empty cache, then again over whatever it now holds
            got = load(ext, h, offset, length)
            assert torch.equal(got[:length], data[offset : offset + length])
            assert (got[length:] == SENTINEL).all()
    finally:
        ext.safetensors_close(h)


def test_loads_into_other_element_types_and_views(ext, big):
    path, data = big
    h = ext.safetensors_open(path)
    try:
        got = load(ext, h, W - 64, 128, extra=0, dtype=torch.float16)
        assert torch.equal(got, data[W - 64 : W + 64])
        # A contiguous view that starts inside its storage: bytes land from its data pointer on.
        base = torch.full((4096,), SENTINEL, dtype=torch.uint8)
        ext.safetensors_load(h, base[1000:2000], 3 * W - 500, 1000)
        assert torch.equal(base[1000:2000], data[3 * W - 500 : 3 * W + 500])
        assert (base[:1000] == SENTINEL).all() and (base[2000:] == SENTINEL).all()
    finally:
        ext.safetensors_close(h)


def test_small_file(ext, tmp_path, fresh_cache):
    path = str(tmp_path / "small.bin")
    data = pattern(77, 1000)
    with open(path, "wb") as f:
        f.write(data.numpy().tobytes())
    h = ext.safetensors_open(path)
    try:
        for offset, length in [(0, 1000), (10, 990), (999, 1), (1000, 0), (0, 0)]:
            got = load(ext, h, offset, length)
            assert torch.equal(got[:length], data[offset : offset + length])
            assert (got[length:] == SENTINEL).all()
    finally:
        ext.safetensors_close(h)


def test_zero_length_load_creates_the_pinned_buffer(ext, big, fresh_cache, pinned_limit):
    path, data = big
    h = ext.safetensors_open(path)
    try:
        target = torch.full((8,), SENTINEL, dtype=torch.uint8)
        ext.safetensors_load(h, target, 4096, 0)
        assert (target == SENTINEL).all()
        # The buffer exists now: a real load needs no further pinned memory.
        pinned_limit(1 << 20)
        assert torch.equal(load(ext, h, 4096, 8, extra=0), data[4096:4104])
        ext.safetensors_free_pinned_buffer()
        with pytest.raises(RuntimeError, match="^Unable to allocate pinned memory"):
            ext.safetensors_load(h, target, 4096, 0)
        with pytest.raises(RuntimeError, match="^Unable to allocate pinned memory"):
            ext.safetensors_pinned_buffer()
        assert (target == SENTINEL).all()
        pinned_limit(0)
        ext.safetensors_pinned_buffer()
        ext.safetensors_pinned_buffer()  # a second call does nothing
        assert torch.equal(load(ext, h, 4096, 8, extra=0), data[4096:4104])
    finally:
        ext.safetensors_close(h)


def test_next_file_with_the_same_descriptor_number_is_not_served_old_pages(ext, tmp_path, fresh_cache):
    paths, datas = [], []
    for i in range(2):
        paths.append(str(tmp_path / f"f{i}.bin"))
        datas.append(pattern(1000003 * (i + 1), W + 4096))
        with open(paths[i], "wb") as f:
            f.write(datas[i].numpy().tobytes())
    a = ext.safetensors_open(paths[0])
    fd_a = fd_of(paths[0])
    assert torch.equal(load(ext, a, 100, W, extra=0), datas[0][100 : W + 100])  # both windows cached
    ext.safetensors_close(a)
    b = ext.safetensors_open(paths[1])
    try:
        assert fd_of(paths[1]) == fd_a  # the number was handed out again
        assert torch.equal(load(ext, b, 100, W, extra=0), datas[1][100 : W + 100])
    finally:
        ext.safetensors_close(b)


def test_failed_reads_raise_and_their_pages_are_never_served(ext, tmp_path, fresh_cache):
    path = str(tmp_path / "f.bin")
    data = pattern(5, 2 * W + 100)
    raw = data.numpy().tobytes()
    with open(path, "wb") as f:
        f.write(raw)
    h = ext.safetensors_open(path)
    fd = fd_of(path)
    try:
        # The descriptor now refers to a file open for writing only: the read itself fails.
        saved = os.dup(fd)
        wfd = os.open(str(tmp_path / "w.bin"), os.O_WRONLY | os.O_CREAT)
        os.dup2(wfd, fd)
        target = torch.full((100,), SENTINEL, dtype=torch.uint8)
        with pytest.raises(RuntimeError, match=r"^Async read error \(1\)"):
            ext.safetensors_load(h, target, 5000, 100)
        os.dup2(saved, fd)
        os.close(saved)
        os.close(wfd)
        assert torch.equal(load(ext, h, 5000, 100, extra=0), data[5000:5100])

        # The file shrinks behind the open handle: the read of window 1 comes back short.
        os.truncate(path, W + 10)
        with pytest.raises(RuntimeError, match=r"^Async read error \(2\)"):
            ext.safetensors_load(h, target, W + 8192, 100)
        with open(path, "r+b") as f:
            f.write(raw)
        assert torch.equal(load(ext, h, W + 8192, 100, extra=0), data[W + 8192 : W + 8292])
    finally:
        ext.safetensors_close(h)


def test_open_and_handle_errors(ext, tmp_path, big):
    with pytest.raises(RuntimeError, match="^Safetensors file I/O error"):
        ext.safetensors_open(str(tmp_path / "missing.bin"))
    with pytest.raises(RuntimeError, match="^safetensors_open: filename must be a string, not None"):
        ext.safetensors_open(None)
    ext.safetensors_close(0)  # does nothing
    h = ext.safetensors_open(big[0])
    ext.safetensors_close(h)
    target = torch.zeros(8, dtype=torch.uint8)
    with pytest.raises(RuntimeError, match="invalid STFile handle"):
        ext.safetensors_load(h, target, 0, 8)
    with pytest.raises(RuntimeError, match="invalid STFile handle"):
        ext.safetensors_close(h)
    with pytest.raises(RuntimeError, match="invalid STFile handle"):
        ext.safetensors_load(12345, target, 0, 8)


SIZE = 5 * W + 777


def filled(n, dtype=torch.uint8):
    return torch.full((n,), SENTINEL, dtype=torch.uint8).view(dtype)


# (target, offset, length, message): ranges from a bad header and unusable targets.
REFUSALS = [
    (lambda: filled(99), 0, 100, "length 100 is larger than the target tensor"),
    (lambda: filled(20, torch.float16), 0, 21, "length 21 is larger than the target tensor"),
    (lambda: filled(0), 0, 1, "length 1 is larger than the target tensor"),
    (lambda: filled(800), SIZE - 700, 701, "lie beyond the end of the file"),
    (lambda: filled(8), SIZE + 1, 0, "lie beyond the end of the file"),
    (lambda: filled(8), 2**64 - 4, 8, "lie beyond the end of the file"),  # wraps
    (lambda: filled(64)[::2], 0, 16, "target must be contiguous"),
    (lambda: filled(16).view(4, 4).t(), 0, 16, "target must be contiguous"),
    (lambda: torch.zeros(16, dtype=torch.uint8, device="meta"), 0, 16, "target must be a CPU or GPU tensor"),
]


@pytest.mark.parametrize("make,offset,length,message", REFUSALS)
def test_refusals_touch_nothing(ext, big, fresh_cache, pinned_limit, make, offset, length, message):
    path, _ = big
    h = ext.safetensors_open(path)
    try:
        target = make()
        before = target.clone() if not target.is_meta else None
        # No pinned memory may be had: a refusal must come before the buffer is even set up.
        pinned_limit(1)
        with pytest.raises(RuntimeError, match=message):
            ext.safetensors_load(h, target, offset, length)
        if before is not None:
            assert torch.equal(target, before)
    finally:
        ext.safetensors_close(h)
