"""The model split over ranks: quantized matrices cut into column and row shards that dequantize to
the slices of the whole, rank files that hold every tensor of the converted model exactly once
(or on every rank), the splits the layout refuses, and generation with 2 and 4 local ranks over
gloo that matches the same shards run in one process and the whole model."""
import json
import math
import os
import subprocess
import sys

import pytest
import torch

from ref_qformat import make_quilt_matrix

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
sys.path.insert(0, EXAMPLES)


@pytest.fixture(scope="module")
def converted(ext, tmp_path_factory):
    """The example's small trained model (4 heads, 2 key/value heads, a layer of 4 experts)
    converted with its rank files for 2 ranks: (path, Config, converted tensors)."""
    from convert import convert_checkpoint
    from main import SMALL_CHECKPOINT

    path = str(tmp_path_factory.mktemp("parallel") / "model.safetensors")
    torch.manual_seed(0)
    conv = convert_checkpoint(ext, SMALL_CHECKPOINT, path, 4.5, calib_tokens=512, heldout_tokens=0,
                              say=lambda *a, **k: None, shards=2)
    return path, conv["cfg"], conv["tensors"]


def reconstructed(ext, tensors):
    from runtime import META, QUILT_KEYS

    t = {k: v.clone() for k, v in tensors.items()}  # make_q_matrix rewrites q_weight in place
    height, width = t["q_invperm"].shape[0], t["q_weight"].shape[1]
    h = ext.make_q_matrix(*(t[k] for k in QUILT_KEYS), META, META, META, META, META, 0)
    try:
        out = torch.full((height, width), float("nan")).half()
        ext.reconstruct(h, out)
        return out
    finally:
        ext.free_q_matrix(h)


def quilt(bits, rows, width=64, seed=0):
    m = make_quilt_matrix(bits, width=width, group_rows=rows, permute=False, seed=seed)
    t = dict(m.tensors)
    t["q_perm"] = t["q_invperm"] = torch.arange(m.height, dtype=torch.int16)
    return m, t


# Mixed bands (falling widths), groups of 32 and of other sizes; column ranges in words of 8 scale
# codes, row ranges on group boundaries that fall on whole packed rows.
SHARD_CASES = {
    "columns, first": ("column", [8, 6, 4, 3], 32, 0, 16),
    "columns, middle": ("column", [8, 6, 4, 3], 32, 24, 48),
    "rows, one band": ("row", [8, 6, 4, 3], 32, 32, 64),
    "rows, across bands": ("row", [8, 6, 5, 4, 3, 2], 32, 32, 160),
    "rows, last groups": ("row", [6, 4, 4, 2], 32, 64, 128),
    "rows, uneven groups": ("row", [8, 8, 4, 4], [36, 4, 32, 8], 40, 80),
}


@pytest.mark.parametrize("case", list(SHARD_CASES), ids=list(SHARD_CASES))
def test_matrix_shard_dequantizes_to_the_slice(ext, case):
    from shard import column_shard, row_shard

    kind, bits, rows, start, end = SHARD_CASES[case]
    m, t = quilt(bits, rows, seed=len(case))
    piece = (column_shard if kind == "column" else row_shard)(t, start, end)
    want = m.weight[:, start:end] if kind == "column" else m.weight[start:end]
    got = reconstructed(ext, piece)
    assert torch.equal(got.view(torch.int16), want.contiguous().view(torch.int16))


@pytest.mark.parametrize("kind,start,end,permuted,message", [
    ("column", 4, 16, False, "whole words of 8"),
    ("column", 0, 72, False, "whole words of 8"),
    ("row", 16, 64, False, "whole groups"),
    ("row", 32, 200, False, "rows"),
    ("row", 0, 32, True, "out of order"),
], ids=["column-unaligned", "column-beyond", "row-mid-group", "row-beyond", "row-permuted"])
def test_matrix_shard_refusals(kind, start, end, permuted, message):
    from shard import ShardError, column_shard, row_shard

    m, t = quilt([6, 4, 3], 32)
    if permuted:
        t["q_perm"] = t["q_invperm"] = torch.arange(m.height - 1, -1, -1, dtype=torch.int16)
    with pytest.raises(ShardError, match=message):
        (column_shard if kind == "column" else row_shard)(t, start, end)


def test_row_shard_needs_whole_packed_rows():
    # Two 3-bit groups of 16 rows share their last packed row: no shard can start between them.
    from shard import ShardError, row_shard

    _, t = quilt([8, 3, 3], [32, 16, 16])
    with pytest.raises(ShardError, match="whole packed rows"):
        row_shard(t, 32, 48)


@pytest.mark.parametrize("fields,ranks,message", [
    ({"heads": 6, "kv_heads": 2}, 4, "6 attention heads"),
    ({"kv_heads": 3, "heads": 6}, 2, "3 key/value heads"),
    ({"intermediate": 192}, 2, "intermediate size 192"),
    ({"experts": 4}, 8, "4 experts"),
    ({"vocab": 250}, 4, "vocabulary of 250"),
    ({"head_dim": 16}, 4, "o's rows come in groups"),
], ids=["heads", "kv-heads", "intermediate", "experts", "vocab", "head-rows"])
def test_splits_the_layout_refuses(fields, ranks, message):
    import dataclasses

    from shard import ShardError, plan
    from tiny_model import Config

    cfg = dataclasses.replace(Config.small(), **fields)
    with pytest.raises(ShardError, match=message):
        plan(cfg, 0, ranks)


@pytest.mark.parametrize("ranks", [2, 4])
def test_rank_files_hold_every_tensor_once(converted, tmp_path, ranks):
    # Every tensor of the converted file is on every rank whole (norms, router, the row tables of
    # column shards), cut into one piece per rank whose bytes add up to it, or (an expert's) on
    # exactly one rank; the key/value heads of 2 ranks that share one are the exception to the cut.
    from convert import read_header
    from shard import plan, read_shard, write_shards

    path, cfg, tensors = converted
    paths = write_shards(str(tmp_path / "m.safetensors"), cfg, tensors, ranks)
    headers = [read_header(p)[0] for p in paths]
    for rank, p in enumerate(paths):
        assert read_shard(p) == (cfg, plan(cfg, rank, ranks))
    size = lambda info: info["data_offsets"][1] - info["data_offsets"][0]  # noqa: E731
    whole = read_header(path)[0]
    assert set().union(*headers) == set(whole)
    cut = 0
    for name, info in whole.items():
        held = [h[name] for h in headers if name in h]
        if len(held) == 1:
            assert ".moe." in name and held[0]["shape"] == info["shape"], name
        elif all(h["shape"] == info["shape"] for h in held):
            assert len(held) == ranks and not name.endswith((".q_weight", ".q_scale")), name
        else:
            kv_shared = ranks > cfg.kv_heads and (".attn.k." in name or ".attn.v." in name)
            assert len(held) == ranks
            assert sum(size(h) for h in held) == size(info) * (ranks // cfg.kv_heads if kv_shared else 1), name
            cut += 1
    assert cut >= 2 * cfg.layers * 3  # q, k, v, o, MLP and vocabulary pieces were cut


def run_parallel(model, ranks, *extra):
    # One device worker per rank: the fused GEMM's slices then add into their outputs in one order
    # (with several workers their half additions race, as on a GPU, and the last bit of a sum, and
    # rarely a sampled token, varies from run to run).
    env = dict(os.environ, KORVANE_CPU_DEVICE_WORKERS="1")
    proc = subprocess.run([sys.executable, os.path.join(EXAMPLES, "parallel.py"), "--ranks", str(ranks),
                           "--model", model, "--tokens", "6", "--json", *extra],
                          capture_output=True, text=True, timeout=600, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("ranks", [2, 4])
def test_ranks_match_one_process(converted, ranks):
    from convert import read_header

    path, cfg, _ = converted
    r = run_parallel(path, ranks)
    assert set(r) >= {"ranks", "max_logit_diff", "tokens_agree", "weight_bytes_per_rank", "weight_bytes_single"}
    assert r["ranks"] == ranks and r["tokens_agree"] and [len(t) for t in r["tokens"]] == [6] * r["batch"]
    # Half-precision tolerance: 8 steps of half precision at the largest logit. The single-process
    # run of the same shards differs from the ranks only in the order of the sums; the whole model
    # (the example's own runtime, one block per layer) in the rounding of the partial sums. A
    # residual added on every rank, or a sum that misses a rank, is off by whole units.
    ulp = 2.0 ** (math.floor(math.log2(r["max_abs_logit"])) - 10)
    assert r["max_logit_diff"] <= 8 * ulp
    assert r["max_logit_diff_unsharded"] <= 8 * ulp
    whole = read_header(path)[0]
    single = sum(i["data_offsets"][1] - i["data_offsets"][0] for i in whole.values())
    assert r["weight_bytes_single"] == single
    # Each rank holds its 1/N of the quantized weights and of the vocabulary, plus the tensors every
    # rank holds and a zero expert standing in for the other ranks' experts (a few per cent here).
    per_rank = r["weight_bytes_per_rank"]
    assert len(per_rank) == ranks
    assert max(per_rank) <= single * (1 / ranks + 0.1)
    assert min(per_rank) >= single / ranks * 0.9


def test_converter_writes_rank_files(converted):
    # convert_checkpoint(shards=2) wrote the rank files beside the converted file (the fixture);
    # the command line refuses a split the model does not allow before converting anything.
    from shard import paths_ready, shard_paths

    path, cfg, _ = converted
    assert paths_ready(path, 2) and all(os.path.exists(p) for p in shard_paths(path, 2))
    out = path + ".three"
    from main import SMALL_CHECKPOINT

    proc = subprocess.run([sys.executable, os.path.join(EXAMPLES, "convert.py"), "--checkpoint", SMALL_CHECKPOINT,
                           "--out", out, "--shards", "3"],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode != 0 and "cannot be split over 3 ranks" in proc.stderr and "4 attention heads" in proc.stderr
    assert not os.path.exists(out)


def test_failing_rank_stops_the_job(ext, converted, tmp_path):
    # A rank whose file is damaged reports it and exits; the launcher stops the others (which
    # would wait for it in their first collective) and exits with the failure, long before the
    # ranks' timeout.
    import shutil
    import time

    from shard import shard_paths, split_file

    path = str(tmp_path / "model.safetensors")
    shutil.copy(converted[0], path)
    split_file(ext, path, 2)
    with open(shard_paths(path, 2)[1], "r+b") as f:
        f.truncate(100)
    t0 = time.monotonic()
    proc = subprocess.run([sys.executable, os.path.join(EXAMPLES, "parallel.py"), "--ranks", "2", "--model", path,
                           "--tokens", "2", "--timeout", "120"], capture_output=True, text=True, timeout=600)
    assert proc.returncode != 0 and "rank1-of-2.safetensors: header length" in proc.stderr
    assert time.monotonic() - t0 < 60
