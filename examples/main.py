"""The main job: a short tour of what the module does (grows into the full road from a converted
model to generated text)."""
import os
import sys
import time

import torch

sys.path.insert(0, os.environ.get("KORVANE_EXT_DIR", os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
import korvane_ext as ext  # noqa: E402


def main():
    torch.manual_seed(0)
    a = torch.randn(8, 512).half()
    b = (torch.randn(512, 256) / 512**0.5).half()
    c = torch.empty(8, 256).half()
    t0 = time.perf_counter()
    ext.gemm_half_half_half(a, b, c, 1.0, 0.0, False)
    ms = (time.perf_counter() - t0) * 1e3
    err = (c.float() - a.float() @ b.float()).abs().max().item()
    print(f"gemm_half_half_half 8x512 @ 512x256: {ms:.2f} ms, max abs error vs float {err:.4f}")


if __name__ == "__main__":
    main()
