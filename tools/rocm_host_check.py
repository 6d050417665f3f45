#!/usr/bin/env python3
"""Host-side check of the rocm build: configure, compile and link it against Debian's HIP.

1. Configures the rocm CMake build (KORVANE_BACKEND=rocm) into BUILD/cmake with clang as CMake's
   HIP compiler, Debian's HIP runtime package and a stand-in hipBLAS package (tools/rocm_standin).
2. Compiles every source with the command CMake made for it plus -Werror: hip/*.cpp host and
   device for gfx1100, cpp/*.cpp and ext_*.cpp with the C++ compiler CMake chose (g++) and again
   with clang, which the rocm build can use as well. The device code of a hip/*.cpp is the code
   object the gfx1100 check made from the same source when that is up to date and compiled without
   warnings (its bundle is embedded with the host compile); otherwise the full compile runs here.
3. Checks that the AVX2 sampling routines are AVX2 code without fused multiply-add (they must give
   the baseline build's results) with either compiler, and that the unit exports no AVX2 copy of
   an inline function that another unit could end up calling.
4. Links the core (kernels and host code) and the whole module, once per compiler, into shared
   objects with -Wl,--no-undefined against libamdhip64, a hipBLAS stub, torch and libpython.
5. Compares the objects' undefined symbols with an allow-list: HIP runtime, hipBLAS (C names),
   torch, Python and the C/C++ runtime, each from the library that is meant to provide it.

Fails (exit 1) on any error, warning, non-AVX2 routine or unexpected symbol. Nothing is run on a
GPU: there is none here, so compiling and linking are what can be verified.
"""

import argparse
import concurrent.futures
import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
STANDIN = os.path.join(TOOLS, "rocm_standin")
INCLUDE = os.path.join(TOOLS, "gfx1100_include")
sys.path.insert(0, TOOLS)
import gfx1100_check  # noqa: E402  (the gfx1100 device-library preparation)

HIP_LANG_DIRS = ["/usr/lib/x86_64-linux-gnu/cmake/hip-lang", "/usr/lib/cmake/hip-lang", "/opt/rocm/lib/cmake/hip-lang"]
RUNTIME_LIBS = ["libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1"]
# What each library may provide, by symbol name (demangled for torch).
CATEGORIES = {
    "HIP runtime": re.compile(r"_?_?hip[A-Za-z_]\w*$"),
    "hipBLAS": re.compile(r"hipblas[A-Z]\w*$"),
    "torch": re.compile(r"((vtable|typeinfo|typeinfo name|VTT|guard variable) for |(virtual|non-virtual) thunk to )?"
                        r"([^ (]+ )?(c10|at|torch|caffe2|pybind11::detail::type_caster<at)::|THP\w+$"),
    "Python": re.compile(r"_?Py\w+$"),
    "C/C++ runtime": re.compile(r""),
}
# CMake 3.25 hands the HIP architectures to the HIP link as well, where clang has no use for them.
CMAKE_LINK_NOTE = re.compile(r"argument unused during compilation: '--offload-arch=")
LINKER_DEFINED = {"__dso_handle", "_GLOBAL_OFFSET_TABLE_", "__gmon_start__", "_ITM_registerTMCloneTable",
                  "_ITM_deregisterTMCloneTable"}
errors = []


def fail(msg):
    print("rocm host check: " + msg, file=sys.stderr)
    sys.exit(1)


def error(msg):
    errors.append(msg)


def tool(env, *names):
    for name in ([os.environ[env]] if os.environ.get(env) else []) + list(names):
        path = shutil.which(name)
        if path:
            return path
    fail(f"none of {', '.join(names)} found (install it with tools/setup.sh, or set {env})")


def run(cmd, cwd=None, env=None):
    return subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True)


def excerpt(text, n=25):
    lines = [l for l in text.splitlines() if l.strip()]
    at = [i for i, l in enumerate(lines) if "error" in l or "warning" in l or "undefined" in l]
    if at:
        lines = lines[max(0, at[0] - 1):]
    return "\n    ".join(lines[:n])


def prepare_root(build):
    """A ROCm root as CMake's HIP language wants it (ROOT/lib/cmake/hip-lang) over Debian's layout."""
    src = next((d for d in HIP_LANG_DIRS if os.path.isfile(os.path.join(d, "hip-lang-config.cmake"))), None)
    if not src:
        fail("no hip-lang CMake package in " + ", ".join(HIP_LANG_DIRS) + " (Debian package libamdhip64-dev)")
    root = os.path.join(build, "rocm-root")
    os.makedirs(os.path.join(root, "lib", "cmake"), exist_ok=True)
    link = os.path.join(root, "lib", "cmake", "hip-lang")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(src, link)
    return root, os.path.dirname(src)


def configure(args, build, root, cmake_dir, clang, devlib, stub, cxx, name):
    """Configures the rocm build with `cxx` as its C++ compiler into BUILD/name; returns its compile commands."""
    out = os.path.join(build, name)
    shutil.rmtree(out, ignore_errors=True)  # a fresh configure: compiler detection is what is checked
    env = dict(os.environ)
    env["CMAKE_PREFIX_PATH"] = os.pathsep.join(p for p in (cmake_dir, env.get("CMAKE_PREFIX_PATH")) if p)
    cmd = ["cmake", "-S", ROOT, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DKORVANE_BACKEND=rocm",
           "-DKORVANE_GPU_ARCH=gfx1100", "-DKORVANE_NATIVE_TESTS=OFF", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
           "-DPYTHON_EXECUTABLE=" + args.python, "-DCMAKE_HIP_COMPILER=" + clang, "-DCMAKE_CXX_COMPILER=" + cxx,
           "-DCMAKE_HIP_COMPILER_ROCM_ROOT=" + root,
           f"-DCMAKE_HIP_FLAGS=--rocm-path=/usr --rocm-device-lib-path={devlib}",
           "-Dhipblas_DIR=" + STANDIN, "-DKORVANE_HIPBLAS_STUB=" + stub,
           "-DKORVANE_OUTPUT_DIR=" + os.path.join(build, "module")]
    proc = run(cmd, env=env)
    if proc.returncode != 0:
        fail(f"the rocm CMake build does not configure (C++ compiler {os.path.basename(cxx)}):\n    " +
             excerpt(proc.stdout + proc.stderr, 30))
    # The architectures must be the project's from the start: when CMake has to choose them itself it
    # asks the machine's GPUs (rocm_agent_enumerator) and then falls back on the compiler's default
    # target, and where neither answers (no GPU and no default) configure fails.
    with open(os.path.join(out, "CMakeCache.txt")) as f:
        chosen = re.findall(r"^CMAKE_HIP_ARCHITECTURES:\w+=(.*)$", f.read(), re.M)
    if chosen:
        error(f"CMake chose the HIP architectures itself ({chosen[0]}) before the project set "
              f"KORVANE_GPU_ARCH: without a GPU on the machine that choice is a guess or a failed configure")
    with open(os.path.join(out, "compile_commands.json")) as f:
        entries = json.load(f)
    archs = {a for e in entries for a in re.findall(r"--offload-arch=(\S+)", e["command"])}
    if archs != {"gfx1100"}:
        error(f"the HIP units compile for {sorted(archs) or 'no architecture'}, not gfx1100")
    return out, entries


def build_stub(build, cc):
    out = os.path.join(build, "stub")
    os.makedirs(out, exist_ok=True)
    lib = os.path.join(out, "libhipblas.so")
    proc = run([cc, "-shared", "-fPIC", "-O1", "-Wall", "-Wextra", "-Werror", "-D__HIP_PLATFORM_AMD__=1",
                "-I" + INCLUDE, os.path.join(STANDIN, "hipblas_stub.c"), "-Wl,-soname,libhipblas.so", "-o", lib])
    if proc.returncode != 0:
        fail("the hipBLAS stub does not compile:\n    " + excerpt(proc.stderr))
    return lib


def newest_input(paths):
    return max(os.path.getmtime(f) for p in paths for f in glob.glob(p, recursive=True) if os.path.isfile(f))


def device_bundle(src, device_dir, inputs_mtime):
    """The gfx1100 check's code object of `src`, if it is newer than every input and its compile warned of nothing."""
    name = os.path.splitext(os.path.basename(src))[0]
    obj = os.path.join(device_dir, "obj", name + ".o")
    log = os.path.join(device_dir, "log", name + ".log")
    if not (os.path.isfile(obj) and os.path.isfile(log)) or os.path.getmtime(obj) < inputs_mtime:
        return None
    with open(obj, "rb") as f:
        if not f.read(24).startswith(b"__CLANG_OFFLOAD_BUNDLE__"):
            return None
    with open(log, errors="replace") as f:
        if re.search(r": (warning|error): ", f.read()):
            return None
    return obj


def output_of(argv):
    return argv[argv.index("-o") + 1]


def compile_jobs(configurations, device_dir):
    """(label, argv, cwd, output, kind, variant) for every compile: the HIP units of the first
    configuration, the C++ units of every configuration."""
    inputs = newest_input([os.path.join(ROOT, "hip", "**"), os.path.join(INCLUDE, "**"), "/usr/include/hip/**"])
    jobs = []
    for variant, entries in configurations:
        for e in entries:
            src = os.path.realpath(e["file"])
            rel = os.path.relpath(src, ROOT)
            argv = shlex.split(e["command"]) + ["-Werror"]
            kind = "hip" if rel.startswith("hip" + os.sep) else "ext" if rel.startswith("ext_") else "cpp"
            if kind == "hip":
                if variant != configurations[0][0]:
                    continue  # one HIP compiler whatever the C++ compiler
                bundle = device_bundle(src, device_dir, inputs)
                label = rel + " (host and device, gfx1100)"
                if bundle:
                    argv += ["--cuda-host-only", "-Xclang", "-fcuda-include-gpubinary", "-Xclang", bundle]
                    label = rel + " (host; device code object of the gfx1100 check)"
            else:
                label = f"{rel} ({os.path.basename(argv[0])})"
            jobs.append((label, argv, e["directory"], output_of(argv), kind, variant))
    return jobs


def run_compile(job):
    label, argv, cwd, out, kind, variant = job
    t0 = time.monotonic()
    proc = run(argv, cwd=cwd)
    return job, proc.returncode, proc.stdout + proc.stderr, time.monotonic() - t0


# ---- AVX2 code of the sampling routines ---------------------------------------------------------
VEX = re.compile(r"^v\w+$")
FMA = re.compile(r"^vf(n)?m(add|sub)")
SSE_REG = re.compile(r"%[xy]mm\d+")


def functions_asm(objdump, obj):
    """{demangled function: [(mnemonic, operands)]} from a disassembly."""
    text = run([objdump, "-d", "-C", "--no-show-raw-insn", obj]).stdout
    funcs, cur = {}, None
    for line in text.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if m:
            cur = funcs.setdefault(m.group(1), [])
            continue
        m = re.match(r"^\s+[0-9a-f]+:\s+(\S+)\s*(.*)$", line)
        if m and cur is not None:
            cur.append((m.group(1), m.group(2)))
    return funcs


def check_avx2(objdump, nm, obj, label):
    funcs = functions_asm(objdump, obj)
    weak = set()
    for line in run([nm, "-C", "--defined-only", obj]).stdout.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in ("W", "V", "u"):
            weak.add(parts[2])
    vex_in_routines = 0
    for name, insns in funcs.items():
        sse = sorted({m for m, ops in insns if SSE_REG.search(ops) and not VEX.match(m)})
        vex = sum(1 for m, ops in insns if SSE_REG.search(ops) and VEX.match(m))
        if name.startswith("sampling_avx2::"):
            vex_in_routines += vex
            if sse:
                error(f"{label}: {name} is not AVX2 code (legacy SSE instructions: {', '.join(sse[:6])})")
            fused = sorted({m for m, _ in insns if FMA.match(m)})
            if fused:
                error(f"{label}: {name} uses fused multiply-add ({', '.join(fused[:4])}): its results would differ "
                      "from the baseline build's")
        elif name in weak and vex:
            error(f"{label}: {name} is an inline definition compiled for AVX2 ({vex} AVX instructions); "
                  "the linker may pick it for callers without AVX2")
    if vex_in_routines == 0:
        error(f"{label}: the sampling_avx2 routines contain no AVX instruction")
    return vex_in_routines


# ---- links and symbols --------------------------------------------------------------------------
def library_path(name, cxx):
    path = run([cxx, "-print-file-name=" + name]).stdout.strip()
    return path if os.path.isabs(path) and os.path.exists(path) else None


def exports(nm, lib):
    out = run([nm, "-D", "--defined-only", "-P", lib]).stdout
    return {l.split()[0].split("@")[0] for l in out.splitlines() if l.strip()}


def link_steps(cmake_dir, ninja):
    """CMake's commands after the compiles of the module: the core archive and the module link."""
    cmds = run([ninja, "-C", cmake_dir, "-t", "commands", "korvane_ext"]).stdout.splitlines()
    steps = [c for c in cmds if not re.search(r" -c \S+\.cpp$", c)]
    if not steps or " -shared " not in steps[-1]:
        fail("no link command of korvane_ext in " + cmake_dir)
    return steps


def libraries_of(link):
    """The libraries of a link command, in order (torch, HIP, the stub, the compiler's runtime)."""
    libs = []
    for tok in shlex.split(link.split(" && ")[1] if link.startswith(":") else link):
        m = re.match(r"-Wl,--no-as-needed,(.*)$", tok)
        if m:
            tok = m.group(1)
        if (re.search(r"\.(so(\.\d+)*|a)$", tok) and "korvane" not in tok) or tok.startswith("-l"):
            libs.append(tok)
    return libs


def link_warned(stderr):
    return any("warning:" in l and not CMAKE_LINK_NOTE.search(l) for l in stderr.splitlines())


def link(steps, cmake_dir, core_objs, build, variant, extra):
    """Runs CMake's archive and module link with -Wl,--no-undefined, then links every core object
    (archive members the module does not pull in included) into a shared object the same way."""
    *archive, module = steps
    for cmd in archive:
        proc = run(["sh", "-c", cmd], cwd=cmake_dir)
        if proc.returncode != 0:
            error(f"the core archive ({variant}) is not made:\n    " + excerpt(proc.stderr))
            return []
    cmd, sep, rest = module.partition(" && cd ")  # the strip step after it is left out
    cmd = re.sub(r" && :$", "", cmd) + " -Wl,--no-undefined " + " ".join(shlex.quote(x) for x in extra)
    proc = run(["sh", "-c", cmd], cwd=cmake_dir)
    if proc.returncode != 0 or link_warned(proc.stderr):
        error(f"the module ({variant}) does not link with -Wl,--no-undefined:\n    " + excerpt(proc.stderr))
    libs = libraries_of(cmd)
    linker = shlex.split(cmd.split(" && ")[1] if cmd.startswith(":") else cmd)[0]
    core = os.path.join(build, f"core_{variant}.so")
    proc = run([linker, "-shared", "-o", core] + core_objs + ["-Wl,--no-undefined"] + libs, cwd=cmake_dir)
    if proc.returncode != 0 or link_warned(proc.stderr):
        error(f"the core ({variant}) does not link with -Wl,--no-undefined:\n    " + excerpt(proc.stderr))
    return libs


def check_symbols(nm, cxxfilt, objs, providers):
    """Every undefined symbol of `objs` must be defined by another of them or by a provider of its category."""
    defined, undefined = set(), {}
    for obj in objs:
        for line in run([nm, "-P", obj]).stdout.splitlines():
            parts = line.split()
            if len(parts) < 2:
                continue
            if parts[1] in ("U", "w", "v"):
                undefined.setdefault(parts[0], (parts[1], obj))
            else:
                defined.add(parts[0])
    names = sorted(s for s in undefined if s not in defined and s not in LINKER_DEFINED)
    demangled = dict(zip(names, _run_with_input([cxxfilt], "\n".join(names) + "\n").splitlines())) if names else {}
    counts = {c: 0 for c in CATEGORIES}
    for sym in names:
        shown = demangled.get(sym, sym)
        owner = next((cat for cat, syms in providers if sym in syms), None)
        if owner is None:
            if undefined[sym][0] == "w":
                continue  # weak reference nobody provides: resolved to null by design (e.g. pthread hooks)
            error(f"unexpected undefined symbol {shown} ({sym}) in {os.path.basename(undefined[sym][1])}: "
                  "no allowed library provides it")
        elif not CATEGORIES[owner].match(shown):
            error(f"unexpected undefined symbol {shown} in {os.path.basename(undefined[sym][1])}: "
                  f"provided by the {owner} but not one of its names")
        else:
            counts[owner] += 1
    return counts


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, os.environ.get("KORVANE_BUILD_DIR", "build"), "rocm_host"))
    ap.add_argument("--device-objects", default=os.path.join(ROOT, os.environ.get("KORVANE_BUILD_DIR", "build"),
                                                               "gfx1100"),
                    help="build folder of the gfx1100 check, whose up-to-date code objects are reused")
    ap.add_argument("--python", default=os.environ.get("PYTHON", "/usr/bin/python3"))
    ap.add_argument("-j", "--jobs", type=int, default=int(os.environ.get("KORVANE_JOBS", len(os.sched_getaffinity(0)))))
    args = ap.parse_args()
    t0 = time.monotonic()
    build = os.path.abspath(args.build)
    os.makedirs(build, exist_ok=True)

    clang = tool("HIP_CLANG", "clang++-15")  # the HIP compiler of Debian's hipcc
    cc, gxx, nm = tool("CC", "gcc"), tool("CXX", "g++"), tool("NM", "nm")
    objdump, cxxfilt, ninja = tool("OBJDUMP", "objdump"), tool("CXXFILT", "c++filt"), tool("NINJA", "ninja")
    devlib = gfx1100_check.make_devlib(build, tool("LLVM_DIS", "llvm-dis-15"), tool("LLVM_AS", "llvm-as-15"))
    stub = build_stub(build, cc)

    root, hip_cmake = prepare_root(build)
    variants = (("gxx", gxx), ("clang", clang))
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        done = list(pool.map(lambda v: configure(args, build, root, hip_cmake, clang, devlib, stub, v[1], "cmake-" + v[0]),
                             variants))
    cmake_dirs = {v: d for (v, _), (d, _) in zip(variants, done)}
    configurations = [(v, entries) for (v, _), (_, entries) in zip(variants, done)]
    t_conf = time.monotonic() - t0
    jobs = compile_jobs(configurations, os.path.abspath(args.device_objects))
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        results = list(pool.map(run_compile, sorted(jobs, key=lambda j: (0 if "ext_bindings" in j[0] else 1 if j[4] == "hip" else 2))))
    reused = sum(1 for j in jobs if "--cuda-host-only" in j[1])
    objs = {"gxx": {"hip": [], "cpp": [], "ext": []}, "clang": {"hip": [], "cpp": [], "ext": []}}
    for (label, argv, cwd, out, kind, variant), rc, text, secs in results:
        if rc != 0 or re.search(r"warning:", text):
            error(f"{label} does not compile cleanly:\n    " + excerpt(text))
            continue
        objs[variant][kind].append(os.path.normpath(os.path.join(cwd, out)))
    # One HIP compiler whatever the C++ compiler: the second configuration's archive gets the same objects.
    for obj in objs["gxx"]["hip"]:
        twin = os.path.join(cmake_dirs["clang"], os.path.relpath(obj, cmake_dirs["gxx"]))
        os.makedirs(os.path.dirname(twin), exist_ok=True)
        shutil.copyfile(obj, twin)
        objs["clang"]["hip"].append(twin)
    t_compile = time.monotonic() - t0 - t_conf
    if os.environ.get("KORVANE_CHECK_TIMES"):
        for (label, *_), rc, text, secs in sorted(results, key=lambda r: -r[3]):
            print(f"  {secs:6.1f} s  {label}")

    avx = {}
    for variant in ("gxx", "clang"):
        obj = next((o for o in objs[variant]["cpp"] if os.path.basename(o).startswith("sampling_avx2.cpp")), None)
        if obj:
            avx[variant] = check_avx2(objdump, nm, obj, f"cpp/sampling_avx2.cpp ({variant})")
        else:
            error(f"cpp/sampling_avx2.cpp ({variant}) was not compiled")

    counts = None
    if not errors:
        # An extension module gets the Python API from the interpreter; libpython stands in for it.
        pylib = library_path("libpython%d.%d.so" % sys.version_info[:2], gxx)
        def link_variant(variant):
            return link(link_steps(cmake_dirs[variant], ninja), cmake_dirs[variant], objs[variant]["hip"] +
                        objs[variant]["cpp"], build, variant, [pylib] if pylib else [])

        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            libs = [lib for found in pool.map(link_variant, ("gxx", "clang")) for lib in found]
        libs = [l for l in libs if os.path.isabs(l)]
        providers = [("HIP runtime", set().union(*[exports(nm, l) for l in libs if "libamdhip64" in l]))]
        providers += [("hipBLAS", exports(nm, stub))]
        providers += [("torch", set().union(*[exports(nm, l) for l in libs
                                               if re.match(r"lib(c10|torch|shm)", os.path.basename(l))]))]
        providers += [("Python", exports(nm, pylib))] if pylib else []
        runtime = set()
        for name in RUNTIME_LIBS:
            path = library_path(name, gxx)
            if path:
                runtime |= exports(nm, path)
        static = library_path("libc_nonshared.a", gxx)  # atexit and the like, linked statically from glibc
        if static:
            runtime |= {l.split()[0] for l in run([nm, "--defined-only", "-P", static]).stdout.splitlines()
                        if len(l.split()) > 1 and l.split()[1] in "TW"}
        providers += [("C/C++ runtime", runtime)]
        for variant in ("gxx", "clang"):
            c = check_symbols(nm, cxxfilt, objs[variant]["hip"] + objs[variant]["cpp"] + objs[variant]["ext"], providers)
            counts = counts or c

    total = time.monotonic() - t0
    n_hip = sum(1 for j in jobs if j[4] == "hip")
    print(f"rocm host check: configured in {t_conf:.1f} s; {len(jobs)} compiles ({n_hip} HIP units, {reused} with the "
          f"gfx1100 check's device code; cpp/ and ext_ units with g++ and clang) in {t_compile:.1f} s; "
          f"{total:.1f} s in all ({args.jobs} jobs)")
    if avx:
        print("  AVX instructions in the sampling_avx2 routines: " + ", ".join(f"{k} {v}" for k, v in avx.items()))
    if counts:
        print("  undefined symbols by provider: " + ", ".join(f"{k} {v}" for k, v in counts.items()))
    if errors:
        for e in errors:
            print("rocm host check FAILED: " + e, file=sys.stderr)
        sys.exit(1)
    print("rocm host check: passed")


def _run_with_input(cmd, input_text=None):
    return subprocess.run(cmd, input=input_text, capture_output=True, text=True).stdout


if __name__ == "__main__":
    main()
