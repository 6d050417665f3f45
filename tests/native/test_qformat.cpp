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

// Groups of 32 rows (or `group_rows`) with the given widths (falling), random codes, scales and a
// random permutation. A group of r rows at b bits takes ceil(r * b / 32) packed rows.
QuiltFixture make_quilt(const std::vector<int>& group_bits, int width, unsigned seed, bool permute = true,
                        std::vector<int> group_rows = {}) {
    std::mt19937 rng(seed);
    QuiltFixture f;
    f.groups = (int)group_bits.size();
    if (group_rows.empty()) group_rows.assign(f.groups, 32);
    f.height = 0;
    int packed_rows = 0;
    for (int g = 0; g < f.groups; ++g) {
        f.height += group_rows[g];
        packed_rows += (group_rows[g] * group_bits[g] + 31) / 32;
    }
    f.width = width;
    f.q_weight.assign((size_t)packed_rows * width, 0);
    f.q_scale.assign((size_t)f.groups * width / 8, 0);
    int packed = 0;
    for (int g = 0; g < f.groups; ++g) {
        const int bits = group_bits[g], rows = group_rows[g];
        f.q_groups.push_back((uint16_t)bits);
        f.q_groups.push_back((uint16_t)packed);
        std::vector<uint32_t> codes((size_t)rows * width);
        for (auto& c : codes) c = rng() & ((1u << bits) - 1u);
        pack_band(codes, rows, width, bits, f.q_weight, packed);
        packed += (rows * bits + 31) / 32;
        for (int n = 0; n < width; ++n) f.q_scale[(size_t)g * width / 8 + n / 8] |= (rng() & 15u) << (4 * (n % 8));
        f.q_scale_max.push_back(__float2half_rn(std::ldexp(1.0f + (rng() % 8) / 8.0f, -9)));
        for (int r = 0; r < rows; ++r) {
            f.q_group_map.push_back((uint16_t)g);
            f.q_group_map.push_back((uint16_t)(rows - r));
        }
    }
    f.q_perm.resize(f.height);
    for (int i = 0; i < f.height; ++i) f.q_perm[i] = (uint16_t)i;
    if (permute) std::shuffle(f.q_perm.begin(), f.q_perm.end(), rng);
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

// Host product a * W in double from the reconstructed W (logical row order); with `magnitude` the
// sum of the terms' magnitudes instead (a bound on every partial sum, however they are grouped).
std::vector<double> host_product(const std::vector<half>& a, const std::vector<half>& w, int m, int k, int n,
                                 const std::vector<half>* r_weights, bool weighted, bool magnitude = false) {
    std::vector<double> c((size_t)m * n, 0.0);
    for (int i = 0; i < m; ++i) {
        double rw = r_weights ? __half2float((*r_weights)[i]) : 1.0;
        for (int kk = 0; kk < k; ++kk) {
            const double av = __half2float(a[(size_t)i * k + kk]);
            for (int j = 0; j < n; ++j) {
                const double term = av * __half2float(w[(size_t)kk * n + j]);
                c[(size_t)i * n + j] += magnitude ? std::fabs(term) : term;
            }
        }
        if (weighted)
            for (int j = 0; j < n; ++j) c[(size_t)i * n + j] *= magnitude ? std::fabs(rw) : rw;
    }
    return c;
}

// Slices of 32 or more rows meet in c in half precision: each rounds its partial sum and the sum
// it makes in c, half an ulp each of values within the terms' magnitudes (the kernels may take the
// products in any order and from exact or half-rounded weights, which moves each product by at
// most half an ulp of its weight).
void expect_close(const std::vector<half>& got, const std::vector<double>& want, const std::vector<double>& bound,
                  int k, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    int bad = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double g = __half2float(got[i]);
        const double tol = bound[i] * std::ldexp(1.0, -11) * 2 * (k / 32 + 2) + 1e-6;
        if (!(std::fabs(g - want[i]) <= tol)) {
            if (bad++ < 5) ADD_FAILURE() << what << ": element " << i << " got " << g << " want " << want[i];
        }
    }
    EXPECT_EQ(bad, 0) << what;
}

// A quilt matrix on the device, built through QMatrix, with its reconstruction. Without
// `perm_tensor` the matrix has no permutation (its storage order is its logical order).
struct DeviceQuilt {
    QuiltFixture f;
    std::vector<void*> buffers;
    QMatrix* q = nullptr;
    std::vector<half> w;  // reconstruction, logical order

    DeviceQuilt(const std::vector<int>& bits, int width, unsigned seed, bool permute = true, bool perm_tensor = true,
                std::vector<int> group_rows = {})
        : f(make_quilt(bits, width, seed, permute, std::move(group_rows))) {
        uint32_t* wq = upload(f.q_weight);
        uint32_t* sc = upload(f.q_scale);
        half* smax = upload(f.q_scale_max);
        uint16_t* groups = upload(f.q_groups);
        uint16_t* gmap = upload(f.q_group_map);
        uint16_t* perm = upload(f.q_perm);
        uint16_t* invperm = upload(f.q_invperm);
        buffers = {wq, sc, smax, groups, gmap, perm, invperm};
        q = new QMatrix(0, f.height, f.width, f.groups, wq, perm_tensor ? perm : nullptr,
                        perm_tensor ? invperm : nullptr, sc, smax, groups, gmap, nullptr, nullptr, nullptr, nullptr,
                        nullptr, 0);
        half* recon = nullptr;
        EXPECT_EQ(hipMalloc(&recon, (size_t)f.height * f.width * sizeof(half)), hipSuccess);
        q->reconstruct(recon, 0, 0);
        w = download(recon, (size_t)f.height * f.width);
        hipFree(recon);
    }
    ~DeviceQuilt() {
        delete q;
        for (void* p : buffers) hipFree(p);
    }
};

}  // namespace

// The internal order of a full run is a permutation of its bits at every width (run_bit puts each
// bit of each word under exactly one code bit), and the general path's reader (run_code, which
// writes the 3- and 5-bit order out for an index known at run time) reads what run_bit says.
TEST(QFormatOrder, RunCodeFollowsRunBit) {
    std::mt19937 gen(11);
    for (int bits : {8, 6, 5, 4, 3, 2}) {
        SCOPED_TRACE(bits);
        std::vector<int> uses(bits * 32, 0);
        for (int i = 0; i < 32; ++i)
            for (int j = 0; j < bits; ++j) {
                int k, bit;
                qformat::run_bit(bits, i, j, k, bit);
                ASSERT_TRUE(k >= 0 && k < bits && bit >= 0 && bit < 32) << "code " << i << " bit " << j;
                ++uses[k * 32 + bit];
            }
        for (int u = 0; u < bits * 32; ++u) EXPECT_EQ(uses[u], 1) << "word " << u / 32 << " bit " << u % 32;
        for (int trial = 0; trial < 64; ++trial) {
            uint32_t w[8];
            for (uint32_t& x : w) x = gen();
            for (int i = 0; i < 32; ++i) {
                uint32_t q = 0;
                for (int j = 0; j < bits; ++j) {
                    int k, bit;
                    qformat::run_bit(bits, i, j, k, bit);
                    q |= ((w[k] >> bit) & 1u) << j;
                }
                ASSERT_EQ(qformat::run_code(bits, i, [&](int k) { return w[k]; }), q) << "code " << i;
            }
        }
    }
}

// All six widths, so the general variant (190) and a one-width variant cover every band decoder;
// size_n = 264 leaves partial column blocks for both work-group sizes, and size_k = 256 spans
// several z slices, so the clearing launch and the compare-and-swap accumulation are exercised.
TEST(QFormatKernel, QuiltFusedMatchesReconstruction) {
    DeviceQuilt d({8, 6, 6, 5, 4, 3, 2, 2}, 264, 7);
    const QuiltFixture& f = d.f;
    const QMatrix& q = *d.q;
    ASSERT_FALSE(q.failed);
    EXPECT_EQ(q.kernel_p, 128 | 32 | 16 | 8 | 4 | 2);
    const std::vector<half>& wref = d.w;

    const int m = 3;
    const std::vector<half> a_host = random_a(m, f.height, 11);
    half* a = upload(a_host);
    std::vector<half> nan_c((size_t)m * f.width, __ushort_as_half(0x7e00));
    half* c = upload(nan_c);
    const std::vector<double> want = host_product(a_host, wref, m, f.height, f.width, nullptr, false);
    const std::vector<double> bound = host_product(a_host, wref, m, f.height, f.width, nullptr, false, true);

    auto run = [&](auto kernel, int m_count, int blocksize) {
        hipMemcpy(c, nan_c.data(), nan_c.size() * sizeof(half), hipMemcpyHostToDevice);
        gemm_q_clear_cuda(c, m, f.width, nullptr, 0, false);
        dim3 grid((f.width + 4 * blocksize - 1) / (4 * blocksize), (m + m_count - 1) / m_count,
                  (f.height + blocksize - 1) / blocksize);
        hipLaunchKernelGGL(kernel, grid, dim3(blocksize, 1, 1), 0, 0, a, q.cuda_q_weight, q.cuda_q_scale,
                           q.cuda_q_scale_max, c, m, f.width, f.height, q.groups, q.cuda_q_group_map, q.cuda_q_perm,
                           q.rows_8, q.rows_6, q.rows_5, q.rows_4, q.rows_3, q.rows_2, true, nullptr, 0);
        ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
        expect_close(download(c, nan_c.size()), want, bound, f.height, "quilt");
    };
    run(gemm_half_q_half_kernel<1, 190, false, false, 32>, 1, 32);
    run(gemm_half_q_half_kernel<2, 190, false, false, 64>, 2, 64);
    run(gemm_half_q_half_kernel<3, 190, false, false, 64>, 3, 64);
    run(gemm_half_q_half_kernel<4, 190, false, false, 32>, 4, 32);

    hipFree(a);
    hipFree(c);
}

namespace {

template <int m_count, int kernel_p, bool use_r, bool weighted, int blocksize>
void launch_quilt(const QMatrix& q, const half* a, half* c, int m, bool clear, const half* r_weights, int stride) {
    dim3 grid((q.width + 4 * blocksize - 1) / (4 * blocksize), (m + m_count - 1) / m_count,
              (q.height + blocksize - 1) / blocksize);
    if (clear && grid.z > 1) gemm_q_clear_cuda(c, m, q.width, r_weights, stride, weighted);
    hipLaunchKernelGGL((gemm_half_q_half_kernel<m_count, kernel_p, use_r, weighted, blocksize>), grid,
                       dim3(blocksize, 1, 1), 0, 0, a, q.cuda_q_weight, q.cuda_q_scale, q.cuda_q_scale_max, c, m,
                       q.width, q.height, q.groups, q.cuda_q_group_map, q.cuda_q_perm, q.rows_8, q.rows_6, q.rows_5,
                       q.rows_4, q.rows_3, q.rows_2, clear, r_weights, stride);
}

template <int m_count, int kernel_p, int blocksize>
void check_specialized(const std::vector<int>& bits, int expect_mask) {
    DeviceQuilt d(bits, 136, 100 + kernel_p);
    ASSERT_FALSE(d.q->failed);
    EXPECT_EQ(d.q->kernel_p, expect_mask);
    const int m = m_count + 1;  // a partial last row block
    const std::vector<half> a_host = random_a(m, d.f.height, kernel_p);
    half* a = upload(a_host);
    std::vector<half> nan_c((size_t)m * d.f.width, __ushort_as_half(0x7e00));
    half* c = upload(nan_c);
    launch_quilt<m_count, kernel_p, false, false, blocksize>(*d.q, a, c, m, true, nullptr, 0);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    expect_close(download(c, nan_c.size()), host_product(a_host, d.w, m, d.f.height, d.f.width, nullptr, false),
                 host_product(a_host, d.w, m, d.f.height, d.f.width, nullptr, false, true), d.f.height, "specialized");
    hipFree(a);
    hipFree(c);
}

}  // namespace

// A 3-bit group of 21 rows (two packed rows) puts the 2-bit band's start at row 21: its full runs
// lie inside 64-row slices at odd offsets, where a run's activation pairs would be read at odd half
// positions. Every variant that meets such a band must still give a * W (the sanitizer build
// reports a misaligned pair read).
TEST(QFormatKernel, BandAtAnOddRow) {
    DeviceQuilt d({3, 2, 2}, 72, 5, true, true, {21, 64, 64});
    ASSERT_FALSE(d.q->failed);
    ASSERT_EQ(d.q->rows_3, 21);
    ASSERT_EQ(d.q->height, 149);
    const int m = 5;
    const std::vector<half> a_host = random_a(m, d.f.height, 9);
    half* a = upload(a_host);
    std::vector<half> nan_c((size_t)m * d.f.width, __ushort_as_half(0x7e00));
    half* c = upload(nan_c);
    const std::vector<double> want = host_product(a_host, d.w, m, d.f.height, d.f.width, nullptr, false);
    const std::vector<double> bound = host_product(a_host, d.w, m, d.f.height, d.f.width, nullptr, false, true);
    auto check = [&](auto launch, const char* what) {
        hipMemcpy(c, nan_c.data(), nan_c.size() * sizeof(half), hipMemcpyHostToDevice);
        launch();
        ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
        expect_close(download(c, nan_c.size()), want, bound, d.f.height, what);
    };
    check([&] { launch_quilt<1, 190, false, false, 64>(*d.q, a, c, m, true, nullptr, 0); }, "one row");
    check([&] { launch_quilt<1, 6, false, false, 64>(*d.q, a, c, m, true, nullptr, 0); }, "own variant");
    check([&] { launch_quilt<4, 190, false, false, 64>(*d.q, a, c, m, true, nullptr, 0); }, "four rows");
    hipFree(a);
    hipFree(c);
}

// Variants of both selection tables and the general one on matrices with only their bands.
TEST(QFormatKernel, SpecializedVariantsReadTheirBands) {
    check_specialized<1, 2, 64>({2, 2}, 2);
    check_specialized<2, 8, 32>({4, 4, 4}, 8);
    check_specialized<3, 14, 64>({4, 3, 2}, 14);
    check_specialized<4, 48, 32>({6, 5}, 48);
    check_specialized<1, 10, 32>({4, 2}, 10);
    check_specialized<2, 140, 64>({8, 4, 3}, 140);
    check_specialized<3, 172, 32>({8, 6, 4, 3}, 172);
    check_specialized<4, 176, 64>({8, 6, 5}, 176);
    check_specialized<2, 190, 32>({5, 2}, 16 | 2);  // 5+2 bits: no own variant
}

TEST(QFormatKernel, BandEndsAndMask) {
    DeviceQuilt d({4, 4, 2}, 16, 1, false);
    EXPECT_EQ(d.q->kernel_p, 10);
    EXPECT_EQ(d.q->rows_8, 0);
    EXPECT_EQ(d.q->rows_6, 0);
    EXPECT_EQ(d.q->rows_5, 0);
    EXPECT_EQ(d.q->rows_4, 64);
    EXPECT_EQ(d.q->rows_3, 64);
    EXPECT_EQ(d.q->rows_2, 96);
    EXPECT_FALSE(d.q->is_gptq);
}

TEST(QFormatKernel, GptqGroupSize) {
    const int width = 8;
    for (auto [groups, want] : {std::pair<int, int>{32, 128}, {33, 128}, {1, 4096}, {4096, 1}}) {
        std::vector<uint32_t> w((size_t)4096 / 8 * width, 0), z((size_t)groups * width / 8, 0);
        std::vector<half> s((size_t)groups * width, __float2half_rn(1.0f));
        uint32_t* wd = upload(w);
        uint32_t* zd = upload(z);
        half* sd = upload(s);
        QMatrix q(0, 4096, width, groups, wd, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, zd, sd, nullptr,
                  nullptr, nullptr, 0);
        hipDeviceSynchronize();
        EXPECT_EQ(q.gptq_groupsize, want) << groups;
        EXPECT_EQ(q.kernel_p, 0);
        EXPECT_TRUE(q.is_gptq);
        EXPECT_EQ(q.rows_5, 0);
        EXPECT_EQ(q.rows_4, 4096);
        EXPECT_EQ(q.rows_2, 4096);
        for (void* p : std::initializer_list<void*>{wd, zd, sd}) hipFree(p);
    }
}

// Part of a matrix: logical rows [row_a, row_b) land at row r - row_a, and nothing is written
// around them (guard rows of 0xffff before and after). With a permutation (shuffled or the
// identity) every work-group scans all storage rows for its own; without one a work-group's rows
// start and end inside runs (33: one row after a run's start).
TEST(QFormatKernel, ReconstructRowRange) {
    constexpr int guard = 40;
    for (const auto [permute, perm_tensor] : {std::pair<bool, bool>{true, true}, {false, true}, {false, false}}) {
        DeviceQuilt d({8, 6, 5, 4, 3, 2, 2, 2, 2}, 200, 5, permute, perm_tensor);
        const int width = d.f.width;
        for (auto [ra, rb] : {std::pair<int, int>{0, 288}, {5, 133}, {33, 190}, {130, 131}, {100, 288}}) {
            const size_t rows = (size_t)(rb - ra) + 2 * guard;
            half* out = upload(std::vector<half>(rows * width, __ushort_as_half(0xffff)));
            d.q->reconstruct(out + (size_t)guard * width, ra, rb);
            const std::vector<half> got = download(out, rows * width);
            int bad = 0, touched = 0;
            for (size_t i = 0; i < rows; ++i) {
                const int r = (int)i - guard + ra;
                for (int n = 0; n < width; ++n) {
                    const uint16_t v = __half_as_ushort(got[i * width + n]);
                    if (r < ra || r >= rb) touched += v != 0xffff;
                    else bad += v != __half_as_ushort(d.w[(size_t)r * width + n]);
                }
            }
            const char* order = permute ? " permuted" : perm_tensor ? " identity" : " no permutation";
            EXPECT_EQ(bad, 0) << ra << ".." << rb << order;
            EXPECT_EQ(touched, 0) << ra << ".." << rb << order;
            hipFree(out);
        }
    }
}

// Routing weights: zero-weight rows are left alone (NaN stays NaN), the others are a·W, scaled by
// their weight in the weighted-output variant; clear false adds to c.
TEST(QFormatKernel, RoutingWeights) {
    DeviceQuilt d({8, 4, 4, 2}, 72, 9);
    const int m = 5, stride = 3;
    const std::vector<half> a_host = random_a(m, d.f.height, 3);
    half* a = upload(a_host);
    std::vector<half> rw_table((size_t)m * stride, __float2half_rn(0.0f));
    const float weights[m] = {0.5f, 0.0f, 2.0f, -1.0f, 0.0f};
    std::vector<half> rw_rows(m);
    for (int i = 0; i < m; ++i) rw_table[(size_t)i * stride] = rw_rows[i] = __float2half_rn(weights[i]);
    half* rw = upload(rw_table);
    const std::vector<double> plain = host_product(a_host, d.w, m, d.f.height, d.f.width, nullptr, false);
    const std::vector<double> scaled = host_product(a_host, d.w, m, d.f.height, d.f.width, &rw_rows, true);

    std::vector<half> start((size_t)m * d.f.width);
    for (int i = 0; i < m; ++i)
        for (int n = 0; n < d.f.width; ++n)
            start[(size_t)i * d.f.width + n] = weights[i] == 0.0f ? __ushort_as_half(0x7e00) : __float2half_rn(1.0f);
    half* c = upload(start);

    // Zero-weight rows: must stay as they were with weighted output; otherwise they may also be
    // cleared.
    auto check = [&](const std::vector<double>& prod, double base, const char* what, bool may_clear = false) {
        const std::vector<half> got = download(c, start.size());
        int bad = 0;
        for (int i = 0; i < m; ++i)
            for (int n = 0; n < d.f.width; ++n) {
                const size_t e = (size_t)i * d.f.width + n;
                if (weights[i] == 0.0f) {
                    const uint16_t bits = __half_as_ushort(got[e]);
                    bad += bits != 0x7e00 && !(may_clear && bits == 0);
                } else {
                    const double want = base + prod[e];
                    bad += !(std::fabs(__half2float(got[e]) - want) <= 2e-2 * (1.0 + std::fabs(want)));
                }
            }
        EXPECT_EQ(bad, 0) << what;
    };

    launch_quilt<4, 190, true, true, 32>(*d.q, a, c, m, false, rw, stride);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    check(scaled, 1.0, "weighted output, accumulate");

    hipMemcpy(c, start.data(), start.size() * sizeof(half), hipMemcpyHostToDevice);
    launch_quilt<2, 190, true, false, 64>(*d.q, a, c, m, true, rw, stride);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    check(plain, 0.0, "routing weights, clear", true);

    hipMemcpy(c, start.data(), start.size() * sizeof(half), hipMemcpyHostToDevice);
    launch_quilt<3, 190, true, true, 64>(*d.q, a, c, m, true, rw, stride);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    check(scaled, 0.0, "weighted output, clear");

    hipFree(a);
    hipFree(rw);
    hipFree(c);
}

namespace {

// A GPTQ matrix on the device built through QMatrix from random codes, zero points and scales of
// either sign, with its dequantized weights in logical order (from the format rules). Rows are in
// groups of `groupsize` (the power of two that `groups` implies); with act-order a shuffled g_idx
// (each group keeps its size), so that the kernels read the activations through q_perm.
struct DeviceGptq {
    int height, width, groups;
    std::vector<void*> buffers;
    QMatrix* q = nullptr;
    std::vector<half> w;

    DeviceGptq(int height_, int width_, int groups_, bool act_order, unsigned seed)
        : height(height_), width(width_), groups(groups_) {
        std::mt19937 rng(seed);
        std::vector<uint32_t> codes((size_t)height * width);
        for (auto& x : codes) x = rng() & 15u;
        std::vector<uint32_t> packed((size_t)height / 8 * width, 0);
        pack_band(codes, height, width, 4, packed, 0);
        std::vector<uint32_t> z((size_t)groups * width / 8, 0);
        for (auto& x : z) x = rng();
        std::vector<half> s((size_t)groups * width);
        for (auto& x : s) x = __float2half_rn(((int)(rng() % 200) - 100) / 1024.0f);
        int gs = 1;
        while (groups * gs < height) gs *= 2;
        std::vector<uint32_t> g_idx(height);
        for (int r = 0; r < height; ++r) g_idx[r] = r / gs;
        if (act_order) std::shuffle(g_idx.begin(), g_idx.end(), rng);
        w.resize((size_t)height * width);
        for (int r = 0; r < height; ++r)
            for (int n = 0; n < width; ++n) {
                const int g = g_idx[r];
                const int zz = (z[(size_t)g * width / 8 + n / 8] >> (4 * (n % 8))) & 15;
                w[(size_t)r * width + n] =
                    __hmul(__int2half_rn((int)codes[(size_t)r * width + n] - zz - 1), s[(size_t)g * width + n]);
            }
        uint32_t* wd = upload(packed);
        uint32_t* zd = upload(z);
        half* sd = upload(s);
        // Without act-order there is no row permutation at all.
        uint16_t* perm = act_order ? upload(std::vector<uint16_t>(height, 0)) : nullptr;
        uint16_t* invperm = act_order ? upload(std::vector<uint16_t>(height, 0)) : nullptr;
        buffers = {wd, zd, sd, perm, invperm};
        q = new QMatrix(0, height, width, groups, wd, perm, invperm, nullptr, nullptr, nullptr, nullptr, zd, sd,
                        act_order ? g_idx.data() : nullptr, nullptr, nullptr, 0);
        EXPECT_FALSE(q->failed);
        EXPECT_EQ(q->gptq_groupsize, gs);
    }
    ~DeviceGptq() {
        delete q;
        for (void* p : buffers) hipFree(p);
    }

    // The four-row variant (the one the fused path launches at any m) on m activation rows.
    template <bool use_r_weights, bool weighted_output>
    void launch(const half* a, half* c, int m, const half* rw) const {
        dim3 grid((width + 511) / 512, (m + 3) / 4, (height + 127) / 128);
        gemm_q_clear_cuda(c, m, width, rw, 1, weighted_output);
        hipLaunchKernelGGL((gemm_half_q_half_gptq_kernel<4, use_r_weights, weighted_output>), grid, dim3(128, 1, 1),
                           0, 0, a, q->cuda_q_weight, q->cuda_gptq_qzeros, q->cuda_gptq_scales, c, m, width, height,
                           q->groups, q->gptq_groupsize, q->cuda_q_perm, q->rows_4, true, rw, 1);
        ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    }
};

// Equal values (+0 and -0 alike: a slice that adds a zero product turns -0 into +0).
int count_unequal(const std::vector<half>& got, const std::vector<half>& want, size_t offset, size_t n) {
    int bad = 0;
    for (size_t i = 0; i < n; ++i) bad += !(__half2float(got[offset + i]) == __half2float(want[i]));
    return bad;
}

}  // namespace

// GPTQ, reordered by group indices: the fused kernel gathers through q_perm and reads groups of
// the storage rows; 5 rows need two four-row blocks, 520 columns a partial column block, and
// 384 rows three z slices.
TEST(QFormatKernel, GptqFusedMatchesReconstruction) {
    const int m = 5;
    DeviceGptq d(384, 520, 3, true, 21);
    ASSERT_FALSE(d.q->failed);
    ASSERT_EQ(d.q->gptq_groupsize, 128);
    const int height = d.height, width = d.width;
    QMatrix& q = *d.q;
    // Reference W from the stored packing and g_idx (logical order).
    const std::vector<half>& wref = d.w;
    half* recon = nullptr;
    hipMalloc(&recon, wref.size() * sizeof(half));
    q.reconstruct(recon, 0, 0);
    const std::vector<half> got_w = download(recon, wref.size());
    int bad = 0;
    for (size_t i = 0; i < wref.size(); ++i) bad += __half_as_ushort(got_w[i]) != __half_as_ushort(wref[i]);
    EXPECT_EQ(bad, 0);

    const std::vector<half> a_host = random_a(m, height, 4);
    half* a = upload(a_host);
    std::vector<half> nan_c((size_t)m * width, __ushort_as_half(0x7e00));
    half* c = upload(nan_c);
    d.launch<false, false>(a, c, m, nullptr);
    expect_close(download(c, nan_c.size()), host_product(a_host, wref, m, height, width, nullptr, false),
                 host_product(a_host, wref, m, height, width, nullptr, false, true), height, "gptq");

    // With routing weights (the staged variant): row 2 weighted zero is left as it was.
    std::vector<half> rw = {__float2half_rn(1.0f), __float2half_rn(0.5f), __float2half_rn(0.0f),
                            __float2half_rn(1.0f), __float2half_rn(2.0f)};
    half* rwd = upload(rw);
    hipMemcpy(c, nan_c.data(), nan_c.size() * sizeof(half), hipMemcpyHostToDevice);
    d.launch<true, true>(a, c, m, rwd);
    std::vector<half> got = download(c, nan_c.size());
    const std::vector<double> want = host_product(a_host, wref, m, height, width, &rw, true);
    for (int n = 0; n < width; ++n) {
        ASSERT_EQ(__half_as_ushort(got[(size_t)2 * width + n]), 0x7e00);
        got[(size_t)2 * width + n] = __float2half_rn(0.0f);
    }
    expect_close(got, want, host_product(a_host, wref, m, height, width, &rw, true, true), height, "gptq weighted");

    for (void* p : std::initializer_list<void*>{recon, a, c, rwd}) hipFree(p);
}

// One z slice with clear stores without a clearing launch: NaN in c does not survive.
TEST(QFormatKernel, SingleSliceClearStores) {
    DeviceQuilt d({4}, 64, 2);
    const int m = 2;
    const std::vector<half> a_host = random_a(m, d.f.height, 8);
    half* a = upload(a_host);
    std::vector<half> nan_c((size_t)m * d.f.width, __ushort_as_half(0x7e00));
    half* c = upload(nan_c);
    launch_quilt<2, 8, false, false, 32>(*d.q, a, c, m, true, nullptr, 0);  // 32 rows: grid z = 1
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    expect_close(download(c, nan_c.size()), host_product(a_host, d.w, m, d.f.height, d.f.width, nullptr, false),
                 host_product(a_host, d.w, m, d.f.height, d.f.width, nullptr, false, true), d.f.height, "single slice");
    hipFree(a);
    hipFree(c);
}

namespace {

// Activation row i is one at row i and zero elsewhere, so row i of the product is row i of W: a
// single term, which the fused kernels must give exactly (the weight scaled once, rounded once).
template <int kernel_p, int blocksize, int m_count = 1>
void expect_rows_of_w(const DeviceQuilt& d, const char* what) {
    const int m = d.f.height;
    std::vector<half> a_host((size_t)m * m, __float2half_rn(0.0f));
    for (int i = 0; i < m; ++i) a_host[(size_t)i * m + i] = __float2half_rn(1.0f);
    half* a = upload(a_host);
    half* c = upload(std::vector<half>((size_t)m * d.f.width, __ushort_as_half(0x7e00)));
    launch_quilt<m_count, kernel_p, false, false, blocksize>(*d.q, a, c, m, true, nullptr, 0);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    const std::vector<half> got = download(c, (size_t)m * d.f.width);
    int bad = 0;
    for (size_t e = 0; e < got.size(); ++e) bad += __half_as_ushort(got[e]) != __half_as_ushort(d.w[e]);
    EXPECT_EQ(bad, 0) << what << " blocksize " << blocksize << " m_count " << m_count;
    hipFree(a);
    hipFree(c);
}

template <int bits>
void check_width_decode() {
    constexpr int mask = 1 << (bits - 1);
    const DeviceQuilt d({bits, bits, bits}, 72, 40 + bits, false);
    ASSERT_FALSE(d.q->failed);
    expect_rows_of_w<mask, 32>(d, "own variant");
    expect_rows_of_w<mask, 64>(d, "own variant");
    expect_rows_of_w<190, 32>(d, "general variant");
    // Several activation rows per work-group: each row's own bias sum and class sums.
    expect_rows_of_w<mask, 32, 2>(d, "own variant");
    expect_rows_of_w<mask, 64, 3>(d, "own variant");
    expect_rows_of_w<mask, 32, 4>(d, "own variant");
    expect_rows_of_w<mask, 64, 4>(d, "own variant");
    expect_rows_of_w<190, 64, 4>(d, "general variant");
}

}  // namespace

// Every pair position of every width's full-run decoder, in both work-group sizes and at one to
// four activation rows per work-group.
TEST(QFormatKernel, FusedRowsOfUnitActivationsAreRowsOfW) {
    check_width_decode<8>();
    check_width_decode<6>();
    check_width_decode<5>();
    check_width_decode<4>();
    check_width_decode<3>();
    check_width_decode<2>();
}

// Group sizes 16 (general path), 32 and 64 (several groups in a slice), 128 and 256 (one group), in
// storage and act-order, and 360 rows (a last slice of three full runs and a short one). Activation
// row i is one at logical row i, so row i of the product is row i of W, exactly. The routing
// weights give the blocks of four rows every set of live rows (weight zero: not computed); the
// weighted variant scales by powers of two, which keeps the product exact.
TEST(QFormatKernel, GptqRowsOfUnitActivationsAreRowsOfW) {
    struct Case {
        int height, groups;
        bool act_order;
    };
    const Case cases[] = {{384, 24, false}, {384, 12, false}, {384, 6, true}, {384, 3, false},
                          {384, 3, true},   {384, 2, false},  {360, 3, true}, {360, 12, false}};
    for (const Case& cs : cases) {
        const DeviceGptq d(cs.height, 72, cs.groups, cs.act_order, 60 + cs.groups);
        const int m = d.height;
        SCOPED_TRACE(testing::Message() << d.height << " rows, groups of " << d.q->gptq_groupsize
                                        << (cs.act_order ? ", act-order" : ""));
        std::vector<half> a_host((size_t)m * d.height, __float2half_rn(0.0f));
        for (int i = 0; i < m; ++i) a_host[(size_t)i * d.height + i] = __float2half_rn(1.0f);
        half* a = upload(a_host);
        const std::vector<half> nan_c((size_t)m * d.width, __ushort_as_half(0x7e00));
        half* c = upload(nan_c);
        const size_t row = d.width;

        // All rows live, and 1 to 3 live rows in the last block.
        for (int rows : {m, m - 1, m - 2, m - 3}) {
            hipMemcpy(c, nan_c.data(), nan_c.size() * sizeof(half), hipMemcpyHostToDevice);
            d.launch<false, false>(a, c, rows, nullptr);
            const std::vector<half> got = download(c, nan_c.size());
            EXPECT_EQ(count_unequal(got, d.w, 0, (size_t)rows * row), 0) << rows << " activation rows";
        }

        // Block b's rows live by the bits of b mod 16; weights 1, 2, 0.5 in turn.
        std::vector<half> rw(m);
        for (int i = 0; i < m; ++i)
            rw[i] = __float2half_rn((((i / 4) % 16) >> (i % 4)) & 1 ? (i % 3 == 0 ? 1.0f : i % 3 == 1 ? 2.0f : 0.5f)
                                                                   : 0.0f);
        half* rwd = upload(rw);
        for (bool weighted : {false, true}) {
            hipMemcpy(c, nan_c.data(), nan_c.size() * sizeof(half), hipMemcpyHostToDevice);
            if (weighted) d.launch<true, true>(a, c, m, rwd);
            else d.launch<true, false>(a, c, m, rwd);
            const std::vector<half> got = download(c, nan_c.size());
            int bad = 0;
            for (int i = 0; i < m; ++i) {
                const float f = __half2float(rw[i]);
                if (f == 0.0f) {
                    if (weighted) bad += __half_as_ushort(got[(size_t)i * row]) != 0x7e00;  // left as it was
                    continue;
                }
                std::vector<half> want(d.w.begin() + (size_t)i * row, d.w.begin() + (size_t)(i + 1) * row);
                if (weighted)
                    for (auto& x : want) x = __float2half_rn(__half2float(x) * f);
                bad += count_unequal(got, want, (size_t)i * row, row);
            }
            EXPECT_EQ(bad, 0) << (weighted ? "weighted output" : "routing weights");
        }
        hipFree(a);
        hipFree(c);
        hipFree(rwd);
    }
}

// The same layouts with random activations, 1 to 4 live rows per block: within the tolerance of
// the half-precision product of W.
TEST(QFormatKernel, GptqFusedMatchesProductAtEveryLiveRowCount) {
    struct Case {
        int height, groups;
        bool act_order;
    };
    const Case cases[] = {{384, 24, true}, {384, 12, false}, {384, 6, false}, {384, 3, true}, {360, 2, false}};
    for (const Case& cs : cases) {
        const DeviceGptq d(cs.height, 520, cs.groups, cs.act_order, 80 + cs.groups);
        SCOPED_TRACE(testing::Message() << d.height << " rows, groups of " << d.q->gptq_groupsize);
        for (int m : {1, 2, 3, 4, 7}) {
            const std::vector<half> a_host = random_a(m, d.height, 90 + m);
            half* a = upload(a_host);
            half* c = upload(std::vector<half>((size_t)m * d.width, __ushort_as_half(0x7e00)));
            d.launch<false, false>(a, c, m, nullptr);
            expect_close(download(c, (size_t)m * d.width),
                         host_product(a_host, d.w, m, d.height, d.width, nullptr, false),
                         host_product(a_host, d.w, m, d.height, d.width, nullptr, false, true), d.height, "gptq");
            hipFree(a);
            hipFree(c);
        }
    }
}
