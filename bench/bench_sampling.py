"""sample_basic on one row of 128256 logits beside the same chain written in plain torch (one thread).

Two chains: temperature 0.8, top-k 50, top-p 0.9, min-p 0.05; and top-p 0.9 alone (temperature 1),
where torch sorts the whole row. The two sides run interleaved (one batch of calls each per round, the
order swapped from round to round), so that both see the same load of the shared machine. Every figure
is the median per-call time with its spread (lowest and highest round); the ratio ours / torch is the
median of the per-round ratios, printed beside its goal.
Run from the repository root: /usr/bin/python3 bench/bench_sampling.py [--quick]
"""
import os
import sys

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("KORVANE_EXT_DIR", ROOT))
import korvane_ext  # noqa: E402
import report  # noqa: E402  (bench/report.py: the line that bench/run_all.py collects)
import statistics  # noqa: E402

torch.set_num_threads(1)
VOCAB = 128256
META = torch.empty(0, device="meta")


def torch_chain(logits, temperature, top_k, top_p, min_p, random):
    """The same stages in plain torch: softmax with temperature, top-k, top-p, min-p, then the draw."""
    probs = torch.softmax(logits / temperature, dim=-1)
    if top_k > 0:
        probs, ids = torch.topk(probs, top_k)
    else:
        probs, ids = torch.sort(probs, descending=True)
    probs = probs / probs.sum()
    if 0 < top_p < 1:
        cum = torch.cumsum(probs, dim=-1)
        keep = int((cum < top_p).sum()) + 1  # the smallest prefix whose mass reaches top_p
        probs, ids = probs[:keep], ids[:keep]
        probs = probs / probs.sum()
    if 0 < min_p < 1:
        keep = probs >= probs[0] * min_p
        probs, ids = probs[keep], ids[keep]
        probs = probs / probs.sum()
    pos = int(torch.searchsorted(torch.cumsum(probs, dim=-1), torch.tensor(random)))
    pos = min(pos, probs.numel() - 1)
    return int(ids[pos]), float(probs[pos])


def ours(logits, filt, out_t, out_p, temperature, top_k, top_p, min_p, random):
    korvane_ext.sample_basic(logits, temperature, top_k, top_p, 0.0, min_p, 0.0, 0.0, random, out_t, out_p, META,
                             META, filt, False, [], 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0)
    return int(out_t[0, 0]), float(out_p[0, 0])


QUICK = "--quick" in sys.argv


def timed_pair(fa, fb, rounds=9 if QUICK else 31, number=20):
    return report.timed_pair(fa, fb, rounds, number)


def main():
    gen = torch.Generator().manual_seed(0)
    # Logits shaped like a language model's: a broad body with a short head of likely tokens.
    logits = (torch.randn(1, VOCAB, generator=gen) * 2.0)
    logits[0, torch.randint(0, VOCAB, (40,), generator=gen)] += torch.linspace(8.0, 14.0, 40)
    filt = torch.ones(1, VOCAB, dtype=torch.bool)
    out_t = torch.zeros(1, 1, dtype=torch.long)
    out_p = torch.zeros(1, 1, dtype=torch.float)
    cases = [
        ("temp 0.8, top-k 50, top-p 0.9, min-p 0.05", (0.8, 50, 0.9, 0.05), 0.17),
        ("top-p 0.9 alone", (1.0, 0, 0.9, 0.0), 0.025),
    ]
    print(f"sample_basic, one row of {VOCAB} logits, torch on {torch.get_num_threads()} thread; "
          "the machine is shared: medians [lowest, highest] over interleaved rounds")
    for name, (temperature, top_k, top_p, min_p), goal in cases:
        r = 0.37
        mine, peer = timed_pair(lambda: ours(logits, filt, out_t, out_p, temperature, top_k, top_p, min_p, r),
                                lambda: torch_chain(logits[0], temperature, top_k, top_p, min_p, r))
        a = ours(logits, filt, out_t, out_p, temperature, top_k, top_p, min_p, r)
        b = torch_chain(logits[0], temperature, top_k, top_p, min_p, r)
        ratios = [x / y for x, y in zip(mine, peer)]
        met = statistics.median(ratios) <= goal
        print(f"  {name:44s} korvane_ext {report.spread_text([t * 1e6 for t in mine], '.1f')} us   "
              f"torch {report.spread_text([t * 1e6 for t in peer], '.1f')} us")
        print(f"  {'':44s} ratio {report.spread_text(ratios, '.3f')}   goal <= {goal}: {'met' if met else 'NOT met'}"
              f"   tokens {a[0]} / {b[0]}")
        report.emit(f"sample_basic, {name}", statistics.median(mine) * 1e6, statistics.median(peer) * 1e6,
                    "plain torch chain", "us per call", higher_is_better=False, ratios=ratios, goal=f"<= {goal}",
                    goal_met=met)


if __name__ == "__main__":
    main()
