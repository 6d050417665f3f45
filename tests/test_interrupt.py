"""Long native loops answer Ctrl-C: a child process starts a call that would run for minutes or
hours, gets SIGINT while inside it, and must see KeyboardInterrupt from the call itself, then go on
making calls."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = textwrap.dedent(
    """
    import os, signal, sys, time
    # A job started in the background (as CI may start the suite) inherits SIGINT ignored, and
    # Python then installs no KeyboardInterrupt handler: give the child the terminal's default.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path.insert(0, os.environ.get("KORVANE_EXT_DIR", {root!r}))
    import torch
    import korvane_ext as ext
    M = torch.empty(0, device="meta")
    {setup}
    print("calling", flush=True)
    t0 = time.monotonic()
    try:
        {call}
    except KeyboardInterrupt:
        print("interrupted after %.2f s" % (time.monotonic() - t0), flush=True)
        print({check}, flush=True)
        # The module is still usable.
        ext.sim_anneal([[(1, 0.5), (2, 0.25)]], 2, 1.0, 0.5, 0.1, 10, 1.0)
        print("alive", flush=True)
        sys.exit(0)
    print("returned", flush=True)
    sys.exit(1)
    """
)

# (name, setup, call, check): each call runs far beyond the test's patience when it is not
# interrupted; `check`, evaluated after the interrupt, must be True (the work stopped early).
CASES = [
    # About 69 million cooling steps of 2**31 - 1 moves each.
    ("sim_anneal", "", "ext.sim_anneal([[(1, .5), (2, .4)]] * 3, 100, 1.0, 0.999999, 1e-30, 2**31 - 1, 1.0)",
     "True"),
    # Error-feedback quantization of 4096 rows: each row's error reaches every row below it.
    ("quantize_range",
     "n, k = 4096, 512\n"
     "w, q, e, s, hi = torch.randn(n, k), torch.zeros(n, k), torch.zeros(n, k), torch.ones(k), torch.eye(n)",
     "ext.quantize_range(q, s, M, 8.0, 15.0, hi, w, e, 0, n)",
     # rows quantized before the interrupt, none after it
     "0 < int(q.ne(0).any(1).sum()) < n and not q[-1].ne(0).any()"),
]


@pytest.mark.parametrize("name,setup,call,check", CASES, ids=[c[0] for c in CASES])
def test_ctrl_c_interrupts_long_call(name, setup, call, check):
    src = CHILD.format(root=ROOT, setup=setup, call=call, check=check)
    child = subprocess.Popen([sys.executable, "-c", src], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "calling"
        time.sleep(1.0)  # well inside the call
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, (out, err)
    lines = out.split("\n")
    assert lines[0].startswith("interrupted after"), out
    # The interrupt came inside the call, not before it.
    assert float(lines[0].split()[2]) >= 0.9, out
    assert lines[1:3] == ["True", "alive"], out
