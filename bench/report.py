"""One line per side-by-side figure, read back by bench/run_all.py:

    BENCH {"name": ..., "ours": ..., "peer": ..., "peer_name": ..., "unit": ..., "speedup": ...}

`speedup` is how many times faster this project is than the peer on the same work (above 1: faster)."""
import json


def emit(name, ours, peer, peer_name, unit, higher_is_better=True):
    speedup = (ours / peer if higher_is_better else peer / ours) if ours and peer else 0.0
    print("BENCH " + json.dumps({"name": name, "ours": ours, "peer": peer, "peer_name": peer_name, "unit": unit,
                                 "speedup": speedup}), flush=True)
