"""One line per side-by-side figure, read back by bench/run_all.py:

    BENCH {"name": ..., "ours": ..., "peer": ..., "peer_name": ..., "unit": ..., "speedup": ...}

`speedup` is how many times faster this project is than the peer on the same work (above 1: faster).
A benchmark that measured per-round ratios (ours / peer, in the figure's unit, from runs that shared
the machine's state) passes them as `ratios`: the line then carries their median as "ratio" and their
lowest and highest as "ratio_spread", and `speedup` follows the median. A `goal` (text, e.g. "<= 0.17")
and whether it was met are carried along for the summary."""
import json
import statistics
import time


def spread_text(values, fmt=".3g"):
    """'median [lowest, highest]' of a list of figures."""
    return (f"{statistics.median(values):{fmt}} [{min(values):{fmt}}, {max(values):{fmt}}]")


def timed_pair(fa, fb, rounds, number=1):
    """Per-call times of two functions over interleaved rounds (a batch of `number` calls each; the
    order swaps every round, after one warm-up call of each). Returns the two lists of per-round
    times."""
    fa()
    fb()
    times_a, times_b = [], []
    for r in range(rounds):
        for fn, out in (((fa, times_a), (fb, times_b)) if r % 2 == 0 else ((fb, times_b), (fa, times_a))):
            t = time.perf_counter()
            for _ in range(number):
                fn()
            out.append((time.perf_counter() - t) / number)
    return times_a, times_b


def emit(name, ours, peer, peer_name, unit, higher_is_better=True, ratios=None, goal=None, goal_met=None):
    row = {"name": name, "ours": ours, "peer": peer, "peer_name": peer_name, "unit": unit}
    if ratios:
        ratio = statistics.median(ratios)
        row["ratio"] = ratio
        row["ratio_spread"] = [min(ratios), max(ratios)]
    else:
        ratio = ours / peer if ours and peer else 0.0
    row["speedup"] = (ratio if higher_is_better else 1.0 / ratio) if ratio else 0.0
    if goal is not None:
        row["goal"] = goal
        row["goal_met"] = bool(goal_met)
    print("BENCH " + json.dumps(row), flush=True)


def isa_section(path):
    """Markdown lines summarising the gfx1100 instruction mix of the fused GEMM kernels at m_count 1
    (from the gfx1100 check's isa_mix.json): one row per band of the single-band quilt variants
    without routing weights, and the GPTQ variants at m_count 1 and 4."""
    lines = ["", "## gfx1100 instruction mix of the fused GEMM kernels (one activation row)", ""]
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return lines + [f"No {path}: run tools/gfx1100_check.py first."]
    lines += ["Per weight and lane, counted from the compiled gfx1100 code (README: the gfx1100 check); "
              "bounds in G weights/s.", "",
              "| kernel | band | VALU / w (packed/dot) | SALU / w | VALU bound | bandwidth bound | binds | goals missed |",
              "|---|--:|--:|--:|--:|--:|---|---|"]

    def fmt(x):
        return "—" if x is None else f"{x:.2f}"

    for r in data.get("rows", []):
        plain = not r["r_weights"] and not r["weighted_output"]
        single = r["family"] == "quilt" and r["m_count"] == 1 and r["bits"] and r["mask"] == 1 << (r["bits"] - 1)
        gptq = r["family"] == "gptq" and r["m_count"] in (1, 4)
        if not plain or not (single or gptq):
            continue
        pw = r["per_weight"]
        lines.append(f"| `{r['kernel']}` | {r['bits'] or '?'} | {fmt(r['valu'])} ({fmt(pw['valu_pk'])}) | "
                     f"{fmt(pw['salu'])} | {r['valu_bound'] / 1e9 if r['valu_bound'] else 0:.0f} | "
                     f"{r['bandwidth_bound'] / 1e9 if r['bandwidth_bound'] else 0:.0f} | {r['binds'] or '—'} | "
                     f"{', '.join(r['misses']) or '—'} |")
    red = data.get("reduction", [])
    if red:
        lines += ["", "Compare-and-swap reduction, 4096 x 4096, one activation row (estimate): " + "; ".join(
            f"{x['family']} slice {x['slice']}: {x['updates_per_word']} updates per output word, "
            f"{x['l2_seconds'] * 1e6:.1f} µs of L2 requests" for x in red) + "."]
    return lines
