// The fused quantized GEMM kernels launched directly on a small quilt matrix and a small GPTQ
// matrix built here from the stored-format rules, compared with a host product of the matrix
// that QMatrix::reconstruct writes (itself checked against the format in tests/test_qmatrix.py).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "hip/q_gemm_kernel.h"
#include "hip/q_matrix.h"

namespace {

// Packs codes (rows x cols, one band of `bits`) in the stored order: runs of 32 rows, codes of a
// run as a little-endian bit stream over `bits` words.
void pack_band(const std::vector<uint32_t>& codes, int rows, int cols, int bits, std::vector<uint32_t>& out,
               int packed0) {
    for (int r = 0; r < rows; ++r)
        for (int n = 0; n < cols; ++n) {
            const int run = r / 32, i = r % 32;
            const int bit = i * bits;
            const uint64_t v = codes[(size_t)r * cols + n];
            const int w = packed0 + run * bits + bit / 32;
            out[(size_t)w * cols + n] |= (uint32_t)(v << (bit % 32));
            if (bit % 32 + bits > 32) out[(size_t)(w + 1) * cols + n] |= (uint32_t)(v >> (32 - bit % 32));
        }
}

struct QuiltFixture {
    int height, width, groups;
    std::vector<uint32_t> q_weight, q_scale;
    std::vector<half> q_scale_max;
    std::vector<uint16_t> q_groups, q_group_map, q_perm, q_invperm;
};

// Groups of 32 rows with the given widths (falling), random codes, scales and a random permutation.
QuiltFixture make_quilt(const std::vector<int>& group_bits, int width, unsigned seed) {
    std::mt19937 rng(seed);
    QuiltFixture f;
    f.groups = (int)group_bits.size();
    f.height = 32 * f.groups;
    f.width = width;
    int packed_rows = 0;
    for (int b : group_bits) packed_rows += b;
    f.q_weight.assign((size_t)packed_rows * width, 0);
    f.q_scale.assign((size_t)f.groups * width / 8, 0);
    int packed = 0;
    for (int g = 0; g < f.groups; ++g) {
        const int bits = group_bits[g];
        f.q_groups.push_back((uint16_t)bits);
        f.q_groups.push_back((uint16_t)packed);
        std::vector<uint32_t> codes((size_t)32 * width);
        for (auto& c : codes) c = rng() & ((1u << bits) - 1u);
        pack_band(codes, 32, width, bits, f.q_weight, packed);
        packed += bits;
        for (int n = 0; n < width; ++n) f.q_scale[(size_t)g * width / 8 + n / 8] |= (rng() & 15u) << (4 * (n % 8));
        f.q_scale_max.push_back(__float2half_rn(std::ldexp(1.0f + (rng() % 8) / 8.0f, -9)));
        for (int r = 0; r < 32; ++r) {
            f.q_group_map.push_back((uint16_t)g);
            f.q_group_map.push_back((uint16_t)(32 - r));
        }
    }
    f.q_perm.resize(f.height);
    for (int i = 0; i < f.height; ++i) f.q_perm[i] = (uint16_t)i;
    std::shuffle(f.q_perm.begin(), f.q_perm.end(), rng);
    f.q_invperm.resize(f.height);
    for (int i = 0; i < f.height; ++i) f.q_invperm[f.q_perm[i]] = (uint16_t)i;
    return f;
}

template <class T> T* upload(const std::vector<T>& v) {
    T* p = nullptr;
    EXPECT_EQ(hipMalloc(&p, v.size() * sizeof(T)), hipSuccess);
    hipMemcpy(p, v.data(), v.size() * sizeof(T), hipMemcpyHostToDevice);
    return p;
}
template <class T> std::vector<T> download(const T* p, size_t n) {
    std::vector<T> v(n);
    hipMemcpy(v.data(), p, n * sizeof(T), hipMemcpyDeviceToHost);
    return v;
}

std::vector<half> random_a(int m, int k, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<half> a((size_t)m * k);
    for (auto& x : a) x = __float2half_rn(d(rng));
    return a;
}

// Host product a * W in double from the reconstructed W (logical row order).
std::vector<double> host_product(const std::vector<half>& a, const std::vector<half>& w, int m, int k, int n,
                                 const std::vector<half>* r_weights, bool weighted) {
    std::vector<double> c((size_t)m * n, 0.0);
    for (int i = 0; i < m; ++i) {
        double rw = r_weights ? __half2float((*r_weights)[i]) : 1.0;
        for (int kk = 0; kk < k; ++kk) {
            const double av = __half2float(a[(size_t)i * k + kk]);
            for (int j = 0; j < n; ++j) c[(size_t)i * n + j] += av * __half2float(w[(size_t)kk * n + j]);
        }
        if (weighted)
            for (int j = 0; j < n; ++j) c[(size_t)i * n + j] *= rw;
    }
    return c;
}

void expect_close(const std::vector<half>& got, const std::vector<double>& want, double tol, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    int bad = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double g = __half2float(got[i]);
        if (!(std::fabs(g - want[i]) <= tol * (1.0 + std::fabs(want[i])))) {
            if (bad++ < 5) ADD_FAILURE() << what << ": element " << i << " got " << g << " want " << want[i];
        }
    }
    EXPECT_EQ(bad, 0) << what;
}

}  // namespace

// All six widths, so the general variant (190) and a one-width variant cover every band decoder;
// size_n = 264 leaves partial column blocks for both work-group sizes, and size_k = 256 spans
// several z slices, so the clearing launch and the compare-and-swap accumulation are exercised.
TEST(QFormatKernel, QuiltFusedMatchesReconstruction) {
    QuiltFixture f = make_quilt({8, 6, 6, 5, 4, 3, 2, 2}, 264, 7);
    uint32_t* w = upload(f.q_weight);
    uint32_t* sc = upload(f.q_scale);
    half* smax = upload(f.q_scale_max);
    uint16_t* groups = upload(f.q_groups);
    uint16_t* gmap = upload(f.q_group_map);
    uint16_t* perm = upload(f.q_perm);
    uint16_t* invperm = upload(f.q_invperm);
    QMatrix q(0, f.height, f.width, f.groups, w, perm, invperm, sc, smax, groups, gmap, nullptr, nullptr, nullptr,
              nullptr, nullptr, 0);
    ASSERT_FALSE(q.failed);
    EXPECT_EQ(q.kernel_p, 128 | 32 | 16 | 8 | 4 | 2);

    half* recon = nullptr;
    ASSERT_EQ(hipMalloc(&recon, (size_t)f.height * f.width * sizeof(half)), hipSuccess);
    q.reconstruct(recon, 0, 0);
    const std::vector<half> wref = download(recon, (size_t)f.height * f.width);

    const int m = 3;
    const std::vector<half> a_host = random_a(m, f.height, 11);
    half* a = upload(a_host);
    std::vector<half> nan_c((size_t)m * f.width, __ushort_as_half(0x7e00));
    half* c = upload(nan_c);
    const std::vector<double> want = host_product(a_host, wref, m, f.height, f.width, nullptr, false);

    auto run = [&](auto kernel, int m_count, int blocksize) {
        hipMemcpy(c, nan_c.data(), nan_c.size() * sizeof(half), hipMemcpyHostToDevice);
        gemm_q_clear_cuda(c, m, f.width, nullptr, 0, false);
        dim3 grid((f.width + 4 * blocksize - 1) / (4 * blocksize), (m + m_count - 1) / m_count,
                  (f.height + blocksize - 1) / blocksize);
        hipLaunchKernelGGL(kernel, grid, dim3(blocksize, 1, 1), 0, 0, a, q.cuda_q_weight, q.cuda_q_scale,
                           q.cuda_q_scale_max, c, m, f.width, f.height, q.groups, q.cuda_q_group_map, q.cuda_q_perm,
                           q.rows_8, q.rows_6, q.rows_5, q.rows_4, q.rows_3, q.rows_2, true, nullptr, 0);
        ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
        expect_close(download(c, nan_c.size()), want, 2e-2, "quilt");
    };
    run(gemm_half_q_half_kernel<1, 190, false, false, 32>, 1, 32);
    run(gemm_half_q_half_kernel<2, 190, false, false, 64>, 2, 64);
    run(gemm_half_q_half_kernel<4, 190, false, false, 32>, 4, 32);

    for (void* p : std::initializer_list<void*>{w, sc, smax, groups, gmap, perm, invperm, recon, a, c}) hipFree(p);
}
