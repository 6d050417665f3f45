"""Runs every benchmark in bench/ (the Python scripts and the built native benchmarks) and writes
a Markdown table and a PNG plot of the side-by-side figures to bench/results/.

    /usr/bin/python3 bench/run_all.py [--build build] [--quick]

Each benchmark prints its own report; the lines starting with "BENCH " (bench/report.py) are
collected. `--quick` passes --quick to the benchmarks that have a shorter form. The summary ends with
the gfx1100 instruction mix of the fused GEMM kernels from the gfx1100 check (BUILD/gfx1100/isa_mix.json)."""
import argparse
import glob
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import report  # noqa: E402


def run(cmd, env):
    print("== " + " ".join(cmd), flush=True)
    proc = subprocess.run(cmd, env=env, cwd=ROOT, capture_output=True, text=True)
    sys.stdout.write(proc.stdout)
    sys.stderr.write(proc.stderr)
    rows = [json.loads(line[6:]) for line in proc.stdout.splitlines() if line.startswith("BENCH ")]
    if proc.returncode != 0:
        print(f"   (exit status {proc.returncode})")
    return rows, proc.returncode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([ROOT, HERE, env.get("PYTHONPATH", "")])

    rows, failed = [], []
    for script in sorted(glob.glob(os.path.join(HERE, "bench_*.py"))):
        cmd = [sys.executable, script] + (["--quick"] if args.quick and "--quick" in open(script).read() else [])
        got, rc = run(cmd, env)
        rows += [dict(r, bench=os.path.basename(script)) for r in got]
        if rc:
            failed.append(os.path.basename(script))
    for exe in sorted(glob.glob(os.path.join(args.build, "bench_*"))):
        if os.access(exe, os.X_OK) and not exe.endswith((".py", ".o")):
            got, rc = run([exe], env)
            rows += [dict(r, bench=os.path.basename(exe)) for r in got]
            if rc:
                failed.append(os.path.basename(exe))

    out = os.path.join(HERE, "results")
    os.makedirs(out, exist_ok=True)
    lines = ["| benchmark | figure | ours | peer | peer's figure | unit | speed-up | ours / peer, median [spread] "
             "| goal |", "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        ratio = (f"{r['ratio']:.3g} [{r['ratio_spread'][0]:.3g}, {r['ratio_spread'][1]:.3g}]" if "ratio" in r
                 else "")
        goal = f"{r['goal']}: {'met' if r['goal_met'] else 'NOT met'}" if "goal" in r else ""
        lines.append(f"| {r['bench']} | {r['name']} | {r['ours']:.4g} | {r['peer_name']} | {r['peer']:.4g} | "
                     f"{r['unit']} | {r['speedup']:.3g}x | {ratio} | {goal} |")
    if failed:
        lines.append("")
        lines.append("Failed: " + ", ".join(failed))
    lines += report.isa_section(os.path.join(args.build, "gfx1100", "isa_mix.json"))
    with open(os.path.join(out, "summary.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(9, 0.45 * max(len(rows), 2) + 1.2))
        labels = [f"{r['name']}\nvs {r['peer_name']}" for r in rows]
        values = [r["speedup"] for r in rows]
        ax.barh(range(len(rows)), values, color=["#3a7" if v >= 1 else "#c54" for v in values])
        ax.axvline(1.0, color="k", lw=0.8)
        ax.set_yticks(range(len(rows)))
        ax.set_yticklabels(labels, fontsize=7)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.set_xlabel("speed-up over the peer (log scale; right of 1 = faster)")
        fig.tight_layout()
        fig.savefig(os.path.join(out, "ratios.png"), dpi=110)
        print(f"wrote {out}/summary.md and {out}/ratios.png")
    except ImportError:
        print(f"wrote {out}/summary.md (matplotlib missing: no plot)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
