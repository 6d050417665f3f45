"""Conversion of an fp16 model to the quilt format with the module's numeric steps.

Reads a checkpoint folder in the usual Llama / Mixtral layout (config.json, model.safetensors),
then for every projection: a Hessian from calibration activations, the quantization error measured
at several bit widths (scale search with quantize_err, error-feedback quantization with
quantize_range) in-sample and on held-out activations, per-matrix bit widths chosen by sim_anneal
for a target average, the final quantization, packing with pack_columns, and one .safetensors file
with everything (the model's configuration in its metadata).

    /usr/bin/python3 examples/convert.py --checkpoint DIR --out FILE [--bpw B] [--calib-tokens N] [--shards N]
"""
import argparse
import dataclasses
import json
import math
import os
import struct
import sys
import time

import torch

GROUP = 32  # rows per quantization group (the packing works in runs of 32 rows)
BIT_CHOICES = (2, 3, 4, 5, 6, 8)

_DTYPES = {torch.float16: "F16", torch.float32: "F32", torch.int32: "I32", torch.int16: "I16", torch.uint8: "U8"}
_FROM_DTYPE = {v: k for k, v in _DTYPES.items()}
_ITEMSIZE = {"F16": 2, "BF16": 2, "F32": 4, "F64": 8, "I64": 8, "I32": 4, "I16": 2, "I8": 1, "U8": 1, "BOOL": 1}
HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)


def hessian_inverse_factor(x, damp=0.01):
    """Upper Cholesky factor of the inverse of H = X^T X / n (damped), as the error feedback wants."""
    h = x.double().t() @ x.double() / x.shape[0]
    h += damp * h.diagonal().mean() * torch.eye(h.shape[0], dtype=torch.float64)
    hinv = torch.cholesky_inverse(torch.linalg.cholesky(h))
    return torch.linalg.cholesky(hinv, upper=True).float().contiguous()


def group_scales(w, bits, factor=1.0):
    """Quilt scales of one group of rows: per-column 4-bit codes c and one half multiplier m, with
    steps s = half((c + 1)^2) * m. Returns (codes, m, steps as float)."""
    half_range = 2 ** (bits - 1)
    want = (w.abs().amax(0).float() * factor / (half_range - 0.5)).clamp_min(1e-8)
    m = (want.max() / 256.0).half()
    if m.float() == 0:
        m = torch.tensor(1e-6).half()
    codes = (torch.sqrt(want / m.float()).ceil() - 1).clamp(0, 15).to(torch.int32)
    steps = ((codes + 1) ** 2).half() * m  # the format's arithmetic: half((c+1)^2) * m in half
    return codes, m, steps.float()


def best_scale_factor(ext, w, bits):
    """Grid search of a scale multiplier with quantize_err (per-column scales of the whole matrix)."""
    _, _, steps = group_scales(w, bits)
    grid = 8
    out = torch.zeros(grid + 1)
    qzero = float(2 ** (bits - 1))
    ext.quantize_err(w.float().contiguous(), out, steps.contiguous(), qzero, float(2 ** bits - 1), 2.4, 0.7, 1.1, grid)
    i = int(out.argmin())
    return 0.7 + (1.1 - 0.7) * i / grid


def quantize_matrix(ext, w, hinv, bits, factor):
    """Error-feedback quantization of w (rows x cols, fp16) at `bits`, group by group.
    Returns (codes int16, scale codes per group, multipliers per group, dequantized float)."""
    rows, cols = w.shape
    weights = w.float().clone().contiguous()
    quant = torch.zeros_like(weights)
    error = torch.zeros_like(weights)
    codes = torch.zeros(rows, cols, dtype=torch.int16)
    qzero, maxq = float(2 ** (bits - 1)), float(2 ** bits - 1)
    scale_codes, multipliers = [], []
    for a in range(0, rows, GROUP):
        b = a + GROUP
        c, m, steps = group_scales(weights[a:b], bits, factor)
        scale_codes.append(c)
        multipliers.append(m)
        # Rows a..b-1 use this group's steps; quantize_range reads one step per column.
        ext.quantize_range(quant, steps.contiguous(), codes, qzero, maxq, hinv, weights, error, a, b)
    return codes, torch.stack(scale_codes), torch.stack(multipliers), quant


def output_error(x, w, wq):
    ref = x @ w.float()
    return float(((x @ wq - ref).pow(2).sum() / ref.pow(2).sum().clamp_min(1e-12)).sqrt())


def pack_quilt(ext, codes, scale_codes, multipliers, bits):
    """Tensors of make_q_matrix for a matrix of one bit width (identity row order)."""
    rows, cols = codes.shape
    groups = rows // GROUP
    q_weight = torch.zeros(rows * bits // 32, cols, dtype=torch.int32)
    ext.pack_columns(codes.contiguous(), q_weight, bits)
    q_scale = torch.zeros(groups, cols // 8, dtype=torch.int32)
    sc = scale_codes.to(torch.int64)
    for i in range(8):
        q_scale |= (sc[:, i::8] << (4 * i)).to(torch.int32)
    q_groups = torch.zeros(2 * groups, dtype=torch.int16)
    q_groups[0::2] = bits
    q_groups[1::2] = torch.arange(groups, dtype=torch.int16) * (GROUP * bits // 32)
    r = torch.arange(rows)
    q_group_map = torch.stack([r // GROUP, GROUP - r % GROUP], dim=1).reshape(-1).to(torch.int16)
    perm = torch.arange(rows, dtype=torch.int16)
    return {"q_weight": q_weight, "q_perm": perm, "q_invperm": perm.clone(), "q_scale": q_scale,
            "q_scale_max": multipliers.half().reshape(-1), "q_groups": q_groups, "q_group_map": q_group_map}


def choose_bits(ext, candidates, target_bpw):
    """candidates: {name: [(bits, numel, error)]}, cheapest first. Picks one bit width per matrix
    with sim_anneal so that the average code width stays within target_bpw and the summed squared
    error is small. The search starts from the cheapest options, which are within any budget."""
    names = sorted(candidates)
    slots = [[(bits * numel, err) for bits, numel, err in candidates[n]] for n in names]
    budget = int(sum(candidates[n][0][1] for n in names) * target_bpw)
    solution, idx, _, cost, _ = ext.sim_anneal(slots, budget, 1e-2, 0.95, 1e-6, 200, 2.0)
    return {n: candidates[n][i][0] for n, i in zip(names, idx)}, cost


def convert(ext, cfg, weights, calib, heldout, target_bpw, progress=print):
    """Quantizes every projection. calib and heldout: {projection: input rows (float)}, the first
    for the Hessians, the second only to measure each matrix's output error on inputs it has not
    seen. Returns (tensors for the file, chosen bits, achieved bits/weight, per-matrix errors)."""
    from tiny_model import projection_names

    names = [n for layer in range(cfg.layers) for n in projection_names(cfg, layer)]
    hinvs, candidates, errors = {}, {}, {}
    for k, name in enumerate(names):
        w, x = weights[name], calib.get(name)
        if x is None or not len(x):  # an expert that no calibration token was routed to
            x = torch.eye(w.shape[0])  # unit inputs: its output error is its weight error
        hinvs[name] = hessian_inverse_factor(x)
        options, measured = [], {}
        for bits in BIT_CHOICES:
            factor = best_scale_factor(ext, w, bits)
            _, _, _, wq = quantize_matrix(ext, w, hinvs[name], bits, factor)
            err = output_error(x, w, wq)
            options.append((bits, w.numel(), err))
            held = heldout.get(name)
            measured[bits] = {"in_sample": err,
                              "held_out": output_error(held, w, wq) if held is not None and len(held) else None}
        candidates[name], errors[name] = options, measured
        progress(f"  measured {k + 1}/{len(names)} {name} ({len(x)} rows), output error in-sample/held-out: " +
                 " ".join(f"{b}b={e['in_sample']:.4f}/" + ("-" if e["held_out"] is None else f"{e['held_out']:.4f}")
                          for b, e in measured.items()))
    total = sum(weights[n].numel() for n in names)
    # Storage cost beyond the codes: 4-bit scale codes and one half multiplier per group of 32 rows.
    scale_bits = sum((weights[n].shape[0] // GROUP) * (weights[n].shape[1] * 4 + 16) for n in names)
    chosen, cost = choose_bits(ext, candidates, target_bpw - scale_bits / total)
    tensors = {}
    for name in names:
        bits = chosen[name]
        factor = best_scale_factor(ext, weights[name], bits)
        codes, sc, mult, _ = quantize_matrix(ext, weights[name], hinvs[name], bits, factor)
        for key, t in pack_quilt(ext, codes, sc, mult, bits).items():
            tensors[f"{name}.{key}"] = t
    for key, t in weights.items():
        if key not in chosen:
            tensors[key] = t
    return tensors, chosen, (cost + scale_bits) / total, errors


def calibration_sets(cfg, weights, calib_tokens, heldout_tokens):
    """Projection inputs of the fp16 model on seeded sequences of the synthetic task: one set for
    the Hessians (at least calib_tokens tokens), a disjoint one for the held-out errors."""
    from task import CALIB_SEED, HELDOUT_SEED, MarkovCopyTask
    from tiny_model import calibration_inputs

    task = MarkovCopyTask(cfg.vocab)
    length = min(cfg.max_seq, 128)

    def inputs(tokens, seed):
        return calibration_inputs(cfg, weights, task.sample(math.ceil(tokens / length), length, seed).tolist())

    return inputs(calib_tokens, CALIB_SEED), (inputs(heldout_tokens, HELDOUT_SEED) if heldout_tokens else {})


# ---- .safetensors files ------------------------------------------------------------------------
class CheckpointError(RuntimeError):
    pass


def write_safetensors(path, tensors, metadata=None):
    """The public format: 8-byte little-endian header length, JSON header, then the data."""
    header, offset, blobs = {}, 0, []
    if metadata:
        header["__metadata__"] = {k: str(v) for k, v in metadata.items()}
    for name in sorted(tensors):
        t = tensors[name].contiguous()
        data = t.view(torch.uint8).numpy().tobytes() if t.numel() else b""
        header[name] = {"dtype": _DTYPES[t.dtype], "shape": list(t.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    raw = json.dumps(header, separators=(",", ":")).encode()
    raw += b" " * ((8 - len(raw) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(raw)))
        f.write(raw)
        for blob in blobs:
            f.write(blob)


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def read_header(path):
    """(tensor entries, data start, metadata) of a .safetensors file. The header is outside input and
    checked: known element types, non-negative integer shapes, byte ranges that match the shapes and
    lie in the file."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        raw = f.read(8)
        if len(raw) < 8:
            raise CheckpointError(f"{path}: not a .safetensors file (shorter than its header length)")
        n = struct.unpack("<Q", raw)[0]
        if n > size - 8 or n > 100 << 20:
            raise CheckpointError(f"{path}: header length {n} does not fit the file")
        try:
            header = json.loads(f.read(n))
        except ValueError as e:
            raise CheckpointError(f"{path}: header is not JSON ({e})") from None
    if not isinstance(header, dict):
        raise CheckpointError(f"{path}: header is not an object")
    metadata = header.pop("__metadata__", None) or {}
    start = 8 + n
    for name, info in header.items():
        ok = (isinstance(info, dict) and info.get("dtype") in _ITEMSIZE and isinstance(info.get("shape"), list)
              and all(_is_int(d) and d >= 0 for d in info["shape"]) and isinstance(info.get("data_offsets"), list)
              and len(info["data_offsets"]) == 2 and all(_is_int(d) for d in info["data_offsets"]))
        if not ok:
            raise CheckpointError(f"{path}: malformed header entry {name!r}")
        a, b = info["data_offsets"]
        if not 0 <= a <= b <= size - start or b - a != math.prod(info["shape"]) * _ITEMSIZE[info["dtype"]]:
            raise CheckpointError(f"{path}: byte range of {name!r} does not match its shape or lies outside the file")
    return header, start, metadata


def load_safetensors(ext, path, names=None, dtypes=None):
    """Tensors of the file (all, or those named), each read with the module's direct reader into a
    new tensor."""
    header, start, _ = read_header(path)
    dtypes = dtypes or _FROM_DTYPE
    out = {}
    handle = ext.safetensors_open(path)
    try:
        for name in header if names is None else names:
            info = header[name]
            if info["dtype"] not in dtypes:
                raise CheckpointError(f"{path}: {name} has element type {info['dtype']}, not one of {sorted(dtypes)}")
            a, b = info["data_offsets"]
            t = torch.empty(info["shape"], dtype=dtypes[info["dtype"]])
            if b > a:
                ext.safetensors_load(handle, t, start + a, b - a)
            out[name] = t
    finally:
        ext.safetensors_close(handle)
    return out


def write_quantized(path, cfg, tensors, chosen):
    """The converted model: every tensor, with the configuration and the bit widths as metadata."""
    write_safetensors(path, tensors, {"config": json.dumps(dataclasses.asdict(cfg)), "bits": json.dumps(chosen)})


def read_quantized_config(path):
    """The Config stored in a converted file's metadata."""
    from tiny_model import Config

    meta = read_header(path)[2]
    try:
        fields = json.loads(meta["config"])
        fields["moe_layers"] = tuple(fields["moe_layers"])
        return Config(**fields)
    except (KeyError, TypeError, ValueError) as e:
        raise CheckpointError(f"{path}: no model configuration in its metadata ({e})") from None


# ---- checkpoints in the usual Llama / Mixtral layout ---------------------------------------------
# config.json with the usual keys, model.safetensors (or shards listed in model.safetensors.index.json)
# with projections stored as (out_features, in_features). A layer is a mixture of experts when its
# router gate is in the file; the example's own names keep projections as (in, out).
_ST_DTYPES = {"F16": torch.float16, "BF16": torch.bfloat16, "F32": torch.float32}


def _hf_names(cfg):
    """{example name: (checkpoint name, transposed)} for every tensor of a model of cfg."""
    names = {"embed": ("model.embed_tokens.weight", False), "final_norm": ("model.norm.weight", False)}
    if not cfg.tied_head:
        names["head"] = ("lm_head.weight", True)
    for layer in range(cfg.layers):
        p, q = f"layers.{layer}.", f"model.layers.{layer}."
        names[p + "attn_norm"] = (q + "input_layernorm.weight", False)
        names[p + "mlp_norm"] = (q + "post_attention_layernorm.weight", False)
        for proj in "qkvo":
            names[f"{p}attn.{proj}"] = (f"{q}self_attn.{proj}_proj.weight", True)
        if layer in cfg.moe_layers:
            names[p + "moe.gate"] = (q + "block_sparse_moe.gate.weight", False)
            for e in range(cfg.experts):
                for w in ("w1", "w2", "w3"):
                    names[f"{p}moe.{e}.{w}"] = (f"{q}block_sparse_moe.experts.{e}.{w}.weight", True)
        else:
            for proj in ("gate", "up", "down"):
                names[f"{p}mlp.{proj}"] = (f"{q}mlp.{proj}_proj.weight", True)
    return names


def write_checkpoint(folder, cfg, weights):
    """config.json and model.safetensors of the fp16 weights (example names, (in, out) projections)."""
    os.makedirs(folder, exist_ok=True)
    config = {
        "architectures": ["MixtralForCausalLM" if cfg.moe_layers else "LlamaForCausalLM"],
        "model_type": "mixtral" if cfg.moe_layers else "llama", "torch_dtype": "float16", "hidden_act": "silu",
        "vocab_size": cfg.vocab, "hidden_size": cfg.hidden, "intermediate_size": cfg.intermediate,
        "num_hidden_layers": cfg.layers, "num_attention_heads": cfg.heads, "num_key_value_heads": cfg.kv_heads,
        "head_dim": cfg.head_dim, "max_position_embeddings": cfg.max_seq, "rms_norm_eps": cfg.eps,
        "rope_theta": cfg.rope_theta, "tie_word_embeddings": cfg.tied_head,
    }
    if cfg.moe_layers:
        config.update(num_local_experts=cfg.experts, num_experts_per_tok=cfg.experts_per_token)
    tensors = {}
    for name, (hf, transposed) in _hf_names(cfg).items():
        t = weights[name].half()
        tensors[hf] = t.t().contiguous() if transposed else t.contiguous()
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)


def _config_from_json(config, layer_has_router):
    """The example's Config from a config.json (dict); layer_has_router(layer) tells MoE layers."""
    from tiny_model import Config

    def get(key, kind, default=None, positive=True):
        value = config.get(key, default)
        if value is None or isinstance(value, bool) or not isinstance(value, kind):
            raise CheckpointError(f"config.json: {key} is missing or not a {kind.__name__}")
        if positive and not value > 0:
            raise CheckpointError(f"config.json: {key} must be positive")
        return value

    if config.get("hidden_act", "silu") != "silu":
        raise CheckpointError(f"config.json: hidden_act {config['hidden_act']!r} is not supported (silu only)")
    if config.get("rope_scaling") is not None:
        raise CheckpointError("config.json: rope_scaling is not supported")
    if config.get("attention_bias") or config.get("mlp_bias"):
        raise CheckpointError("config.json: projection biases are not supported")
    hidden, heads = get("hidden_size", int), get("num_attention_heads", int)
    kv_heads = get("num_key_value_heads", int, heads)
    head_dim = get("head_dim", int, hidden // heads if hidden % heads == 0 else None)
    if heads % kv_heads:
        raise CheckpointError("config.json: num_attention_heads must be a multiple of num_key_value_heads")
    layers = get("num_hidden_layers", int)
    moe_layers = tuple(layer for layer in range(layers) if layer_has_router(layer))
    experts = get("num_local_experts", int, 4) if moe_layers else 4
    return Config(vocab=get("vocab_size", int), hidden=hidden, heads=heads, kv_heads=kv_heads, head_dim=head_dim,
                  intermediate=get("intermediate_size", int), layers=layers, moe_layers=moe_layers,
                  experts=experts, experts_per_token=get("num_experts_per_tok", int, 2) if moe_layers else 2,
                  max_seq=get("max_position_embeddings", int), eps=float(get("rms_norm_eps", (int, float), 1e-5)),
                  rope_theta=float(get("rope_theta", (int, float), 10000.0)),
                  tied_head=bool(config.get("tie_word_embeddings", False)))


def _checkpoint_files(folder):
    """{tensor name: file path} from model.safetensors.index.json, or every tensor of model.safetensors.
    Shard names come from the folder's own index: only plain file names inside the folder are taken."""
    index = os.path.join(folder, "model.safetensors.index.json")
    if not os.path.exists(index):
        path = os.path.join(folder, "model.safetensors")
        if not os.path.isfile(path):
            raise CheckpointError(f"{folder}: neither model.safetensors nor model.safetensors.index.json")
        return {name: path for name in read_header(path)[0]}
    with open(index) as f:
        weight_map = json.load(f).get("weight_map")
    if not isinstance(weight_map, dict):
        raise CheckpointError(f"{index}: no weight_map")
    out = {}
    for name, shard in weight_map.items():
        if (not isinstance(shard, str) or shard in ("", ".", "..") or os.path.basename(shard) != shard
                or "\\" in shard or "\0" in shard):
            raise CheckpointError(f"{index}: shard {shard!r} of {name} is not a file name in the checkpoint folder")
        out[name] = os.path.join(folder, shard)
    return out


def read_checkpoint(ext, folder):
    """(Config, fp16 weights under the example's names) of a checkpoint folder, every tensor read
    with the module's direct reader and checked against its place in the file."""
    with open(os.path.join(folder, "config.json")) as f:
        config = json.load(f)
    if not isinstance(config, dict):
        raise CheckpointError("config.json: not an object")
    files = _checkpoint_files(folder)
    cfg = _config_from_json(config, lambda layer: f"model.layers.{layer}.block_sparse_moe.gate.weight" in files)
    wanted = _hf_names(cfg)
    missing = [hf for hf, _ in wanted.values() if hf not in files]
    if missing:
        raise CheckpointError(f"{folder}: tensors missing: {missing[:4]}")
    by_file = {}
    for name, (hf, transposed) in wanted.items():
        by_file.setdefault(files[hf], []).append((name, hf, transposed))
    weights = {}
    for path, entries in by_file.items():
        loaded = load_safetensors(ext, path, names=[hf for _, hf, _ in entries], dtypes=_ST_DTYPES)
        for name, hf, transposed in entries:
            t = loaded[hf]
            weights[name] = (t.t() if transposed else t).half().contiguous()
    if cfg.tied_head:
        weights["head"] = weights["embed"].t().contiguous()
    from tiny_model import check_weight_shapes
    check_weight_shapes(cfg, weights)
    return cfg, weights


# ---- command line ----------------------------------------------------------------------------------
def bits_histogram(weights, chosen):
    """{bits: (matrices, share of the weights)} of a bit allocation."""
    total = sum(weights[n].numel() for n in chosen)
    hist = {}
    for name, bits in chosen.items():
        m, share = hist.get(bits, (0, 0.0))
        hist[bits] = (m + 1, share + weights[name].numel() / total)
    return dict(sorted(hist.items()))


def convert_checkpoint(ext, folder, out_path, bpw, calib_tokens=4096, heldout_tokens=1024, say=print, shards=None):
    """Checkpoint folder -> quantized .safetensors file (and, with shards=N, its N rank files for
    parallel.py beside it). Returns a summary (dict)."""
    t0 = time.perf_counter()
    cfg, weights = read_checkpoint(ext, folder)
    if shards:
        from shard import plan
        plan(cfg, 0, shards)  # a split the model does not allow is refused before converting
    calib, heldout = calibration_sets(cfg, weights, calib_tokens, heldout_tokens)
    say(f"read {folder}: {cfg.layers} layers, {len(weights)} tensors; converting to {bpw} bits per weight "
        f"on average ({calib_tokens} calibration tokens, {heldout_tokens} held out)")
    tensors, chosen, achieved, errors = convert(ext, cfg, weights, calib, heldout, bpw, progress=say)
    write_quantized(out_path, cfg, tensors, chosen)
    if shards:
        from shard import write_shards
        say(f"rank files: {', '.join(write_shards(out_path, cfg, tensors, shards, chosen))}")
    hist = bits_histogram(weights, chosen)
    say(f"wrote {out_path} ({os.path.getsize(out_path) / 2**20:.2f} MiB) in {time.perf_counter() - t0:.1f} s; "
        f"{achieved:.3f} bits per weight; matrices per bit width: " +
        ", ".join(f"{b}b: {m}" for b, (m, _) in hist.items()))
    return {"cfg": cfg, "weights": weights, "tensors": tensors, "chosen": chosen, "bpw": achieved,
            "errors": errors, "histogram": hist, "path": out_path}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--checkpoint", required=True, help="folder with config.json and model.safetensors")
    ap.add_argument("--out", required=True, help="the quantized .safetensors file to write")
    ap.add_argument("--bpw", type=float, default=4.5, help="target average bits per weight (codes and scales)")
    ap.add_argument("--calib-tokens", type=int, default=4096, help="calibration tokens for the Hessians")
    ap.add_argument("--heldout-tokens", type=int, default=1024, help="tokens for the held-out output errors")
    ap.add_argument("--shards", type=int, default=None, help="also split the model into this many rank files "
                    "for examples/parallel.py")
    args = ap.parse_args(argv)
    if args.calib_tokens < 1 or args.heldout_tokens < 0 or (args.shards is not None and args.shards < 1):
        ap.error("--calib-tokens and --shards must be positive and --heldout-tokens not negative")
    sys.path.insert(0, os.environ.get("KORVANE_EXT_DIR", os.path.dirname(HERE)))
    import korvane_ext as ext

    torch.manual_seed(0)
    try:
        convert_checkpoint(ext, args.checkpoint, args.out, args.bpw, args.calib_tokens, args.heldout_tokens,
                           shards=args.shards)
    except (CheckpointError, OSError, ValueError) as e:
        sys.exit(f"convert.py: {e}")


if __name__ == "__main__":
    main()
