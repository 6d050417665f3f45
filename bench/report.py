"""One line per side-by-side figure, read back by bench/run_all.py:

    BENCH {"name": ..., "ours": ..., "peer": ..., "peer_name": ..., "unit": ..., "speedup": ...}

`speedup` is how many times faster this project is than the peer on the same work (above 1: faster).
A benchmark that measured per-round ratios (ours / peer, in the figure's unit, from runs that shared
the machine's state) passes them as `ratios`: the line then carries their median as "ratio" and their
lowest and highest as "ratio_spread", and `speedup` follows the median. A `goal` (text, e.g. "<= 0.17")
and whether it was met are carried along for the summary."""
import json
import statistics


def spread_text(values, fmt=".3g"):
    """'median [lowest, highest]' of a list of figures."""
    return (f"{statistics.median(values):{fmt}} [{min(values):{fmt}}, {max(values):{fmt}}]")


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
