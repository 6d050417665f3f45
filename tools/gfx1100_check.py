#!/usr/bin/env python3
"""gfx1100 compile check of the GPU sources.

Compiles every GPU source (hip/*.cpp) device-only for gfx1100 with hipcc and reads the compiler's
kernel-resource-usage remarks into a table (LDS, VGPRs, SGPRs, spills, scratch, occupancy) written
to BUILD/resources.md. Fails (exit 1) when a source does not compile, when a kernel's static LDS
exceeds 64 KiB, or when it differs from the expected size in tools/gfx1100_check_lds.tsv.

It then disassembles the fused GEMM variants and reports the instruction mix of their hot loops
per weight (tools/gfx1100_isa.py) in the same table and in BUILD/isa_mix.json: a report, never a
failure of the check. --no-isa skips it.

Debian's hipcc lacks the gfx1100 ISA-version bitcode of its device library, so the check makes it
from the packaged gfx1030 one (disassemble, change the version constant 10300 to 11000,
reassemble) in BUILD/devlib, beside links to the other packaged bitcode files. Debian ships no
hipBLAS headers either: tools/gfx1100_include holds declarations of the few hipBLAS names the
sources use (device-only compilation never needs their definitions).
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gfx1100_isa  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
LDS_LIMIT = 65536
COMPILE_TRIES = 3
CRASH = "PLEASE submit a bug report"  # the banner LLVM prints when it crashes
BASE = ROOT  # sources are named relative to this folder in the report
ISA_FROM, ISA_TO = 10300, 11000
DEVLIB_DIRS = ["/usr/lib/x86_64-linux-gnu/amdgcn/bitcode", "/usr/lib/amdgcn/bitcode",
               "/opt/rocm/amdgcn/bitcode"]
FIELDS = {  # remark label -> key
    "SGPRs": "sgprs", "VGPRs": "vgprs", "AGPRs": "agprs", "ScratchSize [bytes/lane]": "scratch",
    "Occupancy [waves/SIMD]": "occupancy", "SGPRs Spill": "sgpr_spill", "VGPRs Spill": "vgpr_spill",
    "LDS Size [bytes/block]": "lds",
}
REMARK = re.compile(r"^(?P<file>[^:\n]+):\d+:\d+: remark: +(?P<label>[^:]+(?:\[[^\]]*\])?): (?P<value>\S+) "
                    r"\[-Rpass-analysis=kernel-resource-usage\]$")


def fail(msg):
    print("gfx1100 check: " + msg, file=sys.stderr)
    sys.exit(1)


def tool(env, default):
    path = shutil.which(os.environ.get(env, default))
    if not path:
        fail(f"{default} not found (install it with tools/setup.sh, or set {env})")
    return path


def make_devlib(build, llvm_dis, llvm_as):
    """Links the packaged device bitcode into BUILD/devlib and adds the gfx1100 ISA-version file."""
    src = os.environ.get("KORVANE_DEVICE_LIB_DIR")
    candidates = [src] if src else DEVLIB_DIRS
    src = next((d for d in candidates if os.path.isfile(os.path.join(d, "oclc_isa_version_1030.bc"))), None)
    if not src:
        fail("no device library with oclc_isa_version_1030.bc in " + ", ".join(candidates) +
             " (Debian package rocm-device-libs)")
    out = os.path.join(build, "devlib")
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(src):
        if name.endswith(".bc") and name != "oclc_isa_version_1100.bc":
            link = os.path.join(out, name)
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(os.path.join(src, name), link)
    text = subprocess.run([llvm_dis, os.path.join(src, "oclc_isa_version_1030.bc"), "-o", "-"],
                          check=True, capture_output=True, text=True).stdout
    pattern = re.compile(r"(@__oclc_ISA_version = .*constant i32 )%d\b" % ISA_FROM)
    text, count = pattern.subn(r"\g<1>%d" % ISA_TO, text)
    if count != 1:
        fail(f"expected one ISA version constant {ISA_FROM} in oclc_isa_version_1030.bc, found {count}")
    ll = os.path.join(out, "oclc_isa_version_1100.ll")
    with open(ll, "w") as f:
        f.write(text)
    subprocess.run([llvm_as, ll, "-o", os.path.join(out, "oclc_isa_version_1100.bc")], check=True)
    return out


def compile_one(hipcc, src, build, devlib, root):
    name = os.path.splitext(os.path.basename(src))[0]
    cmd = [hipcc, "--offload-arch=gfx1100", "--cuda-device-only", "-c", "-O3", "-std=c++17",
           "-D__HIP_PLATFORM_AMD__=1", "-DUSE_ROCM=1", "-I" + BASE, "-I" + root, "-I" + os.path.join(TOOLS, "gfx1100_include"),
           "--rocm-device-lib-path=" + devlib, "-Rpass-analysis=kernel-resource-usage", "-fno-crash-diagnostics",
           src, "-o", os.path.join(build, "obj", name + ".o")]
    t0 = time.monotonic()
    crashes = 0
    with open(os.path.join(build, "log", name + ".log"), "w") as log:
        log.write(" ".join(cmd) + "\n")
        while True:
            proc = subprocess.run(cmd, capture_output=True, text=True)
            log.write(proc.stdout + proc.stderr)
            # Debian's LLVM 15 now and then corrupts its own heap in the gfx11 back end and aborts
            # (about one compile in twenty to forty of the same source); a compiler crash is
            # retried, a diagnosed error is not.
            if proc.returncode == 0 or CRASH not in proc.stderr or crashes + 1 >= COMPILE_TRIES:
                break
            crashes += 1
            log.write(f"== compiler crashed; attempt {crashes + 1} of {COMPILE_TRIES}\n")
    return src, proc.returncode, proc.stderr, time.monotonic() - t0, crashes


def parse_remarks(stderr):
    """Returns [(mangled name, {key: int})] in the order the compiler reported them."""
    kernels = []
    for line in stderr.splitlines():
        m = REMARK.match(line)
        if not m:
            continue
        label, value = m.group("label").strip(), m.group("value")
        if label == "Function Name":
            kernels.append((value, {}))
        elif label in FIELDS and kernels:
            kernels[-1][1][FIELDS[label]] = int(value)
    return kernels


def demangle(names, cxxfilt):
    if not names:
        return {}
    out = subprocess.run([cxxfilt], input="\n".join(names) + "\n", check=True, capture_output=True,
                         text=True).stdout.splitlines()
    if len(out) != len(names):
        fail("llvm-cxxfilt returned a different number of names")
    return dict(zip(names, out))


def short_name(demangled):
    """'void f<1, 2>(int, half*)' -> 'f<1, 2>': drops the return type and the parameter list."""
    s = demangled.strip()
    if s.endswith(")"):
        depth = 0
        for i in range(len(s) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(s[i], 0)
            if depth == 0:
                s = s[:i]
                break
    if s.startswith("void "):
        s = s[len("void "):]
    return s.strip()


def load_expected(path):
    entries = []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            parts = line.split("\t")
            if len(parts) != 2 or not parts[1].strip().isdigit():
                fail(f"{path}:{n}: expected 'pattern<TAB>bytes'")
            entries.append((parts[0].strip(), re.compile(r"(?:.*::)?(?:%s)" % parts[0].strip()), int(parts[1])))
    return entries


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sources", default=os.path.join(ROOT, "hip"), help="folder of the GPU sources (*.cpp)")
    ap.add_argument("--build", default=os.path.join(ROOT, os.environ.get("KORVANE_BUILD_DIR", "build"), "gfx1100"),
                    help="build folder of the check")
    ap.add_argument("--expected", default=os.path.join(TOOLS, "gfx1100_check_lds.tsv"))
    ap.add_argument("--no-isa", action="store_true", help="skip the instruction-mix report of the fused GEMM kernels")
    ap.add_argument("-j", "--jobs", type=int, default=int(os.environ.get("KORVANE_JOBS", len(os.sched_getaffinity(0)))))
    args = ap.parse_args()
    global BASE
    BASE = os.path.dirname(os.path.abspath(args.sources))

    t_start = time.monotonic()
    hipcc = tool("HIPCC", "hipcc")
    llvm_dis, llvm_as = tool("LLVM_DIS", "llvm-dis-15"), tool("LLVM_AS", "llvm-as-15")
    cxxfilt = tool("LLVM_CXXFILT", "llvm-cxxfilt-15")
    objdump = None if args.no_isa else tool("LLVM_OBJDUMP", "llvm-objdump-15")
    expected = load_expected(args.expected)
    build = os.path.abspath(args.build)
    for sub in ("obj", "log"):
        os.makedirs(os.path.join(build, sub), exist_ok=True)
    devlib = make_devlib(build, llvm_dis, llvm_as)

    sources = sorted(os.path.join(args.sources, f) for f in os.listdir(args.sources) if f.endswith(".cpp"))
    if not sources:
        fail("no GPU sources in " + args.sources)
    # Largest files first, so that a long unit does not start last.
    order = sorted(sources, key=lambda s: -os.path.getsize(s))
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for src, rc, stderr, seconds, crashes in pool.map(lambda s: compile_one(hipcc, s, build, devlib, ROOT), order):
            results[src] = (rc, stderr, seconds, crashes)

    errors = []
    rows = []  # (short name, source, info)
    warnings = 0
    for src in sources:
        rc, stderr, seconds, crashes = results[src]
        rel = os.path.relpath(src, BASE)
        if crashes:
            print(f"gfx1100 check: the compiler crashed {crashes} time(s) on {rel}; retried")
        warnings += len(re.findall(r": warning: ", stderr))
        if rc != 0:
            lines = [l for l in stderr.splitlines() if "remark:" not in l]
            # the errors first: warnings can fill the excerpt
            err_at = [i for i, l in enumerate(lines) if "error" in l or CRASH in l or "Running pass" in l]
            if err_at:
                lines = lines[max(0, err_at[0] - 1):]
            errors.append(f"{rel} does not compile for gfx1100:\n    " + "\n    ".join(lines[:40]))
            continue
        for mangled, info in parse_remarks(stderr):
            rows.append([mangled, rel, info])
    names = demangle(sorted({r[0] for r in rows}), cxxfilt)
    for r in rows:
        r[0] = short_name(names[r[0]])
    rows.sort(key=lambda r: (r[1], r[0]))

    seen_patterns = set()
    table = []
    for name, rel, info in rows:
        lds = info.get("lds")
        matches = [(p, b) for p, rx, b in expected if rx.fullmatch(name)]
        want = None
        status = "ok"
        if len(matches) > 1:
            errors.append(f"{name} ({rel}) matches several expected-LDS entries: " + ", ".join(p for p, _ in matches))
            status = "FAIL"
        elif matches:
            seen_patterns.add(matches[0][0])
            want = matches[0][1]
        if lds is None:
            errors.append(f"{name} ({rel}): no LDS size reported")
            status = "FAIL"
        elif lds > LDS_LIMIT:
            errors.append(f"{name} ({rel}): LDS {lds} bytes exceeds {LDS_LIMIT}")
            status = "FAIL"
        elif want is not None and lds != want:
            errors.append(f"{name} ({rel}): LDS {lds} bytes, expected {want}")
            status = "FAIL"
        elif want is None and status == "ok":
            status = "ok (no fixed size)"
        table.append((name, rel, info, want, status))

    isa_rows, isa_lines = [], []
    if objdump:
        # Only objects that hold fused GEMM variants are disassembled.
        fused = sorted({os.path.join(args.sources, os.path.basename(r[1])) for r in table
                        if gfx1100_isa.variant_of(r[0])})
        objs = [os.path.join(build, "obj", os.path.splitext(os.path.basename(s))[0] + ".o") for s in fused]
        isa_rows = gfx1100_isa.analyse_objects(objs, cxxfilt, objdump, os.path.join(build, "isa"), jobs=args.jobs)
        isa_lines = gfx1100_isa.report_lines(isa_rows)
        with open(os.path.join(build, "isa_mix.json"), "w") as f:
            json.dump({"tree": BASE, "rows": gfx1100_isa.rows_json(isa_rows),
                       "reduction": gfx1100_isa.reduction_json()}, f, indent=1)
    write_report(build, table, expected, seen_patterns, errors, results, warnings, time.monotonic() - t_start,
                 isa_lines)
    kernels = len(table)
    print(f"gfx1100 check: {len(sources)} sources, {kernels} kernels, {warnings} warnings, "
          f"{time.monotonic() - t_start:.1f} s ({args.jobs} jobs); table in {os.path.join(build, 'resources.md')}")
    if objdump:
        missed = [r for r in isa_rows if gfx1100_isa.goal_misses(r)]
        print(f"  instruction mix: {len(isa_rows)} band rows of {len({r.kernel for r in isa_rows})} fused GEMM variants, "
              f"{len(missed)} missing a per-weight goal (a report, not a failure)")
    for name in ("h_gemm_tall_kernel", "h_gemm_wide_kernel"):
        for n, rel, info, want, status in table:
            if n == name:
                print(f"  {n}: LDS {info.get('lds')} bytes, {info.get('vgprs')} VGPRs, occupancy {info.get('occupancy')}")
    if errors:
        for e in errors:
            print("gfx1100 check FAILED: " + e, file=sys.stderr)
        sys.exit(1)


def write_report(build, table, expected, seen_patterns, errors, results, warnings, seconds, isa_lines=()):
    def v(info, key):
        x = info.get(key)
        return "" if x is None else str(x)

    lines = ["# gfx1100 kernel resources", "",
             f"Device-only compilation of {len(results)} GPU sources for gfx1100; {len(table)} kernels; "
             f"{warnings} compiler warnings (see log/); {seconds:.1f} s.", ""]
    if errors:
        lines += ["## Failures", ""] + ["- " + e.replace("\n", " ") for e in errors] + [""]
    lines += ["## Kernels", "",
              "| kernel | source | LDS bytes | expected LDS | VGPRs | SGPRs | VGPR spill | SGPR spill | scratch B/lane | occupancy waves/SIMD | status |",
              "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|---|"]
    for name, rel, info, want, status in table:
        lines.append(f"| `{name}` | {rel} | {v(info, 'lds')} | {'—' if want is None else want} | {v(info, 'vgprs')} | "
                     f"{v(info, 'sgprs')} | {v(info, 'vgpr_spill')} | {v(info, 'sgpr_spill')} | {v(info, 'scratch')} | "
                     f"{v(info, 'occupancy')} | {status} |")
    absent = [(p, b) for p, _, b in expected if p not in seen_patterns]
    if absent:
        lines += ["", "## Expected kernels not present in the sources", "", "| pattern | LDS bytes |", "|---|--:|"]
        lines += ["| `%s` | %d |" % (p.replace("|", "\\|"), b) for p, b in absent]
    if isa_lines:
        lines += [""] + list(isa_lines)
    lines += ["", "## Compile times", "", "| source | seconds | result |", "|---|--:|---|"]
    for src in sorted(results):
        rc, _, s, crashes = results[src]
        result = "ok" if rc == 0 else "error"
        if crashes:
            result += f" (compiler crashed {crashes}x, retried)"
        lines.append(f"| {os.path.relpath(src, BASE)} | {s:.1f} | {result} |")
    with open(os.path.join(build, "resources.md"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
