// The work-group size tuner of the fused quilt GEMM: the 64/32 alternation of timed launches, the
// choice after 80 timings of each, the interquartile mean and the rules for five rows or more.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "hip/platform.h"
#include "hip/q_gemm.h"

namespace {

// Stand-in for a GEMM variant: logs the work-group size it ran with and takes a fixed time for it.
__global__ void standin_gemm_kernel(int* log, int index, int us_32, int us_64) {
    if (threadIdx.x != 0) return;
    log[index] = (int)blockDim.x;
    std::this_thread::sleep_for(std::chrono::microseconds(blockDim.x == 32 ? us_32 : us_64));
}

struct Call {
    int blocksize;
    bool timed;
};

// One launch as the fused path makes it: ask the tuner, launch, time it when told to.
Call tuned_launch(int device, int m, int k, int n, std::vector<int>& log, int us_32, int us_64) {
    AT_Result* timed = nullptr;
    const int blocksize = at_blocksize(device, m, k, n, &timed);
    log.push_back(0);
    int* slot = log.data();
    const int index = (int)log.size() - 1;
    auto launch = [&] {
        hipLaunchKernelGGL(standin_gemm_kernel, dim3(1), dim3(blocksize), 0, 0, slot, index, us_32, us_64);
    };
    if (timed)
        at_timed_launch(timed, blocksize, launch);
    else
        launch();
    hipDeviceSynchronize();
    EXPECT_EQ(log[index], blocksize);
    return {blocksize, timed != nullptr};
}

// Calls 1, 3, 5, ... run 64 and 2, 4, 6, ... run 32, all timed; call 161 chooses (the faster size,
// here 32 because 64 sleeps longer), empties the lists and is not timed, and later calls keep it.
TEST(Autotune, AlternatesThenChoosesTheFasterSize) {
    const int dev = 11, k = 256, n = 512;
    std::vector<int> log;
    log.reserve(200);
    for (int call = 1; call <= 160; ++call) {
        Call c = tuned_launch(dev, 1, k, n, log, 100, 5000);
        ASSERT_EQ(c.blocksize, call % 2 ? 64 : 32) << call;
        ASSERT_TRUE(c.timed) << call;
    }
    AT_Result* entry = at_get(dev, 1, k, n);
    EXPECT_EQ(entry->blocksize, 0);
    ASSERT_EQ(entry->timings_32.size(), 80u);
    ASSERT_EQ(entry->timings_64.size(), 80u);
    // The event timing covers the kernel: every 64-wide launch slept 5 ms.
    for (float t : entry->timings_64) EXPECT_GE(t, 4.9f);

    for (int call = 161; call <= 164; ++call) {
        Call c = tuned_launch(dev, 1, k, n, log, 100, 5000);
        EXPECT_EQ(c.blocksize, 32) << call;
        EXPECT_FALSE(c.timed) << call;
    }
    EXPECT_EQ(entry->blocksize, 32);
    EXPECT_TRUE(entry->timings_32.empty());
    EXPECT_TRUE(entry->timings_64.empty());
}

TEST(Autotune, SlowerThirtyTwoChoosesSixtyFour) {
    const int dev = 12, k = 128, n = 128;
    std::vector<int> log;
    log.reserve(200);
    for (int call = 1; call <= 160; ++call) tuned_launch(dev, 3, k, n, log, 5000, 100);
    Call c = tuned_launch(dev, 3, k, n, log, 5000, 100);
    EXPECT_EQ(c.blocksize, 64);
    EXPECT_FALSE(c.timed);
}

TEST(Autotune, InterquartileMean) {
    std::vector<float> v = {8, 1, 7, 2, 6, 3, 5, 4};
    EXPECT_FLOAT_EQ(iqm(v), 4.5f);  // sorted indices 2 .. 5: 3, 4, 5, 6
    EXPECT_EQ(v, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));

    // With 80 values the lowest and highest 20 do not count.
    std::vector<float> w;
    for (int i = 0; i < 20; ++i) w.push_back(-1000.0f);
    for (int i = 0; i < 40; ++i) w.push_back(2.0f + (i % 2));
    for (int i = 0; i < 20; ++i) w.push_back(1e6f);
    EXPECT_FLOAT_EQ(iqm(w), 2.5f);
}

TEST(Autotune, SelectTiesAndNaNKeepSixtyFour) {
    auto decide = [](std::vector<float> t32, std::vector<float> t64) {
        AT_Result r;
        r.timings_32 = t32;
        r.timings_64 = t64;
        at_select(&r);
        EXPECT_TRUE(r.timings_32.empty());
        EXPECT_TRUE(r.timings_64.empty());
        return r.blocksize;
    };
    std::vector<float> fast(80, 1.0f), slow(80, 2.0f), nan_list(80, NAN);
    EXPECT_EQ(decide(fast, slow), 32);
    EXPECT_EQ(decide(slow, fast), 64);
    EXPECT_EQ(decide(fast, fast), 64);
    EXPECT_EQ(decide(nan_list, slow), 64);
    EXPECT_EQ(decide(fast, nan_list), 64);
    // Outliers outside the middle half do not decide: 32 has the worse extremes, the better middle.
    std::vector<float> t32(80, 1.0f), t64(80, 1.5f);
    for (int i = 0; i < 20; ++i) t32[i] = 100.0f;
    for (int i = 60; i < 80; ++i) t64[i] = 0.001f;
    EXPECT_EQ(decide(t32, t64), 32);
}

TEST(Autotune, KeyLayout) {
    EXPECT_EQ(at_key(1, 2, 3, 4), (1ull << 48) | (2ull << 32) | (4ull << 16) | 3ull);
    EXPECT_NE(at_get(0, 1, 4096, 4096), at_get(1, 1, 4096, 4096));  // devices are tuned independently
    EXPECT_EQ(at_get(0, 1, 4096, 4096), at_get(0, 1, 4096, 4096));
}

// Five rows or more: no entry is created; a decided entry of the largest existing m among 4 .. 1
// is reused, an undecided one hides smaller ones, and otherwise the size rule applies.
TEST(Autotune, LargeBatchesReuseOrFallBack) {
    AT_Result* timed = nullptr;
    const int dev = 13;
    size_t entries = at_results.size();
    EXPECT_EQ(at_blocksize(dev, 16, 4096, 11008, &timed), 32);
    EXPECT_EQ(timed, nullptr);
    EXPECT_EQ(at_blocksize(dev, 16, 4096, 14336, &timed), 64);
    EXPECT_EQ(at_blocksize(dev, 33, 12000, 100, &timed), 64);
    EXPECT_EQ(at_results.size(), entries);

    at_get(dev, 2, 4096, 14336)->blocksize = 32;
    EXPECT_EQ(at_blocksize(dev, 16, 4096, 14336, &timed), 32);
    at_get(dev, 4, 4096, 14336);  // still collecting: hides the decided m = 2 entry
    EXPECT_EQ(at_blocksize(dev, 16, 4096, 14336, &timed), 64);
    at_get(dev, 4, 4096, 14336)->blocksize = 32;
    EXPECT_EQ(at_blocksize(dev, 5, 4096, 14336, &timed), 32);
    EXPECT_EQ(timed, nullptr);
}

}  // namespace
