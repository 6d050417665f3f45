// The kernel pickers against the selection rules: which compiled variant every (m_count, mask,
// routing flags, blocksize) gets, written here from the rules, not from the tables.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "hip/kernel_select.h"
#include "hip/q_gemm_kernel.h"

// The compiled variants by the rules: for every mask with a variant of its own, m_count 1 to 4,
// blocksize 32 and 64 and the three flag pairs (weighted output only with routing weights); for
// GPTQ, m_count 1 to 4 and the same flag pairs. X(m, mask, r, w, bs) / X(m, r, w) per variant.
#define EACH_QUILT_FLAGS(X, m, mask, bs) X(m, mask, false, false, bs) X(m, mask, true, false, bs) X(m, mask, true, true, bs)
#define EACH_QUILT_VARIANT_OF_MASK(X, mask)                                                             \
    EACH_QUILT_FLAGS(X, 1, mask, 32) EACH_QUILT_FLAGS(X, 1, mask, 64) EACH_QUILT_FLAGS(X, 2, mask, 32) \
    EACH_QUILT_FLAGS(X, 2, mask, 64) EACH_QUILT_FLAGS(X, 3, mask, 32) EACH_QUILT_FLAGS(X, 3, mask, 64) \
    EACH_QUILT_FLAGS(X, 4, mask, 32) EACH_QUILT_FLAGS(X, 4, mask, 64)
#define EACH_GPTQ_FLAGS(X, m) X(m, false, false) X(m, true, false) X(m, true, true)
#define EACH_GPTQ_VARIANT(X) EACH_GPTQ_FLAGS(X, 1) EACH_GPTQ_FLAGS(X, 2) EACH_GPTQ_FLAGS(X, 3) EACH_GPTQ_FLAGS(X, 4)

// The variants are compiled in the units; refer to them without instantiating them here.
#define EXTERN_QUILT(m, mask, r, w, bs) \
    extern template void gemm_half_q_half_kernel<m, mask, r, w, bs>(QUILT_KERNEL_PARAMS);
#define EXTERN_QUILT_MASK(mask) EACH_QUILT_VARIANT_OF_MASK(EXTERN_QUILT, mask)
QUILT_A_MASKS(EXTERN_QUILT_MASK)
QUILT_B_MASKS(EXTERN_QUILT_MASK)

#define EXTERN_GPTQ(m, r, w) extern template void gemm_half_q_half_gptq_kernel<m, r, w>(GPTQ_KERNEL_PARAMS);
EACH_GPTQ_VARIANT(EXTERN_GPTQ)

namespace {

using QuiltKey = std::tuple<int, int, bool, bool, int>;  // m_count, mask, use_r_weights, weighted_output, blocksize
using GptqKey = std::tuple<int, bool, bool>;

const std::map<QuiltKey, fp_gemm_half_q_half_kernel>& quilt_variants() {
    static const auto* variants = [] {
        auto* v = new std::map<QuiltKey, fp_gemm_half_q_half_kernel>();
#define ADD_QUILT(m, mask, r, w, bs) (*v)[QuiltKey(m, mask, r, w, bs)] = &gemm_half_q_half_kernel<m, mask, r, w, bs>;
#define ADD_QUILT_MASK(mask) EACH_QUILT_VARIANT_OF_MASK(ADD_QUILT, mask)
        QUILT_A_MASKS(ADD_QUILT_MASK)
        QUILT_B_MASKS(ADD_QUILT_MASK)
        return v;
    }();
    return *variants;
}

const std::map<GptqKey, fp_gemm_half_q_half_gptq_kernel>& gptq_variants() {
    static const auto* variants = [] {
        auto* v = new std::map<GptqKey, fp_gemm_half_q_half_gptq_kernel>();
#define ADD_GPTQ(m, r, w) (*v)[GptqKey(m, r, w)] = &gemm_half_q_half_gptq_kernel<m, r, w>;
        EACH_GPTQ_VARIANT(ADD_GPTQ)
        return v;
    }();
    return *variants;
}

const std::set<int> own_masks = {2, 4, 6, 8, 12, 14, 16, 24, 32, 48, 10, 20, 38, 40, 128, 140, 152, 160, 172, 176, 190};
const std::set<int> a_masks = {2, 4, 6, 8, 12, 14, 16, 24, 32, 48};

bool compiled_flags(bool r, bool w) { return !(w && !r); }

// The variant a call should get: its own mask's variant, else the general one; null outside the
// compiled m_count, flag pairs and blocksizes.
fp_gemm_half_q_half_kernel expected_quilt(int m, int mask, bool r, bool w, int bs) {
    if (m < 1 || m > 4 || !compiled_flags(r, w) || (bs != 32 && bs != 64)) return nullptr;
    int variant = own_masks.count(mask) ? mask : 190;
    return quilt_variants().at(QuiltKey(m, variant, r, w, bs));
}

std::vector<int> probe_masks() {
    std::vector<int> masks;
    for (int p = -3; p <= 300; ++p) masks.push_back(p);
    for (int p : {INT_MIN, INT_MIN + 2, INT_MAX, 1 << 16, (1 << 16) | 8, INT_MIN + 10}) masks.push_back(p);
    return masks;
}

const bool kFlags[4][2] = {{false, false}, {true, false}, {true, true}, {false, true}};

TEST(KernelSelect, QuiltPickerFollowsTheTables) {
    ASSERT_EQ(quilt_variants().size(), 504u);
    for (int m = 0; m <= 5; ++m)
        for (auto& f : kFlags)
            for (int bs : {16, 32, 48, 64, 128})
                for (int mask : probe_masks())
                    ASSERT_EQ(pick_gemm_half_q_half_kernel(m, mask, f[0], f[1], bs), expected_quilt(m, mask, f[0], f[1], bs))
                        << "m_count " << m << " mask " << mask << " flags " << f[0] << f[1] << " blocksize " << bs;
}

TEST(KernelSelect, QuiltNamedCases) {
    auto variant = [](int m, int mask, bool r, bool w, int bs) { return quilt_variants().at(QuiltKey(m, mask, r, w, bs)); };
    EXPECT_EQ(pick_gemm_half_q_half_kernel(1, 8, false, false, 32), variant(1, 8, false, false, 32));
    EXPECT_EQ(pick_gemm_half_q_half_kernel(4, 10, true, true, 64), variant(4, 10, true, true, 64));
    for (int mask : {18, 0, 64, 255}) EXPECT_EQ(pick_gemm_half_q_half_kernel(2, mask, true, false, 64), variant(2, 190, true, false, 64));
    for (int mask : {8, 10, 190}) EXPECT_EQ(pick_gemm_half_q_half_kernel(1, mask, false, false, 48), nullptr);
    EXPECT_EQ(pick_gemm_half_q_half_kernel(1, 8, false, true, 32), nullptr);
    EXPECT_EQ(pick_gemm_half_q_half_kernel(0, 8, false, false, 32), nullptr);
    EXPECT_EQ(pick_gemm_half_q_half_kernel(5, 8, false, false, 32), nullptr);
}

// The two tables on their own: "a" answers only for its ten masks, "b" for its own and otherwise with
// the general variant; each numbered picker only for its flag pair.
TEST(KernelSelect, TablesAndNumberedPickers) {
    for (int mask : probe_masks()) {
        for (int bs : {32, 64}) {
            auto a = map_m_count_quilt_a<3, true, false>::pick_gemm_half_q_half_kernel(mask, bs);
            auto b = map_m_count_quilt_b<3, true, false>::pick_gemm_half_q_half_kernel(mask, bs);
            EXPECT_EQ(a, a_masks.count(mask) ? quilt_variants().at(QuiltKey(3, mask, true, false, bs)) : nullptr) << mask;
            int bv = (own_masks.count(mask) && !a_masks.count(mask)) ? mask : 190;
            EXPECT_EQ(b, quilt_variants().at(QuiltKey(3, bv, true, false, bs))) << mask;
        }
        EXPECT_EQ((map_m_count_quilt_a<1, false, false>::pick_gemm_half_q_half_kernel(mask, 33)), nullptr);
        EXPECT_EQ((map_m_count_quilt_b<1, false, false>::pick_gemm_half_q_half_kernel(mask, 33)), nullptr);
    }
    using Picker = fp_gemm_half_q_half_kernel (*)(int, int, bool, bool, int);
    const Picker pickers[3][2] = {{pick_gemm_half_q_half_kernel_1a, pick_gemm_half_q_half_kernel_1b},
                                  {pick_gemm_half_q_half_kernel_2a, pick_gemm_half_q_half_kernel_2b},
                                  {pick_gemm_half_q_half_kernel_3a, pick_gemm_half_q_half_kernel_3b}};
    for (int n = 0; n < 3; ++n)
        for (auto& f : kFlags) {
            bool mine = f[0] == kFlags[n][0] && f[1] == kFlags[n][1];
            EXPECT_EQ(pickers[n][0](2, 8, f[0], f[1], 32), mine ? quilt_variants().at(QuiltKey(2, 8, f[0], f[1], 32)) : nullptr);
            EXPECT_EQ(pickers[n][0](2, 10, f[0], f[1], 32), nullptr);
            EXPECT_EQ(pickers[n][1](2, 10, f[0], f[1], 32), mine ? quilt_variants().at(QuiltKey(2, 10, f[0], f[1], 32)) : nullptr);
            EXPECT_EQ(pickers[n][1](2, 8, f[0], f[1], 32), mine ? quilt_variants().at(QuiltKey(2, 190, f[0], f[1], 32)) : nullptr);
        }
}

TEST(KernelSelect, GptqPicker) {
    ASSERT_EQ(gptq_variants().size(), 12u);
    for (int m = -1; m <= 6; ++m)
        for (auto& f : kFlags) {
            fp_gemm_half_q_half_gptq_kernel want =
                (m >= 1 && m <= 4 && compiled_flags(f[0], f[1])) ? gptq_variants().at(GptqKey(m, f[0], f[1])) : nullptr;
            EXPECT_EQ(pick_gemm_half_q_half_gptq_kernel(m, f[0], f[1]), want) << m << f[0] << f[1];
        }
    EXPECT_EQ(pick_gemm_half_q_half_gptq_kernel_3(4, true, true), gptq_variants().at(GptqKey(4, true, true)));
    EXPECT_EQ(pick_gemm_half_q_half_gptq_kernel_1(4, true, true), nullptr);
    EXPECT_EQ(pick_gemm_half_q_half_gptq_kernel(4, false, true), nullptr);
}

}  // namespace
