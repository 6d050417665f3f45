"""The whole road with this module and torch alone: a small Llama-style model in fp16, converted
to the quilt format (error-feedback quantization, bit allocation, packing), written to one
.safetensors file, loaded back with the direct reader, and generating text beside the same model
in plain torch.

    /usr/bin/python3 examples/main.py [--small] [--tokens N] [--bpw B] [--kv-cache half|q4|both]
"""
import argparse
import json
import os
import random
import sys
import tempfile
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.environ.get("KORVANE_EXT_DIR", os.path.dirname(HERE)))

import korvane_ext as ext  # noqa: E402
from convert import convert, load_safetensors, write_safetensors  # noqa: E402
from runtime import QuantizedModel, entropy_bits, kl_divergence, sample  # noqa: E402
from tiny_model import Config, TorchModel, calibration_inputs, make_weights  # noqa: E402


def progress(line, final=False):
    sys.stdout.write("\r" + line.ljust(78) + ("\n" if final else ""))
    sys.stdout.flush()


def convert_model(cfg, bpw, out_dir, say=print, seed=0):
    """Seeded fp16 weights, calibration, conversion and the .safetensors file."""
    rng = random.Random(seed)
    weights = make_weights(cfg)
    t0 = time.perf_counter()
    calib_tokens = [rng.randrange(cfg.vocab) for _ in range(min(cfg.max_seq, 96))]
    calib = calibration_inputs(cfg, weights, calib_tokens)
    say(f"converting {cfg.layers} layers to {bpw} bits per weight on average")
    tensors, chosen, achieved = convert(ext, cfg, weights, calib, bpw, progress=say)
    path = os.path.join(out_dir, "model.safetensors")
    write_safetensors(path, tensors)
    say(f"wrote {path} ({os.path.getsize(path) / 2**20:.2f} MiB) in {time.perf_counter() - t0:.1f} s; "
        f"bits per matrix: {sorted(set(chosen.values()))}")
    return weights, tensors, achieved, path


def generate(cfg, weights, tensors, path, new_tokens, kv_cache, say=print, show_progress=True, seed=0):
    """Loads the file with the direct reader, builds the module's objects and generates beside the
    plain-torch model; returns the report."""
    rng = random.Random(seed + 1)
    t0 = time.perf_counter()
    loaded = load_safetensors(ext, path)
    mismatched = [k for k in tensors if not torch.equal(tensors[k], loaded[k])]
    if mismatched:
        raise RuntimeError(f"tensors read back differ: {mismatched[:3]}")
    prompt_len = min(16, cfg.max_seq // 4)
    prompt = [rng.randrange(cfg.vocab) for _ in range(prompt_len)]
    model = QuantizedModel(ext, cfg, loaded, max_rows=max(prompt_len, 4), kv_cache=kv_cache)
    reference = TorchModel(cfg, weights)
    say(f"loaded {len(loaded)} tensors with the direct reader and built "
        f"{len(model.matrices)} matrices in {time.perf_counter() - t0:.1f} s ({kv_cache} KV cache)")

    sequence = list(prompt)
    ours, theirs = [model.forward(prompt)[-1]], [reference.forward(prompt)[-1]]
    steps = min(new_tokens, cfg.max_seq - prompt_len - 1)
    module_s = 0.0
    for step in range(steps):
        token, _ = sample(ext, ours[-1], sequence, rng)
        sequence.append(token)
        t0 = time.perf_counter()
        ours.append(model.forward([token])[-1])
        module_s += time.perf_counter() - t0
        theirs.append(reference.forward([token])[-1])
        if show_progress:
            progress(f"generating: {step + 1}/{steps} tokens, last {token}")
    if show_progress:
        progress(f"generated {steps} tokens", final=True)
    model.close()

    a, b = torch.stack(ours), torch.stack(theirs)
    return {
        "tokens_per_second": steps / module_s if module_s else 0.0,
        "max_logit_error": float((a - b).abs().max()),
        "kl_divergence": kl_divergence(b, a),
        "top1_agreement": float((a.argmax(-1) == b.argmax(-1)).float().mean()),
        "reference_entropy_bits": entropy_bits(b),
        "steps": steps,
        "kv_cache": kv_cache,
        "generated": sequence[prompt_len:],
    }


def run(cfg, new_tokens, bpw, kv_caches, out_dir, quiet=False):
    say = (lambda *a, **k: None) if quiet else print
    weights, tensors, achieved, path = convert_model(cfg, bpw, out_dir, say=say)
    reports = [dict(generate(cfg, weights, tensors, path, new_tokens, kv, say=say, show_progress=not quiet),
                    bits_per_weight=achieved) for kv in kv_caches]
    return reports


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--small", action="store_true", help="the smaller configuration the tests use")
    ap.add_argument("--tokens", type=int, default=32)
    ap.add_argument("--bpw", type=float, default=4.5)
    ap.add_argument("--kv-cache", choices=("half", "q4", "both"), default="both")
    ap.add_argument("--out", default=None, help="folder for the .safetensors file (default: a temporary one)")
    ap.add_argument("--json", action="store_true", help="print the report as JSON")
    args = ap.parse_args(argv)
    torch.manual_seed(0)
    cfg = Config.small() if args.small else Config()
    kv_caches = ("half", "q4") if args.kv_cache == "both" else (args.kv_cache,)
    with tempfile.TemporaryDirectory() as tmp:
        reports = run(cfg, args.tokens, args.bpw, kv_caches, args.out or tmp, quiet=args.json)
    if args.json:
        print(json.dumps(reports))
        return
    for report in reports:
        print(f"report ({report['kv_cache']} KV cache)")
        print(f"  tokens per second (module, cpu device) {report['tokens_per_second']:.2f}")
        print(f"  bits per weight                         {report['bits_per_weight']:.3f}")
        print(f"  max logit error vs fp16 torch           {report['max_logit_error']:.4f}")
        print(f"  KL divergence (fp16 || quantized)       {report['kl_divergence']:.5f}")
        print(f"  top-1 agreement over {report['steps']} steps          {report['top1_agreement']:.3f}")
        print(f"  reference entropy (bits)                {report['reference_entropy_bits']:.2f}")


if __name__ == "__main__":
    main()
