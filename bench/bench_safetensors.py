"""Tensor-file reader throughput: a 1 GiB file loaded into a CPU tensor with safetensors_load, beside
`dd iflag=direct bs=16M` of the same file (the disk's direct-read rate) and beside a plain buffered
Python `readinto` of the same bytes into a tensor. Prints GB/s of each and the ratios.

The page cache is dropped before every timed read when this process may write
/proc/sys/vm/drop_caches (root); otherwise the buffered read is served from a warm cache and the
output says so. Direct reads bypass the cache either way.

Usage: /usr/bin/python3 bench/bench_safetensors.py [--size-mib 1024] [--repeat 3] [--dir /tmp]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import emit  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("KORVANE_EXT_DIR", ROOT))
import korvane_ext as ext  # noqa: E402

MIB = 1 << 20


def drop_caches():
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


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


def time_ours(path, target):
    h = ext.safetensors_open(path)
    try:
        t0 = time.perf_counter()
        ext.safetensors_load(h, target, 0, target.numel())
        return time.perf_counter() - t0
    finally:
        ext.safetensors_close(h)


def time_dd(path):
    t0 = time.perf_counter()
    subprocess.run(["dd", f"if={path}", "of=/dev/null", "iflag=direct", "bs=16M"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t0


def time_readinto(path, target):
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    args = ap.parse_args()
    size = args.size_mib * MIB

    fd, path = tempfile.mkstemp(prefix="bench_st_", suffix=".bin", dir=args.dir)
    os.close(fd)
    try:
        make_file(path, size)
        # Targets are touched before timing so that first-touch page faults are not counted.
        target = torch.zeros(size, dtype=torch.uint8)
        check = torch.zeros(size, dtype=torch.uint8)
        ext.safetensors_pinned_buffer()  # the pinned buffer's allocation is not part of a load

        cold = drop_caches()
        runs = {"safetensors_load": [], "dd iflag=direct bs=16M": [], "buffered readinto": []}
        for _ in range(args.repeat):
            for name in runs:
                drop_caches()
                if name == "safetensors_load":
                    runs[name].append(time_ours(path, target))
                elif name.startswith("dd"):
                    runs[name].append(time_dd(path))
                else:
                    runs[name].append(time_readinto(path, check))
        assert torch.equal(target, check), "safetensors_load and readinto disagree"

        best = {name: size / min(t) / 1e9 for name, t in runs.items()}
        median = {name: size / statistics.median(t) / 1e9 for name, t in runs.items()}
        print(f"file: {size / MIB:.0f} MiB in {args.dir}; {args.repeat} interleaved runs each; page cache "
              + ("dropped before every read" if cold else "NOT dropped (not root): buffered reads are cached"))
        for name in runs:
            times = ", ".join(f"{t * 1e3:.0f}" for t in runs[name])
            print(f"  {name:24s} best {best[name]:6.2f} GB/s  median {median[name]:6.2f} GB/s   (ms: {times})")
        for peer in ("dd iflag=direct bs=16M", "buffered readinto"):
            print(f"  ratio safetensors_load / {peer:24s} best {best['safetensors_load'] / best[peer]:.2f}"
                  f"  median {median['safetensors_load'] / median[peer]:.2f}")
            emit("safetensors_load, 1 GiB into a CPU tensor (median)", median["safetensors_load"], median[peer],
                 peer, "GB/s")
    finally:
        os.remove(path)


if __name__ == "__main__":
    main()
