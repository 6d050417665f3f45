"""Quality figures of a converted model, measured teacher-forced on fixed held-out sequences of the
synthetic task: at every position the next-token distribution of the fp16 model (plain torch) is
compared with that of another form of the same model. The same positions serve every row: the
module's runtime with a half and with a 4-bit cache, and reference rows in plain torch (float32
arithmetic, round-to-nearest weights, the 4-bit cache on fp16 weights)."""
import math

import torch

from task import EVAL_SEED, MarkovCopyTask
from convert import GROUP
from tiny_model import TorchModel, projection_names, q4_kv_roundtrip

REFERENCE_ROWS = ("fp32", "rtn4", "rtn5", "q4_cache_fp16")
REFERENCE_TITLES = {
    "fp32": "fp32 arithmetic, same weights",
    "rtn4": "4-bit round-to-nearest (4.5 bpw)",
    "rtn5": "5-bit round-to-nearest (5.5 bpw)",
    "q4_cache_fp16": "4-bit cache, fp16 weights",
}


def eval_sequences(cfg, n=None):
    """The held-out sequences of the report: seeded, a few hundred positions in all."""
    n = n or max(2, math.ceil(480 / cfg.max_seq))
    return MarkovCopyTask(cfg.vocab).sample(n, cfg.max_seq, EVAL_SEED)


def rtn_weights(cfg, weights, bits):
    """Every projection rounded to the nearest of 2^bits symmetric levels, one fp16 scale per column
    and group of GROUP rows (the absolute maximum maps to the largest positive level)."""
    out = dict(weights)
    top = 2 ** (bits - 1) - 1
    for layer in range(cfg.layers):
        for name in projection_names(cfg, layer):
            w = weights[name].float()
            g = w.view(-1, GROUP, w.shape[1])
            scale = (g.abs().amax(1, keepdim=True) / top).half().float().clamp_min(1e-10)
            q = torch.clamp(torch.round(g / scale), -top - 1, top)
            out[name] = (q * scale).view_as(w).half()
    return out


def torch_logits(cfg, weights, sequences, **kw):
    """Teacher-forced logits (sequences, length - 1, vocab) of the plain-torch model."""
    model = TorchModel(cfg, weights, **kw)
    out = []
    for seq in sequences:
        model.reset()
        out.append(model.forward(seq[:-1].tolist()))
    return torch.stack(out)


def module_logits(model, sequences):
    out = []
    for seq in sequences:
        model.reset()
        out.append(model.forward_all(seq[:-1].tolist()))
    return torch.stack(out)


def compare(ref_logits, logits, targets):
    """Figures of logits against the fp16 reference (both (sequences, positions, vocab))."""
    p = torch.log_softmax(ref_logits.double(), -1)
    q = torch.log_softmax(logits.double(), -1)
    kl = (p.exp() * (p - q)).sum(-1)  # (sequences, positions)
    nll_p = -p.gather(-1, targets[..., None]).squeeze(-1)
    nll_q = -q.gather(-1, targets[..., None]).squeeze(-1)
    return {
        "kl": float(kl.mean()),
        "top1": float((ref_logits.argmax(-1) == logits.argmax(-1)).double().mean()),
        "nll_delta": float((nll_q - nll_p).mean()),
        "perplexity": float(nll_q.mean().exp()),
        "max_logit_error": float((logits - ref_logits).abs().max()),
        "kl_per_position": kl.mean(0).tolist(),
    }


def reference_rows(cfg, weights, sequences, ref_logits):
    targets = sequences[:, 1:]
    rows = {
        "fp32": torch_logits(cfg, weights, sequences, dtype=torch.float32),
        "rtn4": torch_logits(cfg, rtn_weights(cfg, weights, 4), sequences),
        "rtn5": torch_logits(cfg, rtn_weights(cfg, weights, 5), sequences),
        "q4_cache_fp16": torch_logits(cfg, weights, sequences, kv_transform=q4_kv_roundtrip),
    }
    return {name: compare(ref_logits, logits, targets) for name, logits in rows.items()}


def plot_kl(path, report):
    """Per-position KL(fp16 || x) of the two cache forms and the reference rows, log scale."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(11, 4.8), dpi=110)
    floor = 1e-9  # a position where the two agree exactly would leave the log scale
    for key, label, style in (("half", "module, half cache", "-"), ("q4", "module, 4-bit cache", "-")):
        if key in report:
            kl = report[key]["kl_per_position"]
            ax.plot(range(1, len(kl) + 1), [max(v, floor) for v in kl], style, lw=1.6,
                    label=f"{label} (mean {report[key]['kl']:.2g})")
    for (name, row), color in zip(report["reference"].items(), ("C2", "C3", "C4", "C9")):
        kl = row["kl_per_position"]
        ax.plot(range(1, len(kl) + 1), [max(v, floor) for v in kl], ":", lw=1.2, color=color,
                label=f"torch: {REFERENCE_TITLES[name]} (mean {row['kl']:.2g})")
    ax.set_yscale("log")
    ax.set_xlabel("position in the sequence (mean over the held-out sequences)")
    ax.set_ylabel("KL(fp16 || x), nats")
    ax.set_title(f"Teacher-forced KL per position at {report.get('bpw_target', '')} bpw target")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
