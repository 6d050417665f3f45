// Activation kernels and their pickers, the routing kernels and the LoRA launcher, against float
// references written from the kernels' contracts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "hip/lora.h"
#include "hip/q_mlp.h"

namespace {

// The fixed seed makes a run repeatable, and equal seeds give equal data. The draws are normal
// with standard deviation `scale` and are rounded to half here, so references must start from the
// rounded values.
std::vector<half> random_halves(size_t n, unsigned seed, float scale = 2.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<half> v(n);
    for (auto& h : v) h = __float2half_rn(dist(rng));
    return v;
}

// A device copy with `guard` extra halves after the data, filled with a sentinel, to catch writes
// beyond the end.
struct DeviceBuf {
    half* ptr = nullptr;
    size_t n = 0, guard = 0;
    // Only EXPECT macros work here and in read(): googletest's ASSERT macros need a function
    // returning void, which a constructor is not. A guard of 0 suits buffers that the kernels only
    // read.
    DeviceBuf(const std::vector<half>& host, size_t guard_ = 64) : n(host.size()), guard(guard_) {
        EXPECT_EQ(hipMalloc(&ptr, (n + guard) * sizeof(half)), hipSuccess);
        std::vector<half> full(host);
        full.resize(n + guard, __ushort_as_half(0x7e5a));  // a NaN payload no kernel writes
        EXPECT_EQ(hipMemcpy(ptr, full.data(), full.size() * sizeof(half), hipMemcpyHostToDevice), hipSuccess);
    }
    ~DeviceBuf() { hipFree(ptr); }
    // Checks the guard on every call and strips it, so each test that reads a result also tests
    // for overruns. Synchronize first, so that the launched kernels have finished and their errors
    // are reported separately.
    std::vector<half> read() const {
        std::vector<half> full(n + guard);
        EXPECT_EQ(hipMemcpy(full.data(), ptr, full.size() * sizeof(half), hipMemcpyDeviceToHost), hipSuccess);
        // Compared as bits, because a NaN is unequal even to itself as a float.
        for (size_t i = n; i < n + guard; ++i) EXPECT_EQ(__half_as_ushort(full[i]), 0x7e5a) << "written past the end";
        full.resize(n);
        return full;
    }
};

// Evaluated in double so that the reference adds practically no error of its own: the tanh form of
// GELU, or v times the logistic sigmoid of v (SiLU).
double ref_act(double v, bool gelu) {
    if (gelu) return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
    return v / (1.0 + std::exp(-v));
}

// Half rounding of the float result plus the float activation's own error: two half ulps.
void expect_close_half(float got, double want, const char* what, int r, int c) {
    // A half has 10 fraction bits, so its spacing at `want` is 2^(floor(log2|want|) - 10), but
    // never below the subnormal step 2^-24. For want = 3 the exponent is 1, the spacing 2^-9 and
    // the tolerance 2^-8, about 0.0039. The 1e-30 keeps log2 finite for want = 0, where the -24
    // limit applies.
    double tol = 2.0 * std::ldexp(1.0, std::max(-24, (int)std::floor(std::log2(std::fabs(want) + 1e-30)) - 10));
    EXPECT_NEAR(got, want, tol + 1e-7) << what << " at row " << r << " col " << c;
}

}  // namespace

// ---- pickers ----------------------------------------------------------------------------------
TEST(BlocksKernels, PickersReturnTheInstanceOfTheirFlags) {
    // Assigning to a typed pointer selects and instantiates one template instance, giving an
    // address that the picker's result can be compared with. The flag order is half2, use_w, gelu.
    fp_act_mul_kernel m_tft = act_mul_kernel<true, false, true>, m_ftf = act_mul_kernel<false, true, false>;
    fp_act_kernel a_ttt = act_kernel<true, true, true>, a_fff = act_kernel<false, false, false>;
    EXPECT_EQ(pick_act_mul_kernel(true, false, true), m_tft);
    EXPECT_EQ(pick_act_mul_kernel(false, true, false), m_ftf);
    EXPECT_EQ(pick_act_kernel(true, true, true), a_ttt);
    EXPECT_EQ(pick_act_kernel(false, false, false), a_fff);
    std::vector<void*> seen;
    // The bits of f are the three flags: f = 5 gives true, false, true. Both pickers feed one
    // list, so two flag sets sharing an instance show up as a duplicate.
    for (int f = 0; f < 8; ++f) {
        seen.push_back((void*)pick_act_mul_kernel(f & 4, f & 2, f & 1));
        seen.push_back((void*)pick_act_kernel(f & 4, f & 2, f & 1));
    }
    // std::unique drops only adjacent duplicates, hence the sort.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "16 distinct instances";
    // A single null would pass the uniqueness check, so nulls are looked for separately.
    for (void* p : seen) EXPECT_NE(p, nullptr);
}

// ---- activation kernels, every instance ---------------------------------------------------------
struct ActCase {
    int rows, width;
};

class ActKernels : public ::testing::TestWithParam<ActCase> {};

// Every instance over a width that is not a multiple of 64 (and odd ones): each column below the
// width activated exactly once (a second application would change the value), nothing beyond it;
// with routing weights, rows of weight +0.0 untouched, -0.0 and other weights processed unscaled.
TEST_P(ActKernels, AllInstancesMatchReference) {
    const int rows = GetParam().rows, width = GetParam().width;
    const size_t n = (size_t)rows * width;
    // Only every third element is a row's weight. The gaps keep 7.0, so a kernel that ignored the
    // stride would pick up the wrong weight and process or skip the wrong rows.
    const int stride = 3;
    std::vector<half> w(rows * stride, __float2half_rn(7.0f));
    for (int r = 0; r < rows; ++r) {
        if (r % 3 == 1) w[r * stride] = __ushort_as_half(0x0000);  // +0.0: skipped
        if (r % 3 == 2) w[r * stride] = __ushort_as_half(0x8000);  // -0.0: processed
    }
    for (int f = 0; f < 8; ++f) {
        // The local flag `half2` hides the vector type of the same name inside this loop.
        const bool half2 = f & 4, use_w = f & 2, gelu = f & 1;
        for (int mul = 0; mul < 2; ++mul) {
            // The kernels overwrite x, so each launch gets a fresh copy. The seeds depend on f
            // alone, so both values of `mul` start from the same x.
            std::vector<half> hx = random_halves(n, 11 + f), hy = random_halves(n, 99 + f);
            DeviceBuf x(hx), y(hy), rw(w, 0);
            // A group has 32 work-items in x, which take two columns each with half2 and one
            // otherwise.
            const int cols = half2 ? 64 : 32;
            // Both grid sizes round up: width 71 needs 2 groups of 64 columns or 3 of 32, and 5
            // rows need 2 groups of 4. The surplus work-items must write nothing, which the next
            // row's values and the guard reveal.
            dim3 grid((width + cols - 1) / cols, (rows + 3) / 4, 1), block(32, 4, 1);
            const half* rp = use_w ? rw.ptr : nullptr;
            if (mul)
                hipLaunchKernelGGL(pick_act_mul_kernel(half2, use_w, gelu), grid, block, 0, 0, x.ptr, y.ptr, rows,
                                   width, rp, use_w ? stride : 0);
            else
                hipLaunchKernelGGL(pick_act_kernel(half2, use_w, gelu), grid, block, 0, 0, x.ptr, rows, width, rp,
                                   use_w ? stride : 0);
            ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
            std::vector<half> got = x.read();
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < width; ++c) {
                    size_t i = (size_t)r * width + c;
                    // Rows of weight -0.0 do not leave here; they go on to the activation
                    // reference like the rows of weight 7.0.
                    if (use_w && r % 3 == 1) {
                        ASSERT_EQ(__half_as_ushort(got[i]), __half_as_ushort(hx[i])) << "skipped row changed";
                        continue;
                    }
                    double want = ref_act(__half2float(hx[i]), gelu) * (mul ? __half2float(hy[i]) : 1.0);
                    expect_close_half(__half2float(got[i]), want, mul ? "act_mul" : "act", r, c);
                }
        }
    }
}

// The row counts 5, 3, 1 and 9 leave the last group of 4 partly filled. Widths 71 and 1 end in a
// column without a partner for the two-column instances, and 130 leaves just two columns for its
// last group.
INSTANTIATE_TEST_SUITE_P(Widths, ActKernels,
                         ::testing::Values(ActCase{5, 96}, ActCase{4, 64}, ActCase{3, 71}, ActCase{1, 1},
                                           ActCase{9, 130}));

// The launchers the blocks use: a large intermediate size, every column once.
TEST(BlocksKernels, ActLaunchersCoverWideRows) {
    const int rows = 2, width = 11008;
    std::vector<half> hx = random_halves((size_t)rows * width, 5), hy = random_halves((size_t)rows * width, 6);
    // Both launchers work in place, so the second needs its own copy of the input. One synchronize
    // then covers both.
    DeviceBuf x(hx), y(hy), x2(hx);
    act_mul_cuda(x.ptr, y.ptr, rows, width, nullptr, 0, false);
    act_cuda(x2.ptr, rows, width, true);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    std::vector<half> got = x.read(), got2 = x2.read();
    for (size_t i = 0; i < hx.size(); ++i) {
        expect_close_half(__half2float(got[i]), ref_act(__half2float(hx[i]), false) * __half2float(hy[i]),
                          "act_mul_cuda", (int)(i / width), (int)(i % width));
        expect_close_half(__half2float(got2[i]), ref_act(__half2float(hx[i]), true), "act_cuda", (int)(i / width),
                          (int)(i % width));
    }
}

// ---- routing kernels ----------------------------------------------------------------------------
struct RouteCase {
    int experts, rows, topk;
};

class RoutingKernels : public ::testing::TestWithParam<RouteCase> {};

// The reference ranks the experts in double, keeps the first topk and rescales them to sum to 1.
// In row 0 with 8 experts and topk 2, every p is 1 and kept is 2, so experts 0 and 1 get 0.5 and
// the rest 0.
TEST_P(RoutingKernels, SoftmaxTopkNormalized) {
    const int N = GetParam().experts, rows = GetParam().rows, topk = GetParam().topk;
    std::vector<half> scores = random_halves((size_t)rows * N, 1000 + N * 7 + rows, 3.0f);
    // Row 0 has equal scores straddling the boundary: the lower expert indices win.
    for (int e = 0; e < N; ++e) scores[e] = __float2half_rn(1.0f);
    DeviceBuf x(scores);
    ASSERT_TRUE(softmax_topk_norm_cuda(x.ptr, rows, N, topk));
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    std::vector<half> got = x.read();
    for (int r = 0; r < rows; ++r) {
        std::vector<double> p(N);
        double m = -INFINITY, sum = 0;
        for (int e = 0; e < N; ++e) m = std::max(m, (double)__half2float(scores[r * N + e]));
        // Subtracting the row maximum keeps every exponential at or below 1. The common softmax
        // divisor can be left out of p, because it would cancel in p / kept.
        for (int e = 0; e < N; ++e) sum += p[e] = std::exp(__half2float(scores[r * N + e]) - m);
        std::vector<int> order(N);
        std::iota(order.begin(), order.end(), 0);
        // The stable sort leaves equal probabilities in index order, which is the tie rule
        // expected of the kernel.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return p[a] > p[b]; });
        double kept = 0;
        for (int j = 0; j < topk; ++j) kept += p[order[j]];
        std::vector<double> want(N, 0.0);
        for (int j = 0; j < topk; ++j) want[order[j]] = p[order[j]] / kept;
        double total = 0;
        int nonzero = 0;
        for (int e = 0; e < N; ++e) {
            float g = __half2float(got[r * N + e]);
            total += g;
            nonzero += g != 0.0f;
            EXPECT_NEAR(g, want[e], 1e-3) << "row " << r << " expert " << e;
            // Comparing bits also rejects -0.0, which a float comparison would accept. The
            // activation kernels skip rows only for +0.0.
            if (want[e] == 0.0) EXPECT_EQ(__half_as_ushort(got[r * N + e]), 0) << "unselected weight is +0.0";
        }
        // An upper bound rather than equality, since a very small selected weight may round to
        // zero in half.
        EXPECT_LE(nonzero, topk);
        EXPECT_NEAR(total, 1.0, 2e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(Experts, RoutingKernels,
                         ::testing::Values(RouteCase{4, 1, 1}, RouteCase{4, 33, 2}, RouteCase{8, 5, 2},
                                           RouteCase{8, 64, 1}, RouteCase{16, 40, 2}, RouteCase{16, 3, 4},
                                           RouteCase{4, 6, 4}));

TEST(BlocksKernels, RoutingRefusesOtherExpertCounts) {
    std::vector<half> scores = random_halves(6 * 2, 3);
    DeviceBuf x(scores);
    EXPECT_FALSE(softmax_topk_norm_cuda(x.ptr, 2, 6, 2));
    // Waits even though the call was refused, so that any work launched by mistake would be
    // visible in the comparison.
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    std::vector<half> got = x.read();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(__half_as_ushort(got[i]), __half_as_ushort(scores[i]));
}

// ---- LoRA launcher ------------------------------------------------------------------------------
TEST(BlocksKernels, ApplyLorasListOrderRepeatsAndMissingIds) {
    const int rows = 3, height = 40, width = 24;
    std::vector<half> in = random_halves(rows * height, 1, 0.5f), out0 = random_halves(rows * width, 2, 0.5f);
    // The a matrices are height x rank and the b matrices rank x width, both row-major. The two
    // ranks differ, so mixing up the adapters' shapes would change the result.
    std::vector<half> a1 = random_halves(height * 4, 3, 0.3f), b1 = random_halves(4 * width, 4, 0.3f);
    std::vector<half> a2 = random_halves(height * 8, 5, 0.3f), b2 = random_halves(8 * width, 6, 0.3f);
    // The scratch buffer holds rows x rank halves and is sized for the larger rank, 8, the value
    // lora_max_applied_rank returns below for this table.
    DeviceBuf din(in), dout(out0), da1(a1), db1(b1), da2(a2), db2(b2), temp(std::vector<half>(rows * 8));
    LoraTable table;
    // The table holds plain device pointers, so the DeviceBuf objects must outlive every call that
    // uses it.
    table[7] = LoraAdapter{da1.ptr, db1.ptr, 4};
    table[9] = LoraAdapter{da2.ptr, db2.ptr, 8};
    hipblasHandle_t handle = nullptr;
    ASSERT_EQ(hipblasCreate(&handle), HIPBLAS_STATUS_SUCCESS);

    // The unknown id 12345 must not affect the maximum, and an empty list gives 0.
    EXPECT_EQ(lora_max_applied_rank(table, {7, 9, 12345}), 8);
    EXPECT_EQ(lora_max_applied_rank(table, {7}), 4);
    EXPECT_EQ(lora_max_applied_rank(table, {}), 0);

    // 7 twice, an id the table lacks, then 9.
    apply_loras_cuda(handle, table, {7, 12345, 7, 9}, height, width, din.ptr, dout.ptr, temp.ptr, rows);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    std::vector<half> got = dout.read();
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < width; ++c) {
            double want = __half2float(out0[r * width + c]);
            // One adapter's addition to output element (r, c): t is element j of the input row
            // times a, and s sums t times b over the rank. No scale factor is applied.
            auto contrib = [&](const std::vector<half>& a, const std::vector<half>& b, int rank) {
                double s = 0;
                for (int j = 0; j < rank; ++j) {
                    double t = 0;
                    for (int k = 0; k < height; ++k) t += __half2float(in[r * height + k]) * __half2float(a[k * rank + j]);
                    s += t * __half2float(b[j * width + c]);
                }
                return s;
            };
            // The repeated id 7 counts twice and the unknown id adds nothing. Contributions add to
            // the existing output instead of replacing it.
            want += 2 * contrib(a1, b1, 4) + contrib(a2, b2, 8);
            // The tolerance is absolute and wide because output and scratch are halves, so
            // rounding builds up over the successive updates.
            EXPECT_NEAR(__half2float(got[r * width + c]), want, 2e-2) << r << "," << c;
        }

    // Empty list or empty table: output untouched, bit for bit.
    DeviceBuf dout2(out0);
    // Both calls share dout2, so a write by either one shows in the single comparison below.
    apply_loras_cuda(handle, table, {}, height, width, din.ptr, dout2.ptr, temp.ptr, rows);
    apply_loras_cuda(handle, LoraTable{}, {7, 9}, height, width, din.ptr, dout2.ptr, temp.ptr, rows);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    std::vector<half> same = dout2.read();
    for (size_t i = 0; i < same.size(); ++i) EXPECT_EQ(__half_as_ushort(same[i]), __half_as_ushort(out0[i]));
    hipblasDestroy(handle);
}
