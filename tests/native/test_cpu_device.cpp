// The CPU device layer: barriers, wave operations, LDS, atomics, launch limits, streams, events,
// callbacks and half arithmetic.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "hip/platform.h"

namespace {

void reset_device() { hipDeviceReset(); }

// ---- barriers --------------------------------------------------------------------------------

// Work-items with odd ids return before the barrier; the others must still pass it and see every
// value written before it.
__global__ void barrier_after_return_kernel(int* out) {
    __shared__ int vals[64];
    int t = threadIdx.x;
    vals[t] = t * 3;
    if (t % 2) return;
    __syncthreads();
    int sum = 0;
    for (int i = 0; i < (int)blockDim.x; i += 2) sum += vals[i];
    __syncthreads();  // a second barrier with the same early leavers
    out[t] = sum;
}

TEST(CpuDevice, BarrierCountsReturnedWorkItems) {
    std::vector<int> out(64, -1);
    hipLaunchKernelGGL(barrier_after_return_kernel, dim3(1), dim3(64), 0, 0, out.data());
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    int expect = 0;
    for (int i = 0; i < 64; i += 2) expect += i * 3;
    for (int t = 0; t < 64; ++t) EXPECT_EQ(out[t], t % 2 ? -1 : expect) << t;
}

// ---- wave operations ---------------------------------------------------------------------------

// A reduction over a wave of eight lanes (the rest of the wave does not exist and reads as 0).
__global__ void wave_of_eight_reduce_kernel(int* out) {
    int v = threadIdx.x + 1;
    for (int offset = 16; offset > 0; offset /= 2) v += __shfl_down(v, offset);
    out[threadIdx.x] = v;
}

TEST(CpuDevice, ShuffleReductionByOneWaveOfEight) {
    std::vector<int> out(8, -1);
    hipLaunchKernelGGL(wave_of_eight_reduce_kernel, dim3(1), dim3(8), 0, 0, out.data());
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    EXPECT_EQ(out[0], 36);  // 1 + ... + 8
}

struct ShuffleCase {
    int kind;   // 0 shfl, 1 up, 2 down, 3 xor
    int arg;
    int width;
};

__global__ void shuffle_kernel_under_test(ShuffleCase sc, int* out) {
    int lane = threadIdx.x;
    int v = 100 + lane;
    int r = 0;
    switch (sc.kind) {
        case 0: r = __shfl(v, sc.arg, sc.width); break;
        case 1: r = __shfl_up(v, sc.arg, sc.width); break;
        case 2: r = __shfl_down(v, sc.arg, sc.width); break;
        case 3: r = __shfl_xor(v, sc.arg, sc.width); break;
    }
    out[lane] = r;
}

// The device's index rules: a source outside the lane's width segment keeps the lane's own value.
int expected_source(const ShuffleCase& sc, int self) {
    int w = sc.width;
    switch (sc.kind) {
        case 0: return (sc.arg % w) + (self / w) * w;
        case 1: return self - sc.arg < (self / w) * w ? self : self - sc.arg;
        case 2: return (self % w) + sc.arg >= w ? self : self + sc.arg;
        default: { int i = self ^ sc.arg; return i / w != self / w ? self : i; }
    }
}

TEST(CpuDevice, ShuffleIndexRulesWithWidths) {
    const ShuffleCase cases[] = {{0, 3, 32}, {0, 37, 32}, {0, 5, 8},  {1, 1, 32}, {1, 3, 8}, {2, 1, 32},
                                 {2, 4, 16}, {2, 7, 8},   {3, 1, 32}, {3, 16, 32}, {3, 5, 8}, {3, 2, 4}};
    for (const auto& sc : cases) {
        std::vector<int> out(64, -1);
        hipLaunchKernelGGL(shuffle_kernel_under_test, dim3(1), dim3(64), 0, 0, sc, out.data());
        ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
        for (int t = 0; t < 64; ++t) {
            int self = t % 32, wave = t / 32;
            EXPECT_EQ(out[t], 100 + wave * 32 + expected_source(sc, self))
                << "kind " << sc.kind << " arg " << sc.arg << " width " << sc.width << " lane " << t;
        }
    }
}

// Only the second wave runs a ballot; the first has returned. Lanes that returned read as 0.
__global__ void partial_waves_kernel(unsigned long long* ballots, int* shuffled) {
    int t = threadIdx.x;
    if (t < 32) return;
    if (t >= 60) return;  // lanes 28..31 of the second wave return early too
    ballots[t] = __ballot(t % 3 == 0);
    shuffled[t] = __shfl(t, 30);  // lane 30 has returned
}

TEST(CpuDevice, WaveOperationsWithReturnedWavesAndLanes) {
    std::vector<unsigned long long> ballots(64, 0);
    std::vector<int> shuffled(64, -1);
    hipLaunchKernelGGL(partial_waves_kernel, dim3(1), dim3(64), 0, 0, ballots.data(), shuffled.data());
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    unsigned long long expect = 0;
    for (int t = 32; t < 60; ++t)
        if (t % 3 == 0) expect |= 1ull << (t - 32);
    for (int t = 32; t < 60; ++t) {
        EXPECT_EQ(ballots[t], expect);
        EXPECT_EQ(shuffled[t], 0);
    }
}

// The first live lane's value reaches every lane: lane 0 of each wave, or the lowest lane left
// when the lanes before it have returned.
__global__ void first_lane_kernel(int* out) {
    const int t = threadIdx.x;
    if (t >= 32 && t < 37) return;  // the second wave's first live lane is lane 5
    out[t] = __builtin_amdgcn_readfirstlane(100 + t);
}

TEST(CpuDevice, ReadFirstLaneTakesTheFirstLiveLane) {
    std::vector<int> out(64, -1);
    hipLaunchKernelGGL(first_lane_kernel, dim3(1), dim3(64), 0, 0, out.data());
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    for (int t = 0; t < 64; ++t) EXPECT_EQ(out[t], t < 32 ? 100 : t < 37 ? -1 : 137) << t;
}

__global__ void divergent_kernel(int* out) {
    int v = threadIdx.x;
    if (threadIdx.x < 16) v = __shfl_xor(v, 1);
    else __syncthreads();
    out[threadIdx.x] = v;
}

__global__ void mismatched_ops_kernel(int* out) {
    int v = threadIdx.x;
    if (threadIdx.x < 16) v = __shfl_xor(v, 1);
    else v = __shfl_down(v, 1);
    out[threadIdx.x] = v;
}

TEST(CpuDevice, DivergentWaveOperationFailsTheLaunch) {
    for (auto kernel : {divergent_kernel, mismatched_ops_kernel}) {
        std::vector<int> out(32, -1);
        hipLaunchKernelGGL(kernel, dim3(1), dim3(32), 0, 0, out.data());
        EXPECT_EQ(hipDeviceSynchronize(), hipErrorLaunchFailure);
        EXPECT_NE(std::string(cpu_device::last_fault_text()).find("divergent"), std::string::npos);
        // Sticky until taken: the next launch does not run.
        std::vector<int> out2(8, -1);
        hipLaunchKernelGGL(wave_of_eight_reduce_kernel, dim3(1), dim3(8), 0, 0, out2.data());
        EXPECT_EQ(hipDeviceSynchronize(), hipErrorLaunchFailure);
        EXPECT_EQ(out2[0], -1);
        reset_device();
        EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    }
}

// ---- LDS and atomics ---------------------------------------------------------------------------

// Each group fills its LDS with its own id, waits long enough for other groups to run at the same
// time on other workers, then checks that nobody else wrote into it.
__global__ void lds_isolation_kernel(int* wrong, int* max_concurrent, int* running) {
    __shared__ int tile[256];
    int now = atomicAdd(running, 1) + 1;
    atomicMax(max_concurrent, now);
    for (int round = 0; round < 20; ++round) {
        tile[threadIdx.x] = blockIdx.x * 1000 + round;
        __syncthreads();
        if (threadIdx.x == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        __syncthreads();
        if (tile[(threadIdx.x + 1) % blockDim.x] != (int)blockIdx.x * 1000 + round) atomicAdd(wrong, 1);
        __syncthreads();
    }
    atomicSub(running, 1);
}

TEST(CpuDevice, ConcurrentGroupsSeeOnlyTheirOwnShared) {
    if (cpu_device::workers() < 2) GTEST_SKIP() << "needs two workers";
    int wrong = 0, max_concurrent = 0, running = 0;
    hipLaunchKernelGGL(lds_isolation_kernel, dim3(16), dim3(256), 0, 0, &wrong, &max_concurrent, &running);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(max_concurrent, 2) << "groups did not run at the same time";
}

__global__ void cas_hammer_kernel(unsigned* word, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        unsigned old = *word, assumed;
        do {
            assumed = old;
            old = atomicCAS(word, assumed, assumed + 1);
        } while (old != assumed);
    }
}

TEST(CpuDevice, CrossGroupCompareAndSwapLosesNoUpdate) {
    unsigned word = 0;
    hipLaunchKernelGGL(cas_hammer_kernel, dim3(64), dim3(64), 0, 0, &word, 50);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    EXPECT_EQ(word, 64u * 64u * 50u);
}

__global__ void float_add_kernel(float* sum) { atomicAdd(sum, 1.0f); }

TEST(CpuDevice, FloatAtomicAdd) {
    float sum = 0.0f;
    hipLaunchKernelGGL(float_add_kernel, dim3(32), dim3(128), 0, 0, &sum);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    EXPECT_EQ(sum, 4096.0f);
}

// ---- launch limits -----------------------------------------------------------------------------

__global__ void mark_kernel(int* flag) { *flag = 1; }

TEST(CpuDevice, LaunchOutsideDeviceLimitsFailsAndRunsNothing) {
    struct Config { dim3 grid, block; size_t shmem; };
    const Config bad[] = {{dim3(1), dim3(1025), 0},       {dim3(1), dim3(32, 33), 0}, {dim3(1, 65536), dim3(1), 0},
                          {dim3(1, 1, 65536), dim3(1), 0}, {dim3(0), dim3(1), 0},      {dim3(1), dim3(1), 65537}};
    for (const auto& c : bad) {
        int flag = 0;
        hipLaunchKernelGGL(mark_kernel, c.grid, c.block, c.shmem, 0, &flag);
        EXPECT_EQ(hipPeekAtLastError(), hipErrorInvalidConfiguration);
        EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
        EXPECT_EQ(hipGetLastError(), hipSuccess);  // cleared by the read
        ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
        EXPECT_EQ(flag, 0);
    }
    // The limits themselves are allowed.
    const Config good[] = {{dim3(1, 65535), dim3(1), 0}, {dim3(1, 1, 65535), dim3(1), 0}, {dim3(1), dim3(1024), 0},
                           {dim3(1), dim3(32, 32), 65536}};
    for (const auto& c : good) {
        int flag = 0;
        hipLaunchKernelGGL(mark_kernel, c.grid, c.block, c.shmem, 0, &flag);
        EXPECT_EQ(hipGetLastError(), hipSuccess);
        ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
        EXPECT_EQ(flag, 1);
    }
}

__global__ void throwing_kernel(int* out) {
    if (threadIdx.x == 5) throw cpu_device::DeviceFault{"bad index"};
    __syncthreads();
    out[threadIdx.x] = 1;
}

TEST(CpuDevice, KernelExceptionBecomesStickyLaunchFailure) {
    std::vector<int> out(32, 0);
    hipLaunchKernelGGL(throwing_kernel, dim3(1), dim3(32), 0, 0, out.data());
    EXPECT_EQ(hipDeviceSynchronize(), hipErrorLaunchFailure);
    EXPECT_STREQ(cpu_device::last_fault_text(), "bad index");
    const char* text = nullptr;
    EXPECT_TRUE(cpu_device::take_fault(&text));
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
}

// ---- streams, callbacks, events ----------------------------------------------------------------

struct CallbackRecord {
    std::vector<int>* data;
    std::vector<int> seen;
    std::thread::id thread;
};

void record_callback(hipStream_t, hipError_t status, void* user) {
    auto* r = static_cast<CallbackRecord*>(user);
    r->seen = *r->data;
    r->thread = std::this_thread::get_id();
}

// Waits (up to two seconds) until the host says it has returned from the enqueueing calls: a
// launch that waited for the kernel would never let the host get there in time.
__global__ void gated_fill_kernel(int* data, int value, std::atomic<int>* gate, int* saw_gate) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!gate->load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (threadIdx.x == 0) *saw_gate = gate->load();
    data[threadIdx.x] = value;
}

TEST(CpuDevice, StreamIsAsynchronousAndInOrder) {
    std::vector<int> data(4, 0), copy(4, 0);
    std::vector<int> src = {7, 8, 9, 10};
    CallbackRecord rec{&copy, {}, {}};
    std::atomic<int> gate{0};
    int saw_gate = 0;
    hipLaunchKernelGGL(gated_fill_kernel, dim3(1), dim3(4), 0, 0, data.data(), 5, &gate, &saw_gate);
    hipMemcpyAsync(copy.data(), data.data(), 4 * sizeof(int), hipMemcpyDeviceToHost, 0);
    hipStreamAddCallback(0, record_callback, &rec, 0);
    hipMemcpyAsync(copy.data(), src.data(), 4 * sizeof(int), hipMemcpyHostToDevice, 0);
    gate.store(1);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    EXPECT_EQ(saw_gate, 1) << "enqueueing waited for the kernel";
    EXPECT_EQ(rec.seen, std::vector<int>(4, 5));  // after the copy before it, before the copy after it
    EXPECT_EQ(copy, src);
    EXPECT_NE(rec.thread, std::this_thread::get_id());
}

__global__ void sleep_kernel(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(CpuDevice, EventsMeasureElapsedTime) {
    hipEvent_t start, stop, never;
    hipEventCreate(&start);
    hipEventCreate(&stop);
    hipEventCreate(&never);
    float ms = -1.0f;
    EXPECT_EQ(hipEventElapsedTime(&ms, start, never), hipErrorInvalidHandle);
    hipEventRecord(start, 0);
    hipLaunchKernelGGL(sleep_kernel, dim3(1), dim3(1), 0, 0, 30);
    hipEventRecord(stop, 0);
    EXPECT_EQ(hipEventElapsedTime(&ms, start, stop), hipErrorNotReady);
    ASSERT_EQ(hipEventSynchronize(stop), hipSuccess);
    ASSERT_EQ(hipEventElapsedTime(&ms, start, stop), hipSuccess);
    EXPECT_GE(ms, 29.0f);
    EXPECT_LT(ms, 1000.0f);
    hipGetLastError();
    hipEventDestroy(start);
    hipEventDestroy(stop);
    hipEventDestroy(never);
}

// ---- memory ------------------------------------------------------------------------------------

TEST(CpuDevice, MemoryLimitMakesAllocationFail) {
    cpu_device::set_memory_limit(cpu_device::device_bytes_in_use() + 1000);
    void* p = nullptr;
    EXPECT_EQ(hipMalloc(&p, 2000), hipErrorOutOfMemory);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(hipMalloc(&p, 500), hipSuccess);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(hipFree(p), hipSuccess);
    cpu_device::set_memory_limit(0);
    EXPECT_EQ(hipMalloc(&p, 1 << 20), hipSuccess);
    EXPECT_EQ(hipFree(p), hipSuccess);
    EXPECT_EQ(hipFree((void*)&p), hipErrorInvalidDevicePointer);
    hipGetLastError();
}

// ---- half arithmetic ---------------------------------------------------------------------------

uint16_t hb(half h) { return __half_as_ushort(h); }
half hh(uint16_t u) { return __ushort_as_half(u); }

TEST(CpuDeviceHalf, ConversionsRoundToNearestEven) {
    struct Case { float in; uint16_t rn, rz, rd, ru; };
    const Case cases[] = {
        {1.0f, 0x3c00, 0x3c00, 0x3c00, 0x3c00},
        {1.0f + 1.0f / 2048, 0x3c00, 0x3c00, 0x3c00, 0x3c01},          // tie, even stays
        {1.0f + 3.0f / 2048, 0x3c02, 0x3c01, 0x3c01, 0x3c02},          // tie, rounds to even up
        {-(1.0f + 1.0f / 2048), 0xbc00, 0xbc00, 0xbc01, 0xbc00},
        {65504.0f, 0x7bff, 0x7bff, 0x7bff, 0x7bff},
        {65519.0f, 0x7bff, 0x7bff, 0x7bff, 0x7c00},
        {65520.0f, 0x7c00, 0x7bff, 0x7bff, 0x7c00},                    // tie to even overflows
        {5.9604644775390625e-08f, 0x0001, 0x0001, 0x0001, 0x0001},     // smallest subnormal
        {2.98023223876953125e-08f, 0x0000, 0x0000, 0x0000, 0x0001},    // half of it: tie to 0
        {8.940696716308594e-08f, 0x0002, 0x0001, 0x0001, 0x0002},      // 1.5 units: tie to even 2
        {6.097555160522461e-05f, 0x03ff, 0x03ff, 0x03ff, 0x03ff},      // largest subnormal
        {INFINITY, 0x7c00, 0x7c00, 0x7c00, 0x7c00},
        {-0.0f, 0x8000, 0x8000, 0x8000, 0x8000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hb(__float2half_rn(c.in)), c.rn) << c.in;
        EXPECT_EQ(hb(__float2half_rz(c.in)), c.rz) << c.in;
        EXPECT_EQ(hb(__float2half_rd(c.in)), c.rd) << c.in;
        EXPECT_EQ(hb(__float2half_ru(c.in)), c.ru) << c.in;
    }
    EXPECT_TRUE(__hisnan(__float2half_rn(NAN)));
    for (uint32_t u = 0; u < 0x10000; ++u) {  // every half survives the round trip through float
        if (((u >> 10) & 0x1f) == 0x1f && (u & 0x3ff)) continue;
        EXPECT_EQ(hb(__float2half_rn(__half2float(hh((uint16_t)u)))), u);
    }
}

TEST(CpuDeviceHalf, ArithmeticRoundsOnce) {
    struct Case { const char* op; uint16_t a, b, c, expect; };
    const Case cases[] = {
        {"add", 0x3c00, 0x1000, 0, 0x3c00},     // 1 + 2^-11: tie to even (1)
        {"add", 0x3c01, 0x1000, 0, 0x3c02},     // (1 + 2^-10) + 2^-11: tie to even (up)
        {"add", 0x7bff, 0x7bff, 0, 0x7c00},     // overflow to infinity
        {"add", 0x0001, 0x0001, 0, 0x0002},     // subnormals add exactly
        {"sub", 0x0400, 0x0001, 0, 0x03ff},     // normal minus subnormal gives the largest subnormal
        {"mul", 0x3e00, 0x3e00, 0, 0x4080},     // 1.5 * 1.5 = 2.25
        {"mul", 0x0200, 0x3800, 0, 0x0100},     // subnormal times 0.5 stays exact
        {"mul", 0x0001, 0x3800, 0, 0x0000},     // 2^-25: tie to even zero
        {"mul", 0x5c00, 0x5c00, 0, 0x7c00},     // 256 * 256 overflows
    };
    for (const auto& c : cases) {
        half a = hh(c.a), b = hh(c.b);
        uint16_t got;
        if (!strcmp(c.op, "add")) got = hb(__hadd(a, b));
        else if (!strcmp(c.op, "sub")) got = hb(__hsub(a, b));
        else got = hb(__hmul(a, b));
        EXPECT_EQ(got, c.expect) << c.op << " " << std::hex << c.a << " " << c.b;
    }
    // (1 + 2^-10)^2 - (1 + 2^-9) = 2^-20 exactly: fused keeps it, unfused rounds the product first.
    half x = hh(0x3c01), neg = hh(0xbc02);
    EXPECT_EQ(__half2float(__hfma(x, x, neg)), std::ldexp(1.0f, -20));
    EXPECT_EQ(__half2float(__hadd(__hmul(x, x), neg)), 0.0f);
    // (1 - 2^-11) * (1 + 2^-10) - 1 = 2^-11 - 2^-21: one rounding gives the nearest half.
    half y = hh(0x3bff), one_neg = hh(0xbc00);
    float exact = (1.0f - std::ldexp(1.0f, -11)) * (1.0f + std::ldexp(1.0f, -10)) - 1.0f;
    EXPECT_EQ(hb(__hfma(y, x, one_neg)), hb(__float2half_rn(exact)));
    // A double-rounding trap: the product lands exactly between two halves only before rounding.
    half2 p = __hfma2(__halves2half2(x, y), __halves2half2(x, x), __halves2half2(neg, one_neg));
    EXPECT_EQ(hb(__low2half(p)), hb(__hfma(x, x, neg)));
    EXPECT_EQ(hb(__high2half(p)), hb(__hfma(y, x, one_neg)));
}

}  // namespace

namespace {
// A product large enough for the BLAS to use its threaded path (large stack tables).
TEST(CpuDeviceBlas, LargeGemmRunsOnTheStreamThread) {
    const int m = 96, n = 96, k = 96;
    std::vector<half> a((size_t)m * k, __float2half_rn(0.5f)), b((size_t)k * n, __float2half_rn(0.25f)),
        c((size_t)m * n, __float2half_rn(0.0f));
    hipblasHandle_t handle;
    ASSERT_EQ(hipblasCreate(&handle), HIPBLAS_STATUS_SUCCESS);
    half one = __float2half_rn(1.0f), zero = __float2half_rn(0.0f);
    ASSERT_EQ(hipblasHgemm(handle, HIPBLAS_OP_N, HIPBLAS_OP_N, n, m, k, reinterpret_cast<hipblasHalf*>(&one),
                           reinterpret_cast<hipblasHalf*>(b.data()), n, reinterpret_cast<hipblasHalf*>(a.data()), k,
                           reinterpret_cast<hipblasHalf*>(&zero), reinterpret_cast<hipblasHalf*>(c.data()), n),
              HIPBLAS_STATUS_SUCCESS);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    for (size_t i = 0; i < c.size(); ++i) ASSERT_EQ(__half2float(c[i]), 0.5f * 0.25f * k) << i;
    hipblasDestroy(handle);
}
}  // namespace

namespace {

// The packed dot product into float: products of halves are exact, the low pair is added first,
// each addition rounds once (to nearest even).
TEST(CpuDeviceHalf, PackedDotProduct) {
    struct Case { uint16_t a0, a1, b0, b1; float c, expect; };
    const float e24 = std::ldexp(1.0f, 24);
    const Case cases[] = {
        {0x3c01, 0x0000, 0x3c01, 0x0000, 0.0f, 1.0f + std::ldexp(1.0f, -9) + std::ldexp(1.0f, -20)},  // exact product
        {0x3c00, 0x3c00, 0x3c00, 0x3c00, e24, e24},             // 2^24 + 1 ties to 2^24, then again
        {0x4000, 0x3c00, 0x3c00, 0x3c00, e24, e24 + 4.0f},      // 2^24 + 2, then + 1 ties to even (+4)
        {0x0001, 0x0001, 0x0001, 0x0000, 0.0f, std::ldexp(1.0f, -48)},  // subnormal halves, exact
        {0xbc00, 0x0400, 0x3c00, 0x3800, 1.0f, std::ldexp(1.0f, -15)},  // 1 - 1 cancels, + 2^-14 * 0.5
        {0x7bff, 0x7bff, 0x7bff, 0x7bff, 0.0f, 2.0f * 65504.0f * 65504.0f},  // beyond half's range
    };
    for (const auto& c : cases) {
        const half2 a = __halves2half2(hh(c.a0), hh(c.a1)), b = __halves2half2(hh(c.b0), hh(c.b1));
        const float got = __builtin_amdgcn_fdot2(static_cast<__half2_raw>(a).data, static_cast<__half2_raw>(b).data,
                                                 c.c, false);
        EXPECT_EQ(got, c.expect) << std::hex << c.a0 << " " << c.a1 << " " << c.b0 << " " << c.b1 << " " << c.c;
    }
    const half2 one = __halves2half2(hh(0x3c00), hh(0x3c00));
    EXPECT_THROW(__builtin_amdgcn_fdot2(one, one, 0.0f, true), std::logic_error);
}

// The byte permute: each selector byte picks a byte of hi:lo (lo's bytes first), 12 a zero byte,
// 13 and above 0xff; the sign-fill selectors throw.
TEST(CpuDeviceIntrinsics, BytePermute) {
    struct Case { uint32_t hi, lo, sel, expect; };
    const Case cases[] = {
        {0x33221100u, 0x77665544u, 0x03020100u, 0x77665544u},  // lo as it is
        {0x33221100u, 0x77665544u, 0x07060504u, 0x33221100u},  // hi as it is
        {0xddccbbaau, 0x44332211u, 0x05040100u, 0xbbaa2211u},  // low halves: lo's, then hi's
        {0xddccbbaau, 0x44332211u, 0x07060302u, 0xddcc4433u},  // high halves
        {0xddccbbaau, 0x44332211u, 0x00070104u, 0x11dd22aau},  // any order, bytes repeated
        {0xddccbbaau, 0x44332211u, 0x0c0d0eff, 0x00ffffffu},   // zero and 0xff bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(__builtin_amdgcn_perm(c.hi, c.lo, c.sel), c.expect) << std::hex << c.hi << " " << c.lo << " " << c.sel;
    EXPECT_THROW(__builtin_amdgcn_perm(0u, 0u, 0x03020108u), std::logic_error);
    EXPECT_THROW(__builtin_amdgcn_perm(0u, 0u, 0x0b020100u), std::logic_error);
}

}  // namespace
