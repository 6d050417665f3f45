"""The gfx1100 compile check (tools/gfx1100_check.py) on small sources written here: it must catch a
kernel whose LDS differs from its expected size, a kernel over 64 KiB and a source that does not
compile, and it must match template kernels by their demangled names."""
import json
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
    kernels = report.split("## Kernels")[1].split("\n## ")[0]
    rows = {line.split("|")[1].strip(): line.split("|")[3:5] for line in kernels.splitlines() if line.startswith("| `")}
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


# ---- instruction mix of the fused GEMM loops --------------------------------------------------
# Kernels named like the fused GEMM variants whose loops are written in assembly, so that every
# count per iteration is known. The expected figures below are worked out by hand from the
# counting rules (one VOPD pair = one VALU; s_delay_alu and s_nop are not counted; a conditional
# region that loads narrow data runs once per group of 32 rows of 4 columns; one that loads packed
# words runs once per 8 * bytes / bits weights).
ISA_KERNEL = r"""
template <int m_count, int kernel_p, bool use_r_weights, bool weighted_output, int blocksize>
__global__ void gemm_half_q_half_kernel(const uint32_t* q, float* out, int n, int flags) {
    constexpr int lds_halves = m_count == 1 ? 32 : 8256;
    __shared__ half s[lds_halves];
    s[threadIdx.x] = __float2half(out[threadIdx.x]);
    __syncthreads();
    const uint32_t* p = q + threadIdx.x * 4;
    float acc = 0.0f, acc2 = 0.0f;
    int g = 0, n2 = n;
    asm volatile(LOOPS
        : [n] "+s"(n), [n2] "+s"(n2), [acc] "+v"(acc), [acc2] "+v"(acc2), [g] "+s"(g)
        : [p] "v"(p), [flags] "s"(flags)
        : "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31", "scc", "memory");
    out[threadIdx.x] = acc + acc2 + g + __half2float(s[lds_halves - 1 - threadIdx.x]);
}
"""


def asm(*lines):
    return "".join(f'"{l}\\n"\n' for l in lines)


# 8-bit band: 16 bytes of packed words on every iteration (16 weights), 8 dot2 (16 multiply-adds),
# 3 other VALU (one a VOPD pair), 2 packed multiplies; a group-data region (one 32-bit load).
LOOP_8BIT = asm(
    "1:", "global_load_b128 v[20:23], %[p], off", "s_waitcnt vmcnt(0)",
    "v_and_b32 v24, 15, v20", "v_or_b32 v24, 0x6400, v24", "v_dual_mov_b32 v26, v20 :: v_dual_mov_b32 v27, v21",
    "v_pk_mul_f16 v25, v24, v21", "v_pk_mul_f16 v25, v25, v22",
    *["v_dot2_f32_f16 %[acc], v25, v23, %[acc]"] * 8,
    "s_delay_alu instid0(VALU_DEP_1)", "s_nop 0",
    "s_bitcmp1_b32 %[flags], 0", "s_cbranch_scc0 2f",
    "global_load_b32 v28, %[p], off offset:64", "s_waitcnt vmcnt(0)", "v_add_nc_u32 v24, v28, v24",
    "s_add_i32 %[g], %[g], 1",
    "2:", "ds_load_b32 v29, v24", "s_waitcnt lgkmcnt(0)",
    "s_add_i32 %[n], %[n], -1", "s_cmp_lg_i32 %[n], 0", "s_cbranch_scc1 1b")
# 4-bit band with a conditional refill of the packed words (like a loop that reads one row of 4
# columns per iteration): 4 fma_mix (4 weights at one activation row), 4 bfe; the refill region
# (16 bytes) runs once per 32 weights, i.e. on 1/8 of the iterations.
LOOP_4BIT = asm(
    "3:", *["v_bfe_u32 v24, v20, 4, 4"] * 4, *["v_fma_mix_f32 %[acc2], v24, v25, %[acc2]"] * 4,
    "s_bitcmp1_b32 %[flags], 1", "s_cbranch_scc0 4f",
    "global_load_b128 v[20:23], %[p], off", "s_waitcnt vmcnt(0)", "s_lshl_b32 %[g], %[g], 1",
    "4:", "s_add_i32 %[n2], %[n2], -1", "s_cmp_lg_i32 %[n2], 0", "s_cbranch_scc1 3b")
# A staged pair at m_count 2, 4-bit: a decode loop (32 bytes of packed words = 64 weights, stored
# as 64 halves in 16 ds_store_b64) and a multiply loop (8 fma_mix = 4 weights x 2 rows, 3 LDS reads).
LOOP_DECODE = asm(
    "5:", "global_load_b128 v[20:23], %[p], off", "global_load_b128 v[24:27], %[p], off offset:16",
    "s_waitcnt vmcnt(0)", *["v_and_b32 v28, 15, v20"] * 16, *["ds_store_b64 v29, v[20:21]"] * 16,
    "s_add_i32 %[n], %[n], -1", "s_cmp_lg_i32 %[n], 0", "s_cbranch_scc1 5b")
LOOP_MULTIPLY = asm(
    "6:", "ds_load_b64 v[20:21], v29", "ds_load_u16 v22, v29 offset:256", "ds_load_u16 v23, v29 offset:512",
    "s_waitcnt lgkmcnt(0)", *["v_fma_mix_f32 %[acc], v20, v22, %[acc]"] * 8,
    "s_add_i32 %[n2], %[n2], -1", "s_cmp_lg_i32 %[n2], 0", "s_cbranch_scc1 6b")

BAND_8BIT = {"weights_per_iteration": 16, "weights_from": "packed loads", "valu": 13.125 / 16, "valu_pk": 10 / 16,
             "salu": 3.125 / 16, "branch": 2 / 16, "waitcnt": 2.125 / 16, "lds": 1 / 16, "gload_bytes": 16.5 / 16,
             "widths": {"128": 1 / 16, "32": 0.125 / 16}, "misses": []}
BAND_4BIT = {"weights_per_iteration": 4, "weights_from": "multiply-adds", "valu": 2.0, "valu_pk": 0.0,
             "salu": 3.125 / 4, "branch": 0.5, "waitcnt": 0.125 / 4, "lds": 0.0, "gload_bytes": 0.5,
             "widths": {"128": 0.125 / 4}, "misses": ["VALU > 1.75"]}
STAGED_4BIT = {"weights_per_iteration": [64, 4], "weights_from": ["packed loads", "multiply-adds"],
               "valu": 16 / 64 + 8 / 4, "valu_pk": 0.0, "salu": 2 / 64 + 2 / 4, "branch": 1 / 64 + 1 / 4,
               "waitcnt": 1 / 64 + 1 / 4, "lds": 16 / 64 + 3 / 4, "gload_bytes": 0.5, "widths": {"128": 2 / 64},
               "misses": ["VALU/row > 1"]}


# 8-bit band whose loop also multiplies by constants (bias sums by a literal pair, scales by a
# scalar register or a literal): 16 bytes of packed words and 8 dot2 of two vector registers (16
# weights at one row) make the multiply-adds; the 4 dot2, 2 fma and 1 fmac with a constant factor
# are VALU only. Counted as multiply-adds they would imply 27 weights per iteration.
LOOP_CONST_FACTORS = asm(
    "1:", "global_load_b128 v[20:23], %[p], off", "s_waitcnt vmcnt(0)",
    *["v_dot2_f32_f16 %[acc], v20, v21, %[acc]"] * 8,
    *["v_dot2_f32_f16 %[acc2], v22, 0x64086408, %[acc2]"] * 4,
    *["v_fma_f32 %[acc2], %[acc2], %[flags], %[acc]"] * 2, "v_fmac_f32 %[acc], 0x3d800000, v23",
    "s_add_i32 %[n], %[n], -1", "s_cmp_lg_i32 %[n], 0", "s_cbranch_scc1 1b")
BAND_CONST_FACTORS = {"weights_per_iteration": 16, "weights_from": "packed loads", "valu": 15 / 16,
                      "valu_pk": 12 / 16, "salu": 2 / 16, "branch": 1 / 16, "waitcnt": 1 / 16, "lds": 0.0,
                      "gload_bytes": 1.0, "widths": {"128": 1 / 16}, "misses": []}


# 4-bit band whose packed words come in a conditional refill (16 bytes on 1/8 of the iterations),
# so that its weights are counted from its multiply-adds: 2 dot2 (4 weights at one activation row)
# and one fma_mix that applies a group's scale (a vector register) to the dot products' sum. The
# fma_mix multiplies no weight by an activation: counted as one, it would give 5 weights per
# iteration and 1.0 VALU per weight instead of 1.25.
LOOP_DOT_SCALE = asm(
    "7:", *["v_bfe_u32 v24, v20, 4, 4"] * 2, *["v_dot2_f32_f16 %[acc2], v24, v25, %[acc2]"] * 2,
    "v_fma_mix_f32 %[acc], %[acc2], v26, %[acc] op_sel_hi:[0,1,0]",
    "s_bitcmp1_b32 %[flags], 1", "s_cbranch_scc0 8f",
    "global_load_b128 v[20:23], %[p], off", "s_waitcnt vmcnt(0)", "s_lshl_b32 %[g], %[g], 1",
    "8:", "s_add_i32 %[n2], %[n2], -1", "s_cmp_lg_i32 %[n2], 0", "s_cbranch_scc1 7b")
BAND_DOT_SCALE = {"weights_per_iteration": 4, "weights_from": "multiply-adds", "valu": 5 / 4, "valu_pk": 2 / 4,
                  "salu": 3.125 / 4, "branch": 0.5, "waitcnt": 0.125 / 4, "lds": 0.0, "gload_bytes": 0.5,
                  "widths": {"128": 0.125 / 4}, "misses": []}


def isa_rows(tmp_path, loops, variants):
    src = ISA_KERNEL.replace("LOOPS", loops) + "".join(
        f"template __global__ void gemm_half_q_half_kernel<{v}>(const uint32_t*, float*, int, int);\n" for v in variants)
    proc, report = run_check(tmp_path, {"q.cpp": src})
    assert proc.returncode == 0, proc.stderr
    data = json.loads((tmp_path / "build" / "isa_mix.json").read_text())
    return data["rows"], report


def check_row(row, want):
    per_iter = want["weights_per_iteration"]
    assert row["weights_per_iteration"] == (per_iter if isinstance(per_iter, list) else [per_iter])
    assert row["weights_from"] == (want["weights_from"] if isinstance(per_iter, list) else [want["weights_from"]])
    for key in ("valu_pk", "salu", "branch", "waitcnt", "lds", "gload_bytes"):
        assert row["per_weight"][key] == pytest.approx(want[key]), key
    assert row["valu"] == pytest.approx(want["valu"])
    assert row["load_widths_bits"] == pytest.approx(want["widths"])
    assert row["misses"] == want["misses"]


@pytest.mark.parametrize("loops,variant,bands", [
    (LOOP_8BIT, "1, 128, false, false, 32", [(8, BAND_8BIT)]),
    (LOOP_8BIT + LOOP_4BIT, "1, 136, false, false, 32", [(8, BAND_8BIT), (4, BAND_4BIT)]),
    (LOOP_DECODE + LOOP_MULTIPLY, "2, 8, false, false, 32", [(4, STAGED_4BIT)]),
    (LOOP_CONST_FACTORS, "1, 128, false, false, 32", [(8, BAND_CONST_FACTORS)]),
    (LOOP_DOT_SCALE, "1, 8, false, false, 32", [(4, BAND_DOT_SCALE)]),
], ids=["8-bit", "8- and 4-bit bands", "staged 4-bit at m_count 2", "constant factors", "dot sums scaled"])
def test_instruction_mix_of_known_loops(tmp_path, loops, variant, bands):
    rows, report = isa_rows(tmp_path, loops, [variant])
    assert [r["bits"] for r in rows] == [b for b, _ in bands]
    for row, (bits, want) in zip(rows, bands):
        assert row["notes"] == []
        check_row(row, want)
    assert "## Instruction mix of the fused GEMM hot loops" in report
    assert f"| `gemm_half_q_half_kernel<{variant}>` | {bands[0][0]}-bit |" in report


def test_loops_take_the_width_their_loads_imply_and_the_rest_only_when_they_match(tmp_path):
    # mask 138: 8, 4 and 2 bits. The 8-bit loop's loads and multiply-adds imply 8 bits; the other
    # loop implies none (its words are loaded conditionally) and two bands are left for it.
    rows, report = isa_rows(tmp_path, LOOP_8BIT + LOOP_4BIT, ["1, 138, false, false, 32"])
    assert [r["bits"] for r in rows] == [8, None]
    check_row(rows[0], BAND_8BIT)
    assert rows[1]["notes"] == ["1 weight unit(s) for 2 band(s) without a width of their own: not assigned"]
    assert rows[1]["misses"] == ["not counted"]


# No loop around the 8-bit work: 32 bytes of packed words and 16 dot2 (32 weights) on the path that
# does not branch past them; then a loop that reloads 16 bytes for 4 multiply-adds on every
# iteration (a general path: it implies 32 bits per weight).
STRAIGHT_8BIT = asm(
    "s_bitcmp1_b32 %[flags], 2", "s_cbranch_scc1 7f",
    "global_load_b128 v[20:23], %[p], off", "global_load_b128 v[24:27], %[p], off offset:16", "s_waitcnt vmcnt(0)",
    *["v_dot2_f32_f16 %[acc], v20, v24, %[acc]"] * 16, "s_add_i32 %[g], %[g], 1",
    "7:", "s_bitcmp1_b32 %[flags], 3", "s_cbranch_scc1 9f",
    "8:", "global_load_b128 v[20:23], %[p], off", "s_waitcnt vmcnt(0)",
    *["v_fma_mix_f32 %[acc2], v20, v21, %[acc2]"] * 4,
    "s_add_i32 %[n2], %[n2], -1", "s_cmp_lg_i32 %[n2], 0", "s_cbranch_scc1 8b", "9:")


def test_straight_line_work_and_a_general_path(tmp_path):
    rows, report = isa_rows(tmp_path, STRAIGHT_8BIT, ["1, 128, false, false, 32"])
    assert [r["bits"] for r in rows] == [8, None]
    main, general = rows
    assert main["weights_per_iteration"] == [32] and main["weights_from"] == ["packed loads"]
    assert main["rows"] == 1
    assert main["notes"] == ["straight-line path of a work-item"]
    # the compiler's own code around the assembly is on the path too: only the counts it cannot
    # contribute are exact
    assert main["per_weight"]["valu_pk"] == pytest.approx(16 / 32)
    assert main["load_widths_bits"]["128"] == pytest.approx(2 / 32)
    assert main["per_weight"]["atomic"] == 0 and main["per_weight"]["gstore"] == pytest.approx(1 / 32)
    assert general["weights_per_iteration"] == [4] and general["weights_from"] == ["multiply-adds"]
    assert general["notes"][0] == "reads its packed words more than once (general path)"
    assert general["per_weight"]["valu"] == pytest.approx(1.0)


# The four-row GPTQ variant with a loop for one live row: 32 bytes of packed words (64 weights at
# 4 bits) and 32 dot2 (64 multiply-adds: one row), plus 64 other VALU. At four rows the loads and
# multiply-adds would imply 16 bits; at one row they imply 4.
GPTQ_KERNEL = ISA_KERNEL.replace(
    "template <int m_count, int kernel_p, bool use_r_weights, bool weighted_output, int blocksize>\n"
    "__global__ void gemm_half_q_half_kernel(", "template <int m_count, bool use_r_weights, bool weighted_output>\n"
    "__global__ void gemm_half_q_half_gptq_kernel(").replace("m_count == 1 ? 32 : 8256", "512")
LOOP_GPTQ_ONE_ROW = asm(
    "1:", "global_load_b128 v[20:23], %[p], off", "global_load_b128 v[24:27], %[p], off offset:16",
    "s_waitcnt vmcnt(0)", *["v_and_b32 v28, 15, v20"] * 64, *["v_dot2_f32_f16 %[acc], v20, v24, %[acc]"] * 32,
    "s_add_i32 %[n], %[n], -1", "s_cmp_lg_i32 %[n], 0", "s_cbranch_scc1 1b")


def test_a_gptq_loop_for_one_live_row_is_held_to_the_one_row_goals(tmp_path):
    src = GPTQ_KERNEL.replace("LOOPS", LOOP_GPTQ_ONE_ROW) + \
        "template __global__ void gemm_half_q_half_gptq_kernel<4, false, false>(const uint32_t*, float*, int, int);\n"
    proc, report = run_check(tmp_path, {"g.cpp": src})
    assert proc.returncode == 0, proc.stderr
    (row,) = json.loads((tmp_path / "build" / "isa_mix.json").read_text())["rows"]
    assert (row["bits"], row["rows"], row["weights_per_iteration"]) == (4, 1, [64])
    assert row["valu"] == pytest.approx(96 / 64) and row["per_weight"]["valu_pk"] == pytest.approx(0.5)
    # 1.5 VALU per weight meets the 4-bit goal; the SALU goal is met too (3 per 64 weights)
    assert row["misses"] == []


# A row at a time with four 32-bit loads (one word per column) and 4 fma_mix: no 16-byte load
# anywhere, so this loop is the band's (weights from the multiply-adds, every load counted).
LOOP_NARROW = asm(
    "1:", *[f"global_load_b32 v{20 + j}, %[p], off offset:{4 * j}" for j in range(4)], "s_waitcnt vmcnt(0)",
    *["v_bfe_u32 v24, v20, 4, 4"] * 4, *["v_fma_mix_f32 %[acc], v24, v25, %[acc]"] * 4,
    "s_add_i32 %[n], %[n], -1", "s_cmp_lg_i32 %[n], 0", "s_cbranch_scc1 1b")


def test_a_kernel_without_wide_loads_has_its_narrow_loop_counted(tmp_path):
    rows, report = isa_rows(tmp_path, LOOP_NARROW, ["1, 8, false, false, 32"])
    (row,) = rows
    assert (row["bits"], row["weights_per_iteration"], row["weights_from"]) == (4, [4], ["multiply-adds"])
    assert row["notes"] == ["reads its packed words in loads narrower than 12 bytes"]
    assert row["valu"] == pytest.approx(2.0) and row["load_widths_bits"] == pytest.approx({"32": 1.0})
    assert row["per_weight"]["gload_bytes"] == pytest.approx(4.0)
    assert row["per_weight"]["salu"] == pytest.approx(0.5) and row["misses"] == ["VALU > 1.75"]


# ---- band widths of loops that load part of a pass's words conditionally ----------------------
# Built as instruction lists (no compile): a two-run loop that loads the next run's words in a
# region of their own carries only part of its words on the steady path, so that path alone
# implies a narrower band.
sys.path.insert(0, os.path.join(ROOT, "tools"))
import gfx1100_isa  # noqa: E402


def isa_function(*lines):
    """[Inst] from (label | (op, args) | (branch op, label)) items, 4 bytes each."""
    at, labels, items = 0, {}, []
    for item in lines:
        if isinstance(item, str):
            labels[item] = at
        else:
            items.append((at, item))
            at += 4
    out = []
    for addr, (op, args) in items:
        if gfx1100_isa.is_branch(op):
            args = str((labels[args] - addr - 4) // 4)
        out.append(gfx1100_isa.Inst(addr, op, args))
    return out


def refill_loop(name, on_path, refilled, dots):
    """A loop of `dots` dot2 (2 multiply-adds each) whose words are `on_path` 16-byte loads on
    every iteration and `refilled` more in a conditional region."""
    return [name, *[("v_dot2_f32_f16", "v1, v2, v3, v1")] * dots, ("s_bitcmp1_b32", "s4, 0"),
            ("s_cbranch_scc0", name + "_skip"), *[("global_load_b128", "v[20:23], v[8:9], off")] * refilled,
            name + "_skip", *[("global_load_b128", "v[24:27], v[8:9], off")] * on_path, ("s_waitcnt", "vmcnt(0)"),
            ("s_add_i32", "s5, s5, -1"), ("s_cmp_lg_i32", "s5, 0"), ("s_cbranch_scc1", name)]


@pytest.mark.parametrize("mask,loops,want", [
    # 8 and 4 bits, 64 weights a pass: 4 loads for the 8-bit loop (2 of them refilled), 2 for the
    # 4-bit one (1 refilled). From the steady path alone the 8-bit loop looks like 4 bits and the
    # 4-bit one like none.
    (136, [(2, 2, 32), (1, 1, 32)], [8, 4]),
    # 4 and 2 bits, the 2-bit loop (128 weights a pass) first in the code: alone, its steady path
    # implies no band and the 4-bit loop's implies 2 bits
    (10, [(1, 1, 64), (1, 1, 32)], [2, 4]),
    # every word on the steady path: no refill to count
    (136, [(4, 0, 32), (2, 0, 32)], [8, 4]),
], ids=["8 and 4 bits", "2 and 4 bits", "no refills"])
def test_a_loop_with_refills_has_the_width_of_all_its_words(mask, loops, want):
    insts = isa_function(*[x for k, (path, refill, dots) in enumerate(loops)
                           for x in refill_loop(f"L{k}", path, refill, dots)], ("s_endpgm", ""))
    short = f"gemm_half_q_half_kernel<1, {mask}, false, false, 32>"
    rows = gfx1100_isa.analyse_kernel(short, gfx1100_isa.variant_of(short), insts)
    by_addr = sorted(rows, key=lambda r: r.loops[0].loop_addr)
    assert [r.bits for r in by_addr] == want
    for r, (path, refill, dots) in zip(by_addr, loops):
        assert r.main and r.rows == 1 and not any("not assigned" in n for n in r.notes)
        # the refill region's words are counted once per pass
        assert r.loops[0].weights == pytest.approx(2 * dots)
        assert r.mix.widths[16] == pytest.approx((path + refill) / (2 * dots))
