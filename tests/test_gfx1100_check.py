"""The gfx1100 compile check (tools/gfx1100_check.py) on small sources written here: it must catch a
kernel whose LDS differs from its expected size, a kernel over 64 KiB and a source that does not
compile, and it must match template kernels by their demangled names."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK = os.path.join(ROOT, "tools", "gfx1100_check.py")

HEADER = '#include "hip/platform.h"\n'
WIDE_64 = "__global__ void h_gemm_wide_kernel(half* p) { __shared__ half s[32]; s[threadIdx.x] = p[threadIdx.x]; __syncthreads(); p[threadIdx.x] = s[31 - threadIdx.x]; }\n"
WIDE_128 = WIDE_64.replace("s[32]", "s[64]").replace("31 -", "63 -")
TEMPLATE_OK = """
template <int m_count, int kernel_p, bool use_r_weights, bool weighted_output, int blocksize>
__global__ void gemm_half_q_half_kernel(half* p) {
    __shared__ half s[(use_r_weights ? 24704 : 16512) / 2];
    s[threadIdx.x] = p[threadIdx.x]; __syncthreads(); p[threadIdx.x] = s[blocksize - 1 - threadIdx.x];
}
template __global__ void gemm_half_q_half_kernel<2, 190, true, false, 32>(half*);
template __global__ void gemm_half_q_half_kernel<2, 8, false, false, 32>(half*);
template <int N> __global__ void rms_norm_kernel(float* p) {
    __shared__ float s[32]; s[threadIdx.x] = p[threadIdx.x] * N; __syncthreads(); p[threadIdx.x] = s[31 - threadIdx.x];
}
template __global__ void rms_norm_kernel<3>(float*);
"""
# An expected-zero kernel that uses LDS, in a template instance whose name must be demangled.
NONE_EXPECTED = """
template <bool F1, bool F2, bool F3> __global__ void act_kernel(half* p) {
    __shared__ half s[32]; s[threadIdx.x] = p[threadIdx.x]; __syncthreads(); p[threadIdx.x] = s[31 - threadIdx.x];
}
template __global__ void act_kernel<true, false, true>(half*);
"""
TOO_LARGE = "__global__ void some_kernel(float* p) { __shared__ float s[17000]; s[threadIdx.x * 16] = p[threadIdx.x]; __syncthreads(); p[threadIdx.x] = s[16999 - threadIdx.x]; }\n"
BROKEN = "__global__ void broken_kernel(half* p) { p[0] = undeclared_name; }\n"


def run_check(tmp_path, files, env=None):
    src = tmp_path / "hip"
    src.mkdir()
    for name, text in files.items():
        (src / name).write_text(HEADER + text)
    build = tmp_path / "build"
    proc = subprocess.run([sys.executable, CHECK, "--sources", str(src), "--build", str(build), "-j", "2"],
                          capture_output=True, text=True, env=env)
    report = (build / "resources.md").read_text() if (build / "resources.md").exists() else ""
    return proc, report


def test_matching_sizes_pass_and_are_tabled(tmp_path):
    proc, report = run_check(tmp_path, {"a.cpp": WIDE_64, "b.cpp": TEMPLATE_OK})
    assert proc.returncode == 0, proc.stderr
    assert "| `h_gemm_wide_kernel` | hip/a.cpp | 64 | 64 |" in report
    assert "`gemm_half_q_half_kernel<2, 190, true, false, 32>` | " in report
    rows = {line.split("|")[1].strip(): line.split("|")[3:5] for line in report.splitlines() if line.startswith("| `")}
    assert [c.strip() for c in rows["`gemm_half_q_half_kernel<2, 190, true, false, 32>`"]] == ["24704", "24704"]
    assert [c.strip() for c in rows["`gemm_half_q_half_kernel<2, 8, false, false, 32>`"]] == ["16512", "16512"]
    assert [c.strip() for c in rows["`rms_norm_kernel<3>`"]] == ["128", "128"]


@pytest.mark.parametrize("files,messages", [
    ({"a.cpp": WIDE_128}, ["h_gemm_wide_kernel (hip/a.cpp): LDS 128 bytes, expected 64"]),
    ({"a.cpp": WIDE_64, "n.cpp": NONE_EXPECTED}, ["act_kernel<true, false, true> (hip/n.cpp): LDS 64 bytes, expected 0"]),
    ({"a.cpp": WIDE_64, "big.cpp": TOO_LARGE}, ["hip/big.cpp does not compile", "local memory (68000) exceeds limit (65536)"]),
    ({"a.cpp": WIDE_64, "broken.cpp": BROKEN}, ["hip/broken.cpp does not compile", "undeclared_name"]),
])
def test_faults_fail_the_check(tmp_path, files, messages):
    proc, report = run_check(tmp_path, files)
    assert proc.returncode == 1
    for message in messages:
        assert message in proc.stderr


# A compiler that aborts with LLVM's crash banner on its first `crashes` calls, then compiles.
FAKE_HIPCC = """#!/bin/bash
n=$(cat "{count}" 2>/dev/null || echo 0); echo $((n + 1)) > "{count}"
if [ "$n" -lt {crashes} ]; then echo "PLEASE submit a bug report" >&2; exit 254; fi
exec hipcc "$@"
"""


@pytest.mark.parametrize("crashes,passes", [(2, True), (3, False)])
def test_compiler_crash_is_retried_twice(tmp_path, crashes, passes):
    fake = tmp_path / "hipcc"
    fake.write_text(FAKE_HIPCC.format(count=tmp_path / "count", crashes=crashes))
    fake.chmod(0o755)
    proc, report = run_check(tmp_path, {"a.cpp": WIDE_64}, env=dict(os.environ, HIPCC=str(fake)))
    assert (proc.returncode == 0) == passes, proc.stderr
    assert (tmp_path / "count").read_text().strip() == "3"
    if passes:
        assert "compiler crashed 2 time(s) on hip/a.cpp; retried" in proc.stdout
        assert "| `h_gemm_wide_kernel` | hip/a.cpp | 64 | 64 |" in report
    else:
        assert "hip/a.cpp does not compile" in proc.stderr
