// The annealer's cooling schedule and seeded search, and the quantization launchers' empty shapes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "cpp/sim_anneal.h"
#include "hip/quantize.h"

// Checks the annealer on the host, then the launchers on the device. The step count is the
// truncated ratio of two logarithms: a negative or NaN ratio gives 0 steps, while +inf throws
// because no integer can hold it. The search tests compare whole outcomes, and the launcher test
// drains the device before it reads host variables or the error state.
TEST(QuantAnneal, CoolingSteps) {
    EXPECT_EQ(sim_anneal_cooling_steps(1.0f, 0.9f, 0.01f), 43);  // trunc(ln 0.01 / ln 0.9) in float
    EXPECT_EQ(sim_anneal_cooling_steps(1.0f, 0.9f, 1e-4f), 87);
    EXPECT_EQ(sim_anneal_cooling_steps(1.0f, 0.9f, 2.0f), 0);    // negative: no step
    EXPECT_EQ(sim_anneal_cooling_steps(1.0f, 0.9f, 1.0f), 0);
    EXPECT_EQ(sim_anneal_cooling_steps(1.0f, 1.0f, 0.5f), 0);    // -inf
    EXPECT_EQ(sim_anneal_cooling_steps(1.0f, 1.0f, 1.0f), 0);    // 0 / 0
    EXPECT_EQ(sim_anneal_cooling_steps(1.0f, -0.5f, 0.5f), 0);   // log of a negative factor: NaN
    // ln 0 is -inf and ln 0.9 is negative, so the ratio is +inf; in the next case ln 2 / ln 1
    // divides a positive number by zero.
    EXPECT_THROW(sim_anneal_cooling_steps(1.0f, 0.9f, 0.0f), std::runtime_error);  // +inf
    EXPECT_THROW(sim_anneal_cooling_steps(1.0f, 1.0f, 2.0f), std::runtime_error);
}

TEST(QuantAnneal, SeededSearchIsRepeatable) {
    AnnealSlotList slots;
    for (int k = 0; k < 12; ++k) {
        std::vector<AnnealOption> options;
        // The integer rises with n as the float falls: slot 4 gets (1, 1), (3, 1/2), (5, 1/3), (7,
        // 1/4), (9, 1/5). One integer per slot sums to between 12 and 108, so the 40 passed below
        // lies inside that range.
        for (int n = 0; n < 5; ++n) options.emplace_back(uint64_t(1 + n * (k % 3 + 1)), 1.0f / float(1 + n + k % 4));
        slots.push_back(options);
    }
    AnnealOutcome a = sim_anneal_search(slots, 40, 1.0f, 0.9f, 0.01f, 300, 2.0f, 1234u);
    AnnealOutcome b = sim_anneal_search(slots, 40, 1.0f, 0.9f, 0.01f, 300, 2.0f, 1234u);
    EXPECT_EQ(std::get<1>(a), std::get<1>(b));
    EXPECT_EQ(std::get<2>(a), std::get<2>(b));
    EXPECT_EQ(std::get<3>(a), std::get<3>(b));
    EXPECT_LE(std::get<3>(a), 40u);
}

TEST(QuantAnneal, EmptyInputs) {
    AnnealOutcome none = sim_anneal_search({}, 10, 1.0f, 0.9f, 0.01f, 100, 2.0f, 1u);
    EXPECT_TRUE(std::get<0>(none).empty());
    EXPECT_TRUE(std::get<1>(none).empty());
    EXPECT_EQ(std::get<2>(none), 0.0f);
    EXPECT_EQ(std::get<3>(none), 0u);
    EXPECT_EQ(std::get<4>(none), 0.0f);
    AnnealSlotList empty_slot = {{AnnealOption(1, 0.5f)}, {}};
    // The throw is expected even though 1.0, 0.9, 2.0 gives zero cooling steps in the first test.
    EXPECT_THROW(sim_anneal_search(empty_slot, 10, 1.0f, 0.9f, 2.0f, 0, 2.0f, 1u), std::runtime_error);
}

TEST(QuantLaunchers, EmptyShapesLaunchNothing) {
    (void)hipGetLastError();
    float x = 1.0f, y = 2.0f, z = 3.0f;
    // A zero in either size must be enough to skip the launch, so both positions are tried.
    vv_mul_sub_cuda(&x, &y, &z, 0, 4);
    vv_mul_sub_cuda(&x, &y, &z, 1, 0);
    quantize_cuda(&x, &z, &y, nullptr, 0, 5, 8.0f, 15.0f);
    quantize_err_cuda(&x, &z, &y, 3, 0, 8.0f, 15.0f, 2.0f, 0.5f, 1.5f, 4);
    fused_quantize_adjust_cuda(&x, &z, &y, nullptr, &x, &z, 0, 1, 0, 8.0f, 15.0f);
    quantize_rtn_cuda(&z, &y, nullptr, 0, 1, 0, 8.0f, 15.0f);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    // hipGetLastError also resets the stored error, so the call at the top keeps earlier failures
    // out of this check.
    EXPECT_EQ(hipGetLastError(), hipSuccess);  // no zero-sized grid was handed to the device
    EXPECT_EQ(z, 3.0f);

    // One row through the update kernel: z -= x * y with a single rounding.
    vv_mul_sub_cuda(&x, &y, &z, 1, 1);
    // Launches are asynchronous, so z is read only after this wait; 3 - 1 * 2 leaves 1.
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    EXPECT_EQ(z, 1.0f);
}
