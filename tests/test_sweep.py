"""Bad-input sweep over every registered export (the cases are built in sweep_cases.py): each
mutated call must raise a clear RuntimeError, change no tensor and no object, and never take the
interpreter down. The cases run in a child process; when a case kills it, the case is recorded as
a crash and a new child goes on after it."""
import json
import os
import subprocess
import sys
import time

import pytest

import sweep_cases as S

HERE = os.path.dirname(os.path.abspath(__file__))
CASE_TIMEOUT = float(os.environ.get("KORVANE_SWEEP_CASE_TIMEOUT", "120"))


def report(err_path):
    """The sanitizer's report (from its first line) or the end of the child's standard error."""
    text = open(err_path, errors="replace").read()
    for mark in ("ERROR: AddressSanitizer", "runtime error:", "Fatal Python error"):
        at = text.find(mark)
        if at >= 0:
            return text[max(0, text.rfind("\n", 0, at)):][:2500]
    return text[-2500:]


def run_sweep(tmp_dir):
    total = len(S.cases())
    results, crashes = {}, {}
    start = 0
    while start < total:
        path = os.path.join(tmp_dir, f"sweep-{start}.jsonl")
        err_path = path + ".stderr"
        with open(err_path, "wb") as err:
            env = dict(os.environ, KORVANE_SWEEP_TMP=tmp_dir)  # the child's files, also after a crash
            child = subprocess.Popen([sys.executable, os.path.join(HERE, "sweep_cases.py"), path, str(start)],
                                     stdout=subprocess.DEVNULL, stderr=err, env=env)
            last_progress, seen = time.monotonic(), 0
            while child.poll() is None:
                time.sleep(0.2)
                n = os.path.getsize(path) if os.path.exists(path) else 0
                if n != seen:
                    seen, last_progress = n, time.monotonic()
                elif time.monotonic() - last_progress > CASE_TIMEOUT:
                    child.kill()
                    child.wait()
        begun, done = None, False
        if os.path.exists(path):
            for line in open(path):
                rec = json.loads(line)
                if "begin" in rec:
                    begun = rec
                elif "end" in rec:
                    results[rec["id"]] = rec
                    begun = None
                elif rec.get("done"):
                    done = True
        if done:
            break
        if begun is None:  # died before starting a case (import failure): report it once
            tail = open(err_path, errors="replace").read()[-3000:]
            raise AssertionError(f"sweep child failed with code {child.returncode} outside a case:\n{tail}")
        crashes[begun["id"]] = f"child ended with code {child.returncode}:\n{report(err_path)}"
        start = begun["begin"] + 1
    return total, results, crashes


@pytest.fixture(scope="module")
def sweep(tmp_path_factory):
    return run_sweep(str(tmp_path_factory.mktemp("sweep")))


ENTRIES = S.entries()

# Faults the sweep finds in areas whose files are still being worked on by their owners: reported
# to them and expected to fail here until they are mended (strict: a mended fault fails this list).
KNOWN_FAULTS = {}
CHANCE = {k for k in KNOWN_FAULTS if "freed before its block" in k}


@pytest.mark.parametrize("entry", [e.name for e in ENTRIES] and sorted({e.name for e in ENTRIES}))
def test_export(sweep, entry):
    total, results, crashes = sweep
    mine = [cid for cid, e, *_ in S.cases() if e.name == entry]
    valid = results.get(f"{entry}: valid call", {})
    if valid.get("status") == "not built":
        pytest.skip(valid["msg"])
    faults, known = [], []
    for cid in mine:
        if cid in crashes:
            (known if cid in KNOWN_FAULTS else faults).append(f"{cid}: CRASH {crashes[cid]}")
            continue
        rec = results.get(cid)
        if rec is None:
            faults.append(f"{cid}: no result")
        elif rec["status"] == "valid call failed":
            faults.append(f"{cid}: the valid call failed: {rec['msg']}")
        elif rec["problems"]:
            (known if cid in KNOWN_FAULTS else faults).append(
                f"{cid}: {'; '.join(rec['problems'])} [{rec.get('msg', '')}]")
        elif cid in KNOWN_FAULTS and cid not in CHANCE:
            faults.append(f"{cid}: listed as a known fault but passes now: remove it from KNOWN_FAULTS")
    assert not faults, "\n".join(faults)
    if known:
        pytest.xfail("known faults, reported to their owners:\n" + "\n".join(known))


def test_covers_every_export_and_reports_its_count(ext, sweep, capsys):
    total, results, crashes = sweep
    registered = [n for n in ext.__dict__ if callable(getattr(ext, n)) and not n.startswith("_")]
    covered = {e.export for e in ENTRIES}
    assert set(registered) == covered and len(registered) == 51
    assert set(S.export_params()) == covered
    ran = sum(1 for r in results.values() if r["status"] not in ("not built",)) + len(crashes)
    not_built = sorted({r["id"].split(":")[0] for r in results.values() if r["status"] == "not built"})
    with capsys.disabled():
        unknown = [c for c in crashes if c not in KNOWN_FAULTS]
        print(f"\nsweep: {total} cases over {len(covered)} exports, {ran} run, {len(unknown)} crashes"
              f" ({len(crashes) - len(unknown)} more in known faults)"
              + (f"; not built yet: {', '.join(not_built)}" if not_built else ""))
    assert len(results) + len(crashes) == total
