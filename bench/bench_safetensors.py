"""Tensor-file reader throughput: a 1 GiB file loaded into a CPU tensor with safetensors_load, beside
- `dd iflag=direct bs=16M` of the same file (the disk's direct-read rate with plain-page buffers),
- a buffered cold `readinto` of the same bytes into a tensor,
- a buffered cold read through `mmap` (the file mapped and copied into a tensor, as a library that
  maps tensor files does).

Every read is cold: before each one the page cache is dropped, through /proc/sys/vm/drop_caches when
this process may write it (root), otherwise by posix_fadvise(DONTNEED) on the file; the output says
which ran. The four readers run interleaved, one of each per round with the order rotated from round
to round, so that the disk's bursts reach all of them alike. Every figure is printed as the median
with its spread (lowest and highest) over the rounds; the ratios are medians of the per-round ratios,
since only figures from the same round share the disk's state. The goals are printed beside them.

Usage: /usr/bin/python3 bench/bench_safetensors.py [--size-mib 1024] [--rounds 7] [--dir /tmp] [--quick]
"""
import argparse
import mmap
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import emit, spread_text  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("KORVANE_EXT_DIR", ROOT))
import korvane_ext as ext  # noqa: E402

MIB = 1 << 20
PINNED_BYTES = 4 * 16 * MIB + 128 * 1024  # the reader's staging buffer


def drop_cache(path):
    """Drops the file's cached pages; returns the way that ran."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("1\n")
        return "drop_caches"
    except OSError:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
        return "posix_fadvise DONTNEED"


def staging_pages():
    """How the kernel backs the reader's staging buffer, from /proc/self/smaps: the private anonymous
    mapping of the buffer's (2 MiB-rounded) size that asked for huge pages."""
    want_kib = (PINNED_BYTES + 2 * MIB - 1) // (2 * MIB) * 2 * 1024
    with open("/proc/self/smaps") as f:
        text = f.read()
    for block in re.split(r"\n(?=[0-9a-f]+-[0-9a-f]+ )", text):
        size = re.search(r"^Size:\s+(\d+) kB", block, re.M)
        flags = re.search(r"^VmFlags:(.*)$", block, re.M)
        huge = re.search(r"^AnonHugePages:\s+(\d+) kB", block, re.M)
        if size and flags and huge and int(size.group(1)) == want_kib and " hg" in flags.group(1):
            return f"{int(huge.group(1)) // 1024} of {want_kib // 1024} MiB on 2 MiB pages"
    return "plain 4 KiB pages (no huge-page mapping of the buffer's size found)"


def make_file(path, size):
    gen = torch.Generator().manual_seed(0)
    chunk = torch.randint(0, 256, (64 * MIB,), dtype=torch.uint8, generator=gen).numpy().tobytes()
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n
        f.flush()
        os.fsync(f.fileno())


def read_ours(path, target):
    h = ext.safetensors_open(path)
    try:
        t0 = time.perf_counter()
        ext.safetensors_load(h, target, 0, target.numel())
        return time.perf_counter() - t0
    finally:
        ext.safetensors_close(h)


def read_dd(path, target):
    t0 = time.perf_counter()
    subprocess.run(["dd", f"if={path}", "of=/dev/null", "iflag=direct", "bs=16M"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t0


def read_readinto(path, target):
    view = memoryview(target.numpy())
    t0 = time.perf_counter()
    with open(path, "rb") as f:
        got = 0
        while got < len(view):
            n = f.readinto(view[got:])
            if not n:
                break
            got += n
    elapsed = time.perf_counter() - t0
    assert got == len(view)
    return elapsed


def read_mmap(path, target):
    t0 = time.perf_counter()
    with open(path, "rb") as f:
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            src = np.frombuffer(m, dtype=np.uint8)
            np.copyto(target.numpy(), src)
            del src
    return time.perf_counter() - t0


READERS = [
    ("safetensors_load", read_ours),
    ("dd iflag=direct bs=16M", read_dd),
    ("buffered cold readinto", read_readinto),
    ("buffered cold mmap read", read_mmap),
]
# (peer, goal for ours / peer in throughput)
GOALS = {"dd iflag=direct bs=16M": 2.0, "buffered cold readinto": 0.9, "buffered cold mmap read": 0.9}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--quick", action="store_true", help="256 MiB, 5 rounds")
    args = ap.parse_args()
    if args.quick:
        args.size_mib, args.rounds = min(args.size_mib, 256), min(args.rounds, 5)
    size = args.size_mib * MIB

    fd, path = tempfile.mkstemp(prefix="bench_st_", suffix=".bin", dir=args.dir)
    os.close(fd)
    try:
        make_file(path, size)
        # Targets are touched before timing so that first-touch page faults are not counted.
        targets = {name: torch.zeros(size, dtype=torch.uint8) for name, _ in READERS if name != READERS[1][0]}
        ext.safetensors_pinned_buffer()  # the staging buffer's allocation is not part of a load
        pages = staging_pages()

        times = {name: [] for name, _ in READERS}
        drops = set()
        for r in range(args.rounds):
            order = READERS[r % len(READERS):] + READERS[:r % len(READERS)]
            for name, fn in order:
                drops.add(drop_cache(path))
                times[name].append(fn(path, targets.get(name)))
        for name in targets:
            assert torch.equal(targets[name], targets["safetensors_load"]), f"{name} read other bytes"

        rate = {name: [size / t / 1e9 for t in ts] for name, ts in times.items()}
        print(f"file: {size / MIB:.0f} MiB in {args.dir}; {args.rounds} interleaved rounds (order rotated); "
              f"page cache dropped before every read by {' and '.join(sorted(drops))}; "
              f"staging buffer: {pages}")
        print("  the machine is shared: figures are medians, [lowest, highest] over the rounds")
        for name in times:
            ms = ", ".join(f"{t * 1e3:.0f}" for t in times[name])
            print(f"  {name:24s} {spread_text(rate[name], '.2f')} GB/s   (ms: {ms})")
        ours = rate["safetensors_load"]
        for peer, goal in GOALS.items():
            ratios = [a / b for a, b in zip(ours, rate[peer])]
            verdict = "met" if statistics.median(ratios) >= goal else "NOT met"
            print(f"  ratio safetensors_load / {peer:24s} {spread_text(ratios, '.2f')}   goal >= {goal}: {verdict}")
            emit(f"safetensors_load, {size // MIB} MiB cold into a CPU tensor", statistics.median(ours),
                 statistics.median(rate[peer]), peer, "GB/s", ratios=ratios, goal=f">= {goal}x",
                 goal_met=statistics.median(ratios) >= goal)
    finally:
        os.remove(path)


if __name__ == "__main__":
    main()
