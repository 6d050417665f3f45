// Debug printer of device memory and the (disabled) profiling hooks.
#include <gtest/gtest.h>

#include <vector>

#include "cpp/profiling.h"
#include "hip/util.h"

TEST(Util, PrintGlobalMemFormat) {
    // Each value is exactly representable in half precision, so the six printed decimals carry no
    // rounding error and the text can be compared exactly.
    std::vector<half> values = {__float2half_rn(1.5f), __float2half_rn(-2.0f), __float2half_rn(0.125f),
                                __float2half_rn(100.0f), __float2half_rn(0.0f), __float2half_rn(-0.5f)};
    half* dev = nullptr;
    // ASSERT rather than EXPECT: a failed allocation ends the test here, before the null pointer
    // is used.
    ASSERT_EQ(hipMalloc(&dev, values.size() * sizeof(half)), hipSuccess);
    ASSERT_EQ(hipMemcpy(dev, values.data(), values.size() * sizeof(half), hipMemcpyHostToDevice), hipSuccess);

    testing::internal::CaptureStdout();
    print_global_mem(dev, 2, 3, 3);
    std::string out = testing::internal::GetCapturedStdout();
    // Numbers are right-aligned to ten characters with two spaces between them, so 100.000000
    // fills its column.
    EXPECT_EQ(out,
              "   0:   1.500000   -2.000000    0.125000\n"
              "   1: 100.000000    0.000000   -0.500000\n");

    // A row step longer than the row: the second row starts 4 halves in, and stays inside the copy.
    testing::internal::CaptureStdout();
    // The last element read is 1 * 4 + 1 = 5, the final one of six; a third column would run past
    // the allocation.
    print_global_mem(dev, 2, 2, 4);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "   0:   1.500000   -2.000000\n"
              "   1:   0.000000   -0.500000\n");

    // With zero columns each row still prints its label, the space after the colon and a newline.
    testing::internal::CaptureStdout();
    print_global_mem(dev, 2, 0, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "   0: \n   1: \n");
    EXPECT_EQ(hipFree(dev), hipSuccess);
}

TEST(Util, ProfilingHooksRecordNothing) {
    profile_start("stage");
    profile_stop();
    testing::internal::CaptureStdout();
    profile_results();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The start/stop pair above must leave no entry behind.
    EXPECT_TRUE(all_stages.empty());
}
