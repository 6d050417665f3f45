// Native entry points of the dense operations that Python cannot reach: the norm pickers, the
// whole-matrix 8-bit conversions, and the query/key rotary launcher.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "hip/cache.h"
#include "hip/head_norm.h"
#include "hip/layer_norm.h"
#include "hip/rms_norm.h"
#include "hip/rope.h"

namespace {

// Each test copies host values to the device, calls one or more launchers, drains the stream with
// hipDeviceSynchronize and reads the result back to compare it, mostly bit for bit. DeviceBuffer
// carries the data both ways and frees its memory on destruction, so the stream has to be
// synchronized before a buffer leaves scope. The picker test alone needs no device work, since it
// only looks at the function pointers returned. Several outputs are filled beforehand with a
// marker value, which shows afterwards what a launcher left untouched.
template <class T> struct DeviceBuffer {
    T* ptr = nullptr;
    size_t n;
    explicit DeviceBuffer(const std::vector<T>& host) : n(host.size()) {
        // The extra byte keeps the request above zero bytes even for an empty host vector.
        EXPECT_EQ(hipMalloc(&ptr, n * sizeof(T) + 1), hipSuccess);
        EXPECT_EQ(hipMemcpy(ptr, host.data(), n * sizeof(T), hipMemcpyHostToDevice), hipSuccess);
    }
    std::vector<T> read() const {
        std::vector<T> host(n);
        EXPECT_EQ(hipMemcpy(host.data(), ptr, n * sizeof(T), hipMemcpyDeviceToHost), hipSuccess);
        return host;
    }
    ~DeviceBuffer() { hipFree(ptr); }
};

// The scale is the standard deviation. A fixed seed repeats the same values on each run, and
// callers use different seeds where two tensors must not be mistaken for each other.
std::vector<half> random_halves(size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<half> v(n);
    for (auto& h : v) h = __float2half_rn(dist(gen));
    return v;
}

// Comparing patterns instead of floats tells -0 from +0 and lets a NaN equal itself.
uint16_t bits(half h) { return __half_as_ushort(h); }

}  // namespace

// The sets hold function addresses, so a size of 16 proves that no two values of n share an
// instance. Values just outside the range, 0 and 17, must give null.
TEST(DenseNorm, PickersCoverSixteenInstances) {
    std::set<void*> rms, layer;
    for (int n = 1; n <= 16; ++n) {
        ASSERT_NE(pick_rms_norm_kernel(n), nullptr) << n;
        ASSERT_NE(pick_layer_norm_kernel(n), nullptr) << n;
        rms.insert((void*)pick_rms_norm_kernel(n));
        layer.insert((void*)pick_layer_norm_kernel(n));
    }
    EXPECT_EQ(rms.size(), 16u);
    EXPECT_EQ(layer.size(), 16u);
    for (int n : {0, -1, 17, 100}) {
        EXPECT_EQ(pick_rms_norm_kernel(n), nullptr) << n;
        EXPECT_EQ(pick_layer_norm_kernel(n), nullptr) << n;
    }
}

TEST(DenseNorm, LaunchersLaunchNothingWithoutAnInstance) {
    // 32769 columns has no instance: the output stays as it was and no launch error is pending.
    const int dim = 32769;
    // The weights are 1 and the output starts at 7, so a kernel that ran would almost surely
    // disturb the marker.
    std::vector<half> x = random_halves(dim, 1), w(dim, __float2half_rn(1.0f)), y(dim, __float2half_rn(7.0f));
    DeviceBuffer<half> dx(x), dw(w), dy(y);
    rms_norm_cuda(dx.ptr, dw.ptr, dy.ptr, 1e-5f, 1, dim);
    layer_norm_cuda(dx.ptr, dw.ptr, nullptr, dy.ptr, 1e-5f, 1, dim);
    // Zero columns and, in the next call, a head of 512 values must be turned away as well. Both
    // sizes fit within the buffers.
    rms_norm_cuda(dx.ptr, dw.ptr, dy.ptr, 1e-5f, 1, 0);
    head_norm_cuda(dx.ptr, dw.ptr, nullptr, dy.ptr, 1e-5f, 1, 1, 512);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    for (half h : dy.read()) ASSERT_EQ(__half2float(h), 7.0f);
}

TEST(DenseNorm, HeadNormManyRowsInSlices) {
    // More rows than one grid's y extent holds: every head of every row is normalized.
    const int rows = 65537, heads = 1, head_dim = 2;
    // With weight 1, no bias and epsilon 0 the result is exact: the pair (1, 3) has mean 2 and
    // variance 1, giving -1 and 1.
    std::vector<half> x(rows * head_dim), w(head_dim, __float2half_rn(1.0f));
    for (int r = 0; r < rows; ++r) {
        x[2 * r] = __float2half_rn(1.0f);
        x[2 * r + 1] = __float2half_rn(3.0f);
    }
    DeviceBuffer<half> dx(x), dw(w);
    // Input and output are the same buffer, so this also covers normalizing in place. A row missed
    // by the slicing would still hold 1 and 3, and a row done twice would go unnoticed because
    // (-1, 1) maps to itself.
    head_norm_cuda(dx.ptr, dw.ptr, nullptr, dx.ptr, 0.0f, rows, heads, head_dim);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    std::vector<half> y = dx.read();
    for (int r = 0; r < rows; ++r) {
        ASSERT_EQ(__half2float(y[2 * r]), -1.0f) << r;
        ASSERT_EQ(__half2float(y[2 * r + 1]), 1.0f) << r;
    }
}

TEST(DenseCache, MatrixFp8ByteOrderAndRoundTrip) {
    // 512 is two whole blocks of 256, so no message may be printed.
    const int n = 512;
    std::vector<half> x = random_halves(n, 2, 10.0f);
    DeviceBuffer<half> dx(x);
    DeviceBuffer<uint8_t> dq(std::vector<uint8_t>(n, 0));
    testing::internal::CaptureStdout();
    matrix_fp16_to_fp8_cuda(dx.ptr, dq.ptr, n);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::vector<uint8_t> q = dq.read();
    // Entry j names the value, within each group of eight, whose high byte lands at position j:
    // byte 0 comes from value 2, byte 1 from value 0.
    const int order[8] = {2, 0, 3, 1, 6, 4, 7, 5};
    for (int e = 0; e < n; e += 8)
        for (int j = 0; j < 8; ++j) ASSERT_EQ(q[e + j], bits(x[e + order[j]]) >> 8) << e + j;

    DeviceBuffer<half> back(std::vector<half>(n, __float2half_rn(0.0f)));
    matrix_fp8_to_fp16_cuda(dq.ptr, back.ptr, n);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    std::vector<half> y = back.read();
    // The way back undoes the reordering, but the low byte is lost by truncation, not rounding:
    // 0x3cff is stored as 0x3c and returns as 0x3c00.
    for (int i = 0; i < n; ++i) ASSERT_EQ(bits(y[i]), bits(x[i]) & 0xff00) << i;
}

TEST(DenseCache, MatrixFp8PartialBlockMessage) {
    // 300 values: the first 256 are converted, the rest untouched, and a line says why.
    const int n = 300;
    std::vector<half> x = random_halves(n, 3);
    DeviceBuffer<half> dx(x);
    // 0xEE marks the bytes that the conversion must leave alone, from index 256 on.
    DeviceBuffer<uint8_t> dq(std::vector<uint8_t>(n, 0xEE));
    testing::internal::CaptureStdout();
    matrix_fp16_to_fp8_cuda(dx.ptr, dq.ptr, n);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " ## matrix_fp16_to_fp8_cuda: numel() must be multiple of 256\n");
    std::vector<uint8_t> q = dq.read();
    EXPECT_EQ(q[0], bits(x[2]) >> 8);
    for (int i = 256; i < n; ++i) ASSERT_EQ(q[i], 0xEE) << i;

    DeviceBuffer<half> back(std::vector<half>(n, __float2half_rn(5.0f)));
    testing::internal::CaptureStdout();
    matrix_fp8_to_fp16_cuda(dq.ptr, back.ptr, n);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " ## matrix_fp8_to_fp16_cuda: numel() must be multiple of 256\n");
    std::vector<half> y = back.read();
    // Index 255 is the last value of the only full block, so this checks that the block is
    // converted right up to its end.
    EXPECT_EQ(bits(y[255]), bits(x[255]) & 0xff00);
    for (int i = 256; i < n; ++i) ASSERT_EQ(__half2float(y[i]), 5.0f) << i;

    // Fewer than 256 values: nothing to launch, the message still comes.
    testing::internal::CaptureStdout();
    matrix_fp16_to_fp8_cuda(dx.ptr, dq.ptr, 100);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " ## matrix_fp16_to_fp8_cuda: numel() must be multiple of 256\n");
    // A launch with an empty grid would leave an invalid configuration error pending, so success
    // here shows that none was attempted.
    EXPECT_EQ(hipGetLastError(), hipSuccess);
}

// rope_cuda_qk must give, bit for bit, what rope_cuda gives on the query and the key tensor
// separately (rope_cuda is checked against a reference from Python).
struct QkCase {
    // Query and key share batch, tokens and head size but may differ in head count. Rows are
    // tokens times heads, so 3 tokens with 8 and 2 heads give 24 and 6 rows.
    int batch, tokens, heads_q, heads_k, head_dim, past_len;
    bool offsets, neox;
};

class DenseRopeQk : public testing::TestWithParam<QkCase> {};

TEST_P(DenseRopeQk, EqualsSeparateLaunches) {
    const QkCase c = GetParam();
    const int rows_q = c.tokens * c.heads_q, rows_k = c.tokens * c.heads_k, positions = 64;
    std::vector<half> q = random_halves((size_t)c.batch * rows_q * c.head_dim, 4, 3.0f);
    std::vector<half> k = random_halves((size_t)c.batch * rows_k * c.head_dim, 5, 3.0f);
    std::vector<half> sin(positions * c.head_dim), cos(positions * c.head_dim);
    // The tables need not hold real rotary angles: both launchers read the same ones, and only
    // their agreement is tested.
    for (int i = 0; i < positions * c.head_dim; ++i) {
        sin[i] = __float2half_rn(std::sin(0.37f * i));
        cos[i] = __float2half_rn(std::cos(0.37f * i));
    }
    std::vector<int> offs;
    // Three batches get -2, 7 and -2, which mixes negative and positive offsets in one launch.
    for (int b = 0; b < c.batch; ++b) offs.push_back(b % 2 ? 7 * b : -2);
    // The launchers overwrite their tensors, so the joint and the separate runs each need their
    // own copy of the same input.
    DeviceBuffer<half> dq(q), dk(k), dq2(q), dk2(k), ds(sin), dc(cos);
    DeviceBuffer<int> doffs(offs);
    const int* past_lens = c.offsets ? doffs.ptr : nullptr;

    rope_cuda_qk(dq.ptr, dk.ptr, ds.ptr, dc.ptr, c.batch, rows_q, rows_k, c.head_dim, c.heads_q, c.heads_k,
                 c.past_len, past_lens, c.neox);
    rope_cuda(dq2.ptr, ds.ptr, dc.ptr, c.batch, rows_q, c.head_dim, c.heads_q, c.past_len, past_lens, c.neox);
    rope_cuda(dk2.ptr, ds.ptr, dc.ptr, c.batch, rows_k, c.head_dim, c.heads_k, c.past_len, past_lens, c.neox);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    std::vector<half> gq = dq.read(), gk = dk.read(), wq = dq2.read(), wk = dk2.read();
    int changed = 0;
    for (size_t i = 0; i < gq.size(); ++i) {
        ASSERT_EQ(bits(gq[i]), bits(wq[i])) << "q " << i;
        changed += bits(gq[i]) != bits(q[i]);
    }
    for (size_t i = 0; i < gk.size(); ++i) ASSERT_EQ(bits(gk[i]), bits(wk[i])) << "k " << i;
    // Equality alone would also hold if neither launcher did anything. In the first case the query
    // has 2 * 24 * 128 = 6144 values, so more than 3072 must have changed.
    EXPECT_GT(changed, (int)gq.size() / 2);  // the rotation did something
}

// The first two cases, and the two with head size 6, differ only in the neox flag. The cases
// without offsets pass a null pointer and rely on past_len alone.
INSTANTIATE_TEST_SUITE_P(Dense, DenseRopeQk,
                         testing::Values(QkCase{2, 3, 8, 2, 128, 0, true, false},  // more query heads
                                         QkCase{2, 3, 8, 2, 128, 0, true, true},
                                         QkCase{1, 5, 2, 4, 64, 3, false, true},   // more key heads
                                         QkCase{3, 2, 4, 4, 6, -1, true, true},    // odd half width
                                         QkCase{3, 2, 4, 4, 6, -1, true, false},
                                         QkCase{1, 40, 1, 1, 16, 1, false, false}));
