"""QMatrix reconstruction of a 4096 x 4096 matrix on the CPU build, beside the reference
dequantizer of tests/ref_qformat.py (torch, vectorized) on the same codes.

Two matrices: a quilt matrix of mixed widths (groups of 128 rows at 8, 6, 5, 4, 3 and 2 bits, most
of them 4-bit, rows permuted as converters leave them) and a GPTQ matrix (groups of 128 rows).
The two sides run interleaved (one call each per round, the order swapped from round to round) on
the same number of threads (the device layer's workers, torch's threads); every figure is the
median time per call with its spread (lowest and highest round). Each result is checked
bit-exactly against the reference before it is timed.
Run from the repository root: /usr/bin/python3 bench/bench_reconstruct.py [--quick]
"""
import os
import statistics
import sys

import numpy as np
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("KORVANE_EXT_DIR", ROOT))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import korvane_ext  # noqa: E402
import report  # noqa: E402  (bench/report.py: the line that bench/run_all.py collects)
from ref_qformat import dequant_quilt, make_gptq_matrix, make_quilt_matrix  # noqa: E402

QUICK = "--quick" in sys.argv
SIZE = 4096
# Groups of 128 rows per width, falling: 4 + 6 + 6 + 8 + 4 + 4 = 32 groups.
MIXED = [8] * 4 + [6] * 6 + [5] * 6 + [4] * 8 + [3] * 4 + [2] * 4


def timed_pair(fa, fb, rounds=5 if QUICK else 15):
    return report.timed_pair(fa, fb, rounds)


def measure(name, m, reference):
    h = m.make(korvane_ext)
    out = torch.empty(m.height, m.width, dtype=torch.half)
    try:
        korvane_ext.reconstruct(h, out)
        exact = torch.equal(out.view(torch.int16), m.weight.view(torch.int16))
        mine, peer = timed_pair(lambda: korvane_ext.reconstruct(h, out), reference)
    finally:
        korvane_ext.free_q_matrix(h)
    ratios = [x / y for x, y in zip(mine, peer)]
    print(f"  {name:40s} korvane_ext {report.spread_text([t * 1e3 for t in mine], '.1f')} ms   "
          f"reference {report.spread_text([t * 1e3 for t in peer], '.1f')} ms   bit-exact: {'yes' if exact else 'NO'}")
    report.emit(f"reconstruct, {name}", statistics.median(mine) * 1e3, statistics.median(peer) * 1e3,
                "torch reference dequantizer", "ms per call", higher_is_better=False, ratios=ratios)


def main():
    workers = int(os.environ.get("KORVANE_CPU_DEVICE_WORKERS", "0")) or len(os.sched_getaffinity(0))
    torch.set_num_threads(workers)
    print(f"QMatrix reconstruction, {SIZE} x {SIZE}, CPU build ({workers} device workers, torch on "
          f"{torch.get_num_threads()} threads); the machine is shared: medians [lowest, highest] over rounds")

    q = make_quilt_matrix(MIXED, width=SIZE, group_rows=SIZE // len(MIXED), permute=True, seed=1)
    q_codes = q.codes
    measure("quilt, mixed widths, permuted", q,
            lambda: dequant_quilt(q_codes, q.bits_of_row, q.group_of_row, q.scale_codes,
                                  q.tensors["q_scale_max"], q.perm))

    g = make_gptq_matrix(SIZE, SIZE, SIZE // 128, seed=2)
    codes = torch.from_numpy(g.codes)
    g_of_row = torch.from_numpy(g.g_idx)
    scales = g.tensors["gptq_scales"]
    zero_fields = torch.from_numpy(unpack_nibbles(g.tensors["gptq_qzeros"].numpy()))
    measure("GPTQ, groups of 128", g,
            lambda: (codes - (zero_fields[g_of_row] + 1)).to(torch.half) * scales[g_of_row])


def unpack_nibbles(words):
    """(rows, cols/8) words -> (rows, cols) 4-bit fields, column n at bits 4*(n%8)."""
    w = words.astype(np.uint32)
    return np.stack([(w >> (4 * i)) & 15 for i in range(8)], axis=-1).reshape(w.shape[0], -1).astype(np.int64)


if __name__ == "__main__":
    main()
