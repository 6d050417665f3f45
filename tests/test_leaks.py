"""Native objects and reader descriptors are released: 10,000 create/free cycles of every object
type and 10,000 reader open/load/close cycles keep the resident memory of the process flat.

Bound: after a warm-up of 500 cycles (which lets allocators, the reader's page cache and the pinned
buffer reach their steady size), the resident set may grow by at most 1 MiB over the 10,000 cycles
(measured here: 0 to 0.3 MiB), so a leak of more than about 100 bytes a cycle fails; a leaked QAttn
grows it by 3.7 MiB. The reader cycles also keep the number of open descriptors flat (a leaked
STFile keeps its descriptor). Under the sanitizers the allocator's quarantine holds freed memory,
so resident memory says nothing there and these tests are skipped."""
import gc
import os

import pytest
import torch

from ref_blocks import GptqMatrix, meta

CYCLES = 10_000
WARMUP = 500
BOUND = 1 << 20

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="resident memory is not a leak measure under AddressSanitizer")
H = torch.half


def rss():
    gc.collect()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGESIZE")


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def flat(cycle):
    for _ in range(WARMUP):
        cycle()
    before, fds = rss(), open_fds()
    for _ in range(CYCLES):
        cycle()
    grown = rss() - before
    assert open_fds() == fds
    assert grown < BOUND, f"resident memory grew by {grown / 2**20:.1f} MiB over {CYCLES} cycles"


@pytest.fixture(scope="module")
def parts(ext):
    """Matrices and buffers the block cycles reuse (the blocks point to them; they are not owned)."""
    m = {
        "q": GptqMatrix(ext, 64, 64, seed=1), "k": GptqMatrix(ext, 64, 32, seed=2),
        "v": GptqMatrix(ext, 64, 32, seed=3), "o": GptqMatrix(ext, 64, 64, seed=4),
        "gate": GptqMatrix(ext, 64, 64, seed=5), "up": GptqMatrix(ext, 64, 64, seed=6),
        "down": GptqMatrix(ext, 64, 64, seed=7),
        "w1": [GptqMatrix(ext, 64, 32, seed=10 + i) for i in range(4)],
        "w2": [GptqMatrix(ext, 32, 64, seed=20 + i) for i in range(4)],
        "w3": [GptqMatrix(ext, 64, 32, seed=30 + i) for i in range(4)],
    }
    m["ln"] = (torch.rand(64) + 0.5).half()
    m["buf"] = torch.zeros(8 * 64, dtype=H)
    yield m
    for k, v in m.items():
        for x in v if isinstance(v, list) else [v]:
            if isinstance(x, GptqMatrix):
                x.free()


def test_q_matrix_cycles(ext):
    g = torch.Generator().manual_seed(0)
    q_weight = torch.randint(-2**31, 2**31 - 1, (8, 64), generator=g, dtype=torch.int32)
    qzeros = torch.randint(-2**31, 2**31 - 1, (2, 8), generator=g, dtype=torch.int32)
    scales = (torch.rand(2, 64, generator=g) * 0.01).half()
    bias, temp_dq = torch.zeros(64, dtype=H), torch.zeros(64 * 64, dtype=H)

    def cycle():
        h = ext.make_q_matrix(q_weight, meta(), meta(), meta(), meta(), meta(), meta(), qzeros, scales, meta(),
                              bias, temp_dq, 64)
        ext.free_q_matrix(h)
    flat(cycle)


def test_q_attn_cycles(ext, parts):
    p = parts
    lora = {1: torch.zeros(64, 4, dtype=H)}, {1: torch.zeros(4, 64, dtype=H)}

    def cycle():
        h = ext.make_q_attn(p["ln"], meta(), True, 1e-5, p["q"].handle, p["k"].handle, p["v"].handle,
                            p["o"].handle, p["buf"], meta(), 8, 64, 2, 1, 32, 64, True, True, meta(), meta())
        ext.q_attn_set_loras(h, *lora, {}, {}, {}, {}, {}, {})  # the installed adapters are released too
        ext.free_q_attn(h)
    flat(cycle)


def test_q_mlp_cycles(ext, parts):
    p = parts
    lora = {7: torch.zeros(64, 2, dtype=H)}, {7: torch.zeros(2, 64, dtype=H)}

    def cycle():
        h = ext.make_q_mlp(p["ln"], meta(), True, 1e-5, p["gate"].handle, p["up"].handle, p["down"].handle, p["buf"],
                           p["buf"], p["buf"], meta(), 8, False, True)
        ext.q_mlp_set_loras(h, {}, {}, *lora, {}, {})
        ext.free_q_mlp(h)
    flat(cycle)


def test_q_moe_mlp_cycles(ext, parts):
    p = parts
    gate = torch.zeros(4, 64, dtype=H)
    lists = [[m.handle for m in p[k]] for k in ("w1", "w2", "w3")]

    def cycle():
        h = ext.make_q_moe_mlp(p["ln"], meta(), True, 1e-5, gate, 4, 2, *lists, p["buf"], p["buf"], p["buf"],
                               p["buf"], p["buf"], meta(), 8, False)
        ext.free_q_moe_mlp(h)
    flat(cycle)


def test_st_file_cycles(ext, tmp_path):
    path = tmp_path / "t.bin"
    path.write_bytes(os.urandom(3000))

    def cycle():
        ext.safetensors_close(ext.safetensors_open(str(path)))
    flat(cycle)


def test_reader_open_load_close_cycles(ext, tmp_path):
    path = tmp_path / "t.bin"
    data = os.urandom(20000)
    path.write_bytes(data)
    target = torch.empty(5000, dtype=torch.uint8)
    want = torch.frombuffer(bytearray(data[1234:6234]), dtype=torch.uint8)

    def cycle():
        h = ext.safetensors_open(str(path))
        ext.safetensors_load(h, target, 1234, 5000)
        ext.safetensors_close(h)
    flat(cycle)
    assert torch.equal(target, want)
