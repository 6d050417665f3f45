"""The end-to-end example: the trained small model converted and measured teacher-forced against
its fp16 self, a checkpoint in the usual Llama/Mixtral layout read by the converter's command line,
the converter's refusals of malformed checkpoints, and models built twice from one file."""
import json
import os
import struct
import subprocess
import sys

import pytest
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
sys.path.insert(0, EXAMPLES)


@pytest.fixture(scope="module")
def example(ext):
    import main  # examples/main.py

    return main


@pytest.fixture(scope="module")
def small_report(example, tmp_path_factory):
    out = tmp_path_factory.mktemp("main_job")
    return example.run(example.SMALL_CHECKPOINT, bpw=4.5, kv_caches=("half", "q4"), out_dir=str(out), new_tokens=8,
                       quiet=True)


def test_small_model_report(small_report):
    r = small_report
    assert r["positions"] >= 250 and r["calib_tokens"] >= 2048
    # The form --json prints: one object, per cache form these keys, the reference rows beside.
    r = json.loads(json.dumps(r))
    for kv in ("half", "q4"):
        assert set(r[kv]) >= {"kl", "top1", "nll_delta", "tokens_per_s", "bpw"}
    assert set(r["reference"]) == {"fp32", "rtn4", "rtn5", "q4_cache_fp16"}
    for kv in ("half", "q4"):
        # The bit allocation meets its budget (codes plus scales) and uses it.
        assert 4.2 <= r[kv]["bpw"] <= 4.5
        assert r[kv]["tokens_per_s"] > 0 and len(r[kv]["generated"]) == 8
        assert len(r[kv]["kl_per_position"]) == r["positions"] // r["sequences"]
    # Bounds from repeated runs (the bit allocation is a randomized search). Over 23 runs: half
    # cache KL 0.00033-0.0010, top-1 0.996-1.0, NLL delta -0.0012..+0.0031 nats; the 4-bit cache
    # added 0.00006-0.00011 KL (22 runs). The same model with its mixture-of-experts layer skipped gives KL
    # 0.34 and top-1 0.93; the cache encoder truncating instead of rounding adds 0.0007 KL (and
    # gives 0.0006 against 0.00011 in the plain-torch row on fp16 weights).
    half, q4, ref = r["half"], r["q4"], r["reference"]
    assert half["kl"] < 0.002 and half["top1"] >= 0.99 and abs(half["nll_delta"]) < 0.006
    assert q4["kl"] < half["kl"] + 0.0003 and q4["top1"] >= 0.99
    # Reference rows: fp32 arithmetic differs from fp16 far less than any quantization; the cache
    # on fp16 weights rounds.
    assert ref["fp32"]["kl"] < 1e-5 and ref["fp32"]["top1"] >= 0.99
    assert ref["rtn5"]["kl"] < ref["rtn4"]["kl"]
    assert ref["q4_cache_fp16"]["kl"] < 0.0003
    assert sum(h["matrices"] for h in r["bits_histogram"].values()) == len(r["matrices"])
    for m in r["matrices"].values():
        assert m["output_error"]["held_out"] is not None
    with open(r["plot"], "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    with open(os.path.join(os.path.dirname(r["plot"]), "report.json")) as f:
        assert set(json.load(f)) >= {"half", "q4", "reference", "bits_histogram"}


def test_reference_cache_rule_matches_module(ext):
    # The plain-torch 4-bit cache row follows the module's encoder: the same round trip up to codes
    # that float32 and half arithmetic put on neighbouring steps (an rms difference of 0.19 of the
    # round-trip error here; a truncating rule differs by about as much as the error itself).
    from tiny_model import q4_roundtrip

    x = (torch.randn(8192, generator=torch.Generator().manual_seed(5))).half()
    packed, scales = torch.zeros(4096, dtype=torch.uint8), torch.zeros(256, dtype=torch.half)
    ext.matrix_fp16_to_q4(x, packed, scales)
    back = torch.zeros_like(x)
    ext.matrix_q4_to_fp16(packed, scales, back)
    diff = (q4_roundtrip(x).float() - back.float()).pow(2).mean().sqrt()
    assert diff < 0.3 * (back.float() - x.float()).pow(2).mean().sqrt()


# ---- checkpoints in the usual layout ---------------------------------------------------------------
TINY = {"vocab_size": 96, "hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 2,
        "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 32, "max_position_embeddings": 32,
        "rms_norm_eps": 1e-5, "rope_theta": 10000.0, "hidden_act": "silu", "tie_word_embeddings": False,
        "num_local_experts": 4, "num_experts_per_tok": 2, "architectures": ["MixtralForCausalLM"]}


def write_st(path, tensors, header_patch=None):
    """A .safetensors file written from the format's rules (8-byte length, JSON header, data)."""
    header, blobs, offset = {}, [], 0
    codes = {torch.float16: "F16", torch.bfloat16: "BF16", torch.float32: "F32"}
    for name, t in tensors.items():
        data = t.contiguous().view(torch.uint8).numpy().tobytes()
        header[name] = {"dtype": codes[t.dtype], "shape": list(t.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    for name, patch in (header_patch or {}).items():
        header[name].update(patch)
    raw = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(raw)) + raw + b"".join(blobs))


def tiny_checkpoint(folder, config=TINY, drop=(), header_patch=None, index=None):
    """A Mixtral-style checkpoint of the TINY shapes (layer 1 a mixture of experts) with seeded
    random weights in the usual names, projections (out, in), a few tensors stored as bfloat16 and
    float32; config.json is `config`."""
    g = torch.Generator().manual_seed(11)
    h, i, v = TINY["hidden_size"], TINY["intermediate_size"], TINY["vocab_size"]
    kvd = TINY["num_key_value_heads"] * TINY["head_dim"]
    qd = TINY["num_attention_heads"] * TINY["head_dim"]

    def r(*shape):
        return (torch.randn(*shape, generator=g) / shape[-1] ** 0.5).half()

    t = {"model.embed_tokens.weight": r(v, h) * 8, "model.norm.weight": torch.ones(h, dtype=torch.float32),
         "lm_head.weight": r(v, h).to(torch.bfloat16)}
    for layer in range(TINY["num_hidden_layers"]):
        p = f"model.layers.{layer}."
        t[p + "input_layernorm.weight"] = torch.ones(h).half()
        t[p + "post_attention_layernorm.weight"] = torch.ones(h).half()
        for name, shape in (("q", (qd, h)), ("k", (kvd, h)), ("v", (kvd, h)), ("o", (h, qd))):
            t[f"{p}self_attn.{name}_proj.weight"] = r(*shape)
        if layer == 1:
            t[p + "block_sparse_moe.gate.weight"] = r(TINY["num_local_experts"], h)
            for e in range(TINY["num_local_experts"]):
                for name, shape in (("w1", (i, h)), ("w2", (h, i)), ("w3", (i, h))):
                    t[f"{p}block_sparse_moe.experts.{e}.{name}.weight"] = r(*shape)
        else:
            for name, shape in (("gate", (i, h)), ("up", (i, h)), ("down", (h, i))):
                t[f"{p}mlp.{name}_proj.weight"] = r(*shape)
    for name in drop:
        del t[name]
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    if index is None:
        write_st(os.path.join(folder, "model.safetensors"), t, header_patch)
    else:  # two shards listed in model.safetensors.index.json under the given names
        names = sorted(t)
        parts = [names[: len(names) // 2], names[len(names) // 2:]]
        weight_map = {}
        for shard, part in zip(index, parts):
            if os.path.basename(shard) == shard:
                write_st(os.path.join(folder, shard), {n: t[n] for n in part})
            weight_map.update({n: shard for n in part})
        with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
            json.dump({"weight_map": weight_map}, f)
    return t


@pytest.mark.parametrize("index", [None, ("model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors")])
def test_checkpoint_read_in_usual_layout(ext, tmp_path, index):
    import convert

    src = tiny_checkpoint(tmp_path / "ckpt", index=index)
    cfg, w = convert.read_checkpoint(ext, str(tmp_path / "ckpt"))
    assert (cfg.vocab, cfg.hidden, cfg.heads, cfg.kv_heads, cfg.layers, cfg.moe_layers) == (96, 64, 2, 1, 2, (1,))
    # The example keeps projections as (in, out): the checkpoint's (out, in) transposed, all fp16.
    assert torch.equal(w["layers.0.attn.q"], src["model.layers.0.self_attn.q_proj.weight"].t())
    assert torch.equal(w["layers.0.mlp.down"], src["model.layers.0.mlp.down_proj.weight"].t())
    assert torch.equal(w["layers.1.moe.2.w2"], src["model.layers.1.block_sparse_moe.experts.2.w2.weight"].t())
    assert torch.equal(w["layers.1.moe.gate"], src["model.layers.1.block_sparse_moe.gate.weight"])
    assert torch.equal(w["head"], src["lm_head.weight"].t().half())
    assert w["final_norm"].dtype == torch.float16 and torch.equal(w["final_norm"], torch.ones(64).half())


def test_convert_command_line_and_runtime(ext, tmp_path):
    # convert.py --checkpoint DIR reads the checkpoint; the converted file runs in the module's
    # runtime close to the same weights in plain torch, and a second model built from the same file
    # gives the same logits (each model reads its own tensors; make_q_matrix rewrites q_weight).
    import convert
    from runtime import QuantizedModel
    from tiny_model import TorchModel

    tiny_checkpoint(tmp_path / "ckpt")
    out = tmp_path / "q.safetensors"
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, "convert.py"), "--checkpoint", str(tmp_path / "ckpt"),
                           "--out", str(out), "--bpw", "6", "--calib-tokens", "2048"], capture_output=True, text=True,
                          env=dict(os.environ, KORVANE_EXT_DIR=ROOT), timeout=300)
    assert done.returncode == 0, done.stderr
    assert "2048 calibration tokens" in done.stdout
    cfg, w = convert.read_checkpoint(ext, str(tmp_path / "ckpt"))
    tokens = list(range(3, 35, 2)) + list(range(3, 19, 2))
    ref = TorchModel(cfg, w).forward(tokens)
    first = QuantizedModel(ext, str(out), max_rows=16, kv_cache="half")
    second = QuantizedModel(ext, str(out), max_rows=16, kv_cache="half")
    try:
        a, b = first.forward_all(tokens), second.forward_all(tokens)
    finally:
        second.close()
        first.close()
    assert torch.equal(a, b)
    p, q = torch.log_softmax(ref.double(), -1), torch.log_softmax(a.double(), -1)
    kl = float((p.exp() * (p - q)).sum(-1).mean())
    assert kl < 0.01, kl


@pytest.mark.parametrize("make,message", [
    (lambda d: tiny_checkpoint(d, index=("model-1.safetensors", "../outside.safetensors")),
     "is not a file name in the checkpoint folder"),
    (lambda d: tiny_checkpoint(d, index=("model-1.safetensors", "/etc/passwd")), "is not a file name"),
    (lambda d: tiny_checkpoint(d, drop=("model.layers.1.block_sparse_moe.experts.3.w1.weight",)), "tensors missing"),
    (lambda d: tiny_checkpoint(d, header_patch={"model.norm.weight": {"data_offsets": [0, 1 << 40]}}),
     "does not match its shape or lies outside the file"),
    (lambda d: tiny_checkpoint(d, header_patch={"model.norm.weight": {"shape": [65]}}), "does not match its shape"),
    (lambda d: tiny_checkpoint(d, header_patch={"model.norm.weight": {"dtype": "F8"}}), "malformed header"),
    (lambda d: tiny_checkpoint(d, dict(TINY, hidden_size=96)), "has shape"),
    (lambda d: tiny_checkpoint(d, dict(TINY, hidden_act="gelu")), "hidden_act 'gelu' is not supported"),
    (lambda d: tiny_checkpoint(d, dict(TINY, num_key_value_heads=0)), "num_key_value_heads must be positive"),
])
def test_checkpoint_refusals(ext, tmp_path, make, message):
    import convert

    make(tmp_path / "ckpt")
    with pytest.raises(RuntimeError, match=message):
        convert.read_checkpoint(ext, str(tmp_path / "ckpt"))
