// The quantized GEMM dispatch with what Python cannot reach: the tuner's sequence through real
// launches, and routing weights with `clear` on an output full of NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "hip/platform.h"
#include "hip/q_gemm.h"
#include "hip/q_matrix.h"

namespace {

// An all-4-bit quilt matrix, one group, identity permutation, packed by the stored-format rules: in
// every run of 32 rows, word k of a column holds the codes of rows 8k .. 8k + 7, code i at bits 4i.
struct Quilt4 {
    int height, width;
    std::vector<uint32_t> q_weight, q_scale;
    std::vector<uint16_t> perm, groups, group_map;
    std::vector<half> scale_max;
    std::vector<float> w;  // dequantized weights, logical order, row-major
    QMatrix* qm = nullptr;

    std::vector<half> temp_dq;

    Quilt4(int height_, int width_, unsigned seed, int max_dq_rows = 0) : height(height_), width(width_) {
        std::mt19937 rng(seed);
        std::vector<int> codes((size_t)height * width), scodes(width);
        for (int& c : codes) c = rng() % 16;
        for (int& s : scodes) s = rng() % 8;
        scale_max = {__float2half_rn(1.0f / 64)};
        q_weight.assign((size_t)height / 8 * width, 0);
        for (int r = 0; r < height; ++r)
            for (int n = 0; n < width; ++n)
                q_weight[(size_t)(r / 8) * width + n] |= (uint32_t)codes[(size_t)r * width + n] << (4 * (r % 8));
        q_scale.assign(width / 8, 0);
        for (int n = 0; n < width; ++n) q_scale[n / 8] |= (uint32_t)scodes[n] << (4 * (n % 8));
        for (int r = 0; r < height; ++r) perm.push_back((uint16_t)r);
        groups = {4, 0};
        for (int r = 0; r < height; ++r) group_map.insert(group_map.end(), {0, (uint16_t)(height - r)});
        w.resize((size_t)height * width);
        for (int r = 0; r < height; ++r)
            for (int n = 0; n < width; ++n) {
                half s = __hmul(__float2half_rn((float)((scodes[n] + 1) * (scodes[n] + 1))), scale_max[0]);
                w[(size_t)r * width + n] = __half2float(__hmul(__float2half_rn((float)(codes[(size_t)r * width + n] - 8)), s));
            }
        if (max_dq_rows) temp_dq.assign((size_t)height * width, __float2half_rn(NAN));
        qm = new QMatrix(0, height, width, 1, q_weight.data(), perm.data(), perm.data(), q_scale.data(),
                         scale_max.data(), groups.data(), group_map.data(), nullptr, nullptr, nullptr, nullptr,
                         max_dq_rows ? temp_dq.data() : nullptr, max_dq_rows);
        hipDeviceSynchronize();
    }
    ~Quilt4() { delete qm; }

    float product(const std::vector<half>& a, int i, int n) const {
        double sum = 0;
        for (int k = 0; k < height; ++k) sum += (double)__half2float(a[(size_t)i * height + k]) * w[(size_t)k * width + n];
        return (float)sum;
    }
    // The sum of the terms' magnitudes: a bound on every partial sum, however the terms are grouped.
    float magnitude(const std::vector<half>& a, int i, int n) const {
        double sum = 0;
        for (int k = 0; k < height; ++k)
            sum += std::fabs((double)__half2float(a[(size_t)i * height + k]) * w[(size_t)k * width + n]);
        return (float)sum;
    }
};

std::vector<half> activations(int m, int k, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f / std::sqrt((float)k));
    std::vector<half> a((size_t)m * k);
    for (half& v : a) v = __float2half_rn(dist(rng));
    return a;
}

// Slices of the inner dimension meet in c in half precision: each rounds its partial sum and the sum
// it makes in c, half an ulp each of values bounded by `bound` (what c held plus the magnitudes of
// all terms).
float tolerance(float bound, int k) { return bound * std::ldexp(1.0f, -11) * 2 * (k / 32 + 1) + 1e-6f; }

// Calls 1 .. 160 of a new shape alternate 64 and 32, each timed (one more timing per call); call 161
// decides and later calls add nothing. Every call gives the product, whichever size ran.
TEST(QGemmDispatch, TunerSequenceThroughLaunches) {
    Quilt4 mat(64, 64, 1);
    const std::vector<half> a = activations(1, 64, 2);
    std::vector<half> c(64);
    AT_Result* entry = at_get(0, 1, 64, 64);
    ASSERT_EQ(entry->blocksize, 0);
    for (int call = 1; call <= 162; ++call) {
        for (half& v : c) v = __float2half_rn(NAN);
        gemm_half_q_half_cuda(nullptr, a.data(), mat.qm, c.data(), 1, 64, 64, true, nullptr, false);
        ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
        if (call <= 160) {
            ASSERT_EQ(entry->timings_64.size(), (size_t)(call + 1) / 2) << call;
            ASSERT_EQ(entry->timings_32.size(), (size_t)call / 2) << call;
            ASSERT_EQ(entry->blocksize, 0);
        } else {
            ASSERT_TRUE(entry->blocksize == 32 || entry->blocksize == 64);
            ASSERT_TRUE(entry->timings_32.empty() && entry->timings_64.empty());
        }
        for (int n = 0; n < 64; ++n) {
            float want = mat.product(a, 0, n);
            ASSERT_NEAR(__half2float(c[n]), want, tolerance(mat.magnitude(a, 0, n), 64)) << "call " << call << " column " << n;
        }
    }
}

struct RoutingCase {
    bool weighted_output, clear;
};

// Four rows, one of them not routed (weight zero), an inner dimension of several slices. With
// `clear` no NaN of c survives in a routed row; with weighted output the unrouted row keeps its
// contents and the others are scaled by their weights.
class QGemmRouting : public testing::TestWithParam<RoutingCase> {};

TEST_P(QGemmRouting, RoutedRowsOnly) {
    const RoutingCase p = GetParam();
    const int m = 4, k = 256, n = 96, stride = 3;
    Quilt4 mat(k, n, 5);
    const std::vector<half> a = activations(m, k, 6);
    std::vector<half> r_weights(m * stride, __float2half_rn(99.0f));
    const float weights[m] = {1.0f, 0.0f, 0.5f, -2.0f};
    for (int i = 0; i < m; ++i) r_weights[i * stride] = __float2half_rn(weights[i]);
    const float before = p.clear ? NAN : 0.25f;
    for (int call = 0; call < 2; ++call) {  // blocksize 64, then 32
        std::vector<half> c((size_t)m * n, __float2half_rn(before));
        gemm_half_q_half_cuda(nullptr, a.data(), mat.qm, c.data(), m, n, k, p.clear, nullptr, true, r_weights.data(),
                              stride, p.weighted_output);
        ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) {
                const float got = __half2float(c[(size_t)i * n + j]);
                if (weights[i] == 0.0f) {
                    if (p.weighted_output) {
                        if (p.clear)
                            ASSERT_TRUE(std::isnan(got)) << i << "," << j;
                        else
                            ASSERT_EQ(got, before) << i << "," << j;
                    }
                    continue;
                }
                float want = mat.product(a, i, j) * (p.weighted_output ? weights[i] : 1.0f);
                float bound = mat.magnitude(a, i, j) * std::fabs(p.weighted_output ? weights[i] : 1.0f);
                if (!p.clear) want += before, bound += std::fabs(before);
                ASSERT_NEAR(got, want, tolerance(bound, k)) << "call " << call << " row " << i << " column " << j;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, QGemmRouting,
                         testing::Values(RoutingCase{false, true}, RoutingCase{true, true}, RoutingCase{true, false},
                                         RoutingCase{false, false}));

// `clear` false adds a * W to what c holds, on the fused path (2 rows) and on the reconstruct path
// (40 rows, the matrix's own scratch buffer, hipBLAS with beta 1). The product stays below the size
// at which the linked OpenBLAS goes multi-threaded: its threaded GEMM keeps ~16 MB of job tables
// on the calling thread's stack, more than the device layer's stream thread has in this binary.
TEST(QGemmDispatch, AccumulatesWithoutClear) {
    hipblasHandle_t blas = nullptr;
    ASSERT_EQ(hipblasCreate(&blas), HIPBLAS_STATUS_SUCCESS);
    const int k = 64, n = 64;
    Quilt4 mat(k, n, 4, 128);  // 128 rows of scratch (rounded to 128) hold the whole matrix
    for (int m : {2, 40}) {
        const std::vector<half> a = activations(m, k, 8 + m);
        std::vector<half> c((size_t)m * n);
        for (size_t i = 0; i < c.size(); ++i) c[i] = __float2half_rn(0.125f * (float)(i % 7) - 0.25f);
        const std::vector<half> x = c;
        gemm_half_q_half_cuda(blas, a.data(), mat.qm, c.data(), m, n, k, false, nullptr, false);
        ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) {
                const float before = __half2float(x[(size_t)i * n + j]);
                const float want = before + mat.product(a, i, j);
                ASSERT_NEAR(__half2float(c[(size_t)i * n + j]), want,
                            tolerance(mat.magnitude(a, i, j) + std::fabs(before), k))
                    << m << " rows, row " << i << " column " << j;
            }
        // Only the reconstruct path writes the scratch buffer.
        EXPECT_EQ(std::isnan(__half2float(mat.temp_dq[0])), m <= 32) << m;
    }
    hipblasDestroy(blas);
}

// A scratch buffer passed by the caller serves the reconstruct path of a matrix that has none.
TEST(QGemmDispatch, CallerScratchBuffer) {
    hipblasHandle_t blas = nullptr;
    ASSERT_EQ(hipblasCreate(&blas), HIPBLAS_STATUS_SUCCESS);
    const int k = 64, n = 64, m = 36;
    Quilt4 mat(k, n, 12);
    mat.qm->max_dq_rows = 128;  // as if declared with a buffer given per call
    std::vector<half> scratch((size_t)k * n, __float2half_rn(NAN));
    const std::vector<half> a = activations(m, k, 13);
    std::vector<half> c((size_t)m * n, __float2half_rn(NAN));
    gemm_half_q_half_cuda(blas, a.data(), mat.qm, c.data(), m, n, k, true, scratch.data(), false);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    for (int r = 0; r < k; ++r)
        for (int j = 0; j < n; ++j) ASSERT_EQ(__half2float(scratch[(size_t)r * n + j]), mat.w[(size_t)r * n + j]);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            ASSERT_NEAR(__half2float(c[(size_t)i * n + j]), mat.product(a, i, j), tolerance(mat.magnitude(a, i, j), k));
    hipblasDestroy(blas);
}

// weighted_output without routing weights has no variant: c keeps its contents.
TEST(QGemmDispatch, NoVariantLeavesOutput) {
    Quilt4 mat(64, 64, 9);
    const std::vector<half> a = activations(2, 64, 3);
    std::vector<half> c(2 * 64, __float2half_rn(5.0f));
    gemm_half_q_half_cuda(nullptr, a.data(), mat.qm, c.data(), 2, 64, 64, true, nullptr, true, nullptr, 0, true);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    for (half v : c) ASSERT_EQ(__half2float(v), 5.0f);
}

}  // namespace
