"""The end-to-end example on its smaller configuration: conversion, the file round trip through the
direct reader, and generation agreeing with the same model in plain torch."""
import os
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
sys.path.insert(0, EXAMPLES)


@pytest.fixture(scope="module")
def example(ext):
    import main  # examples/main.py

    return main


def test_small_model_agrees_with_fp16_torch(example, tmp_path):
    from tiny_model import Config

    half, q4 = example.run(Config.small(), new_tokens=16, bpw=4.5, kv_caches=("half", "q4"), out_dir=str(tmp_path),
                           quiet=True)
    for report in (half, q4):
        assert report["steps"] == 16 and len(report["generated"]) == 16
        # The bit allocation meets its budget (codes plus scales) and uses it.
        assert 3.9 <= report["bits_per_weight"] <= 4.5
        assert report["tokens_per_second"] > 0
    # Weights alone at ~4.5 bits: the quantized model stays close to the fp16 one.
    # (The bit allocation is a randomized search, so the figures vary from run to run: over repeated
    # runs top-1 agreement was 0.53-0.71 and KL 0.10-0.18 here; the same model with its
    # mixture-of-experts layer skipped gives top-1 0.35 and KL 0.64, outside both bounds.)
    assert half["top1_agreement"] >= 0.4
    assert half["kl_divergence"] < 0.35
    # The 4-bit cache adds its own error on top: looser, but far from an unrelated model.
    # (Seen: top-1 0.29-0.65, KL 0.31-0.43.)
    assert q4["top1_agreement"] >= 0.15
    assert q4["kl_divergence"] < 1.0
