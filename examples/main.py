"""The whole road with this module and torch alone: a small trained Llama-style model (fp16
checkpoint in the usual layout) converted to the quilt format (calibration, error-feedback
quantization, bit allocation, packing), written to one .safetensors file, loaded back with the
direct reader, measured teacher-forced against the fp16 model with a half and a 4-bit KV cache,
and generating text.

    /usr/bin/python3 examples/main.py [--small] [--checkpoint DIR] [--bpw B] [--calib-tokens N]
                                      [--tokens N] [--kv-cache half|q4|both] [--out DIR] [--json]
"""
import argparse
import json
import os
import random
import sys
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.environ.get("KORVANE_EXT_DIR", os.path.dirname(HERE)))

import korvane_ext as ext  # noqa: E402
from convert import convert_checkpoint, load_safetensors  # noqa: E402
from report import REFERENCE_TITLES, compare, eval_sequences, module_logits, plot_kl, reference_rows, torch_logits  # noqa: E402,E501
from runtime import QuantizedModel, sample  # noqa: E402

MODELS = os.path.join(HERE, "models")
DEFAULT_CHECKPOINT, SMALL_CHECKPOINT = os.path.join(MODELS, "tiny"), os.path.join(MODELS, "tiny-small")
MAX_ROWS = 32


def progress(line, final=False):
    sys.stdout.write("\r" + line.ljust(78) + ("\n" if final else ""))
    sys.stdout.flush()


def generate(path, prompt, new_tokens, kv_cache, say=print, show_progress=True, seed=0):
    """Sampled generation through the module; returns (tokens, generated tokens per second)."""
    rng = random.Random(seed + 1)
    model = QuantizedModel(ext, path, max_rows=MAX_ROWS, kv_cache=kv_cache)
    try:
        steps = min(new_tokens, model.cfg.max_seq - len(prompt))
        sequence = list(prompt)
        logits = model.forward_all(prompt)[-1]
        module_s = 0.0
        for step in range(steps):
            token, _ = sample(ext, logits, sequence, rng)
            sequence.append(token)
            if step == steps - 1:
                break
            t0 = time.perf_counter()
            logits = model.forward([token])[-1]
            module_s += time.perf_counter() - t0
            if show_progress:
                progress(f"generating ({kv_cache} cache): {step + 1}/{steps} tokens, last {token}")
        if show_progress:
            progress(f"generated {steps} tokens ({kv_cache} cache)", final=True)
    finally:
        model.close()
    return sequence[len(prompt):], (steps - 1) / module_s if module_s else 0.0


def run(checkpoint, bpw=4.5, kv_caches=("half", "q4"), out_dir=".", new_tokens=32, calib_tokens=4096,
        heldout_tokens=1024, quiet=False):
    """Converts the checkpoint and measures it; returns the report (dict) and writes the quantized
    file, report.json and kl_per_position.png into out_dir."""
    say = (lambda *a, **k: None) if quiet else print
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, "model-quilt.safetensors")
    conv = convert_checkpoint(ext, checkpoint, path, bpw, calib_tokens, heldout_tokens, say=say)
    cfg, weights = conv["cfg"], conv["weights"]
    loaded = load_safetensors(ext, path)
    mismatched = [k for k in conv["tensors"] if not torch.equal(conv["tensors"][k], loaded[k])]
    if mismatched:
        raise RuntimeError(f"tensors read back differ: {mismatched[:3]}")
    del loaded  # never built into a model: each model reads its own tensors

    sequences = eval_sequences(cfg)
    targets = sequences[:, 1:]
    t0 = time.perf_counter()
    ref = torch_logits(cfg, weights, sequences)
    fp16_nll = -torch.log_softmax(ref.double(), -1).gather(-1, targets[..., None]).mean()
    report = {"checkpoint": checkpoint, "bpw_target": bpw, "positions": int(targets.numel()),
              "fp16_perplexity": float(fp16_nll.exp()),
              "sequences": int(sequences.shape[0]), "calib_tokens": calib_tokens, "heldout_tokens": heldout_tokens,
              "reference": reference_rows(cfg, weights, sequences, ref)}
    say(f"fp16 reference and {len(report['reference'])} reference rows in plain torch on "
        f"{report['positions']} positions in {time.perf_counter() - t0:.1f} s")
    prompt = sequences[0, :16].tolist()
    for kv in kv_caches:
        t0 = time.perf_counter()
        model = QuantizedModel(ext, path, max_rows=MAX_ROWS, kv_cache=kv)
        try:
            figures = compare(ref, module_logits(model, sequences), targets)
        finally:
            model.close()
        say(f"teacher-forced through the module ({kv} cache) in {time.perf_counter() - t0:.1f} s")
        generated, tps = generate(path, prompt, new_tokens, kv, say=say, show_progress=not quiet)
        report[kv] = dict(figures, tokens_per_s=tps, bpw=conv["bpw"], generated=generated)
    report["bits_histogram"] = {str(b): {"matrices": m, "weight_share": share}
                                for b, (m, share) in conv["histogram"].items()}
    report["matrices"] = {name: {"bits": conv["chosen"][name], "output_error": conv["errors"][name][conv["chosen"][name]]}
                          for name in conv["chosen"]}
    with open(os.path.join(out_dir, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
    report["plot"] = os.path.join(out_dir, "kl_per_position.png")
    plot_kl(report["plot"], report)
    return report


def text_report(report):
    lines = [f"teacher-forced on {report['positions']} held-out positions ({report['sequences']} sequences), "
             f"against the fp16 model in plain torch"]
    head = f"  {'':42} {'KL':>9} {'top-1':>7} {'NLL delta':>10} {'ppl':>7}"
    lines.append(head)

    def row(title, r):
        return f"  {title:42} {r['kl']:9.5f} {r['top1']:7.3f} {r['nll_delta']:+10.5f} {r['perplexity']:7.3f}"

    for kv, title in (("half", "module, half cache"), ("q4", "module, 4-bit cache")):
        if kv in report:
            lines.append(row(f"{title} ({report[kv]['bpw']:.3f} bpw)", report[kv]))
    for name, r in report["reference"].items():
        lines.append(row("torch: " + REFERENCE_TITLES[name], r))
    lines.append(f"  (the fp16 model's own perplexity on these positions: {report['fp16_perplexity']:.3f})")
    lines.append("bit widths chosen: " + ", ".join(
        f"{b} bits: {h['matrices']} matrices ({100 * h['weight_share']:.1f}% of the weights)"
        for b, h in report["bits_histogram"].items()))
    for kv in ("half", "q4"):
        if kv in report:
            lines.append(f"generated tokens per second (module, cpu device, {kv} cache): {report[kv]['tokens_per_s']:.2f}")
    lines.append(f"per-position KL plot: {report['plot']}")
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--small", action="store_true", help="the smaller model the tests use")
    ap.add_argument("--checkpoint", default=None, help="checkpoint folder (config.json + model.safetensors); "
                    "default: the trained model in examples/models/")
    ap.add_argument("--tokens", type=int, default=32, help="tokens to generate (for the speed figure)")
    ap.add_argument("--bpw", type=float, default=4.5)
    ap.add_argument("--calib-tokens", type=int, default=4096)
    ap.add_argument("--heldout-tokens", type=int, default=1024)
    ap.add_argument("--kv-cache", choices=("half", "q4", "both"), default="both")
    ap.add_argument("--out", default="main_job_out", help="folder for the converted file, report.json and the plot")
    ap.add_argument("--json", action="store_true", help="print the report as one JSON object")
    args = ap.parse_args(argv)
    if args.calib_tokens < 1 or args.heldout_tokens < 0 or args.tokens < 1:
        ap.error("--calib-tokens and --tokens must be positive, --heldout-tokens not negative")
    torch.manual_seed(0)
    checkpoint = args.checkpoint or (SMALL_CHECKPOINT if args.small else DEFAULT_CHECKPOINT)
    kv_caches = ("half", "q4") if args.kv_cache == "both" else (args.kv_cache,)
    report = run(checkpoint, args.bpw, kv_caches, args.out, args.tokens, args.calib_tokens, args.heldout_tokens,
                 quiet=args.json)
    print(json.dumps(report) if args.json else text_report(report))


if __name__ == "__main__":
    main()
