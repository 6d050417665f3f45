// What the variant units share: the explicit instantiations of one flag pair's variants, the two
// mask tables and the numbered pickers. Each unit defines UNIT_R and UNIT_W (its flag pair) and
// expands the macros below once; only the units include this header.
#pragma once

#include "hip/kernel_select.h"
#include "hip/q_gemm_kernel.h"

// ---- explicit instantiations -------------------------------------------------------------------
#define INSTANTIATE_QUILT_VARIANT(m, mask, bs) \
    template __global__ void gemm_half_q_half_kernel<m, mask, UNIT_R, UNIT_W, bs>(QUILT_KERNEL_PARAMS);
// One use yields eight kernels, m = 1 to 4 at block sizes 32 and 64, which are the same m_count
// and blocksize values the pickers below accept. UNIT_R and UNIT_W are filled in where the macro
// is expanded, so both must be defined by then.
#define INSTANTIATE_QUILT_MASK(mask)                                                                     \
    INSTANTIATE_QUILT_VARIANT(1, mask, 32) INSTANTIATE_QUILT_VARIANT(1, mask, 64)                       \
    INSTANTIATE_QUILT_VARIANT(2, mask, 32) INSTANTIATE_QUILT_VARIANT(2, mask, 64)                       \
    INSTANTIATE_QUILT_VARIANT(3, mask, 32) INSTANTIATE_QUILT_VARIANT(3, mask, 64)                       \
    INSTANTIATE_QUILT_VARIANT(4, mask, 32) INSTANTIATE_QUILT_VARIANT(4, mask, 64)
// The GPTQ kernels take neither a mask nor a block size as template arguments, so four instances
// cover a flag pair. They are the four whose addresses DEFINE_GPTQ_PICKER puts in its table.
#define INSTANTIATE_GPTQ_VARIANTS                                                                        \
    template __global__ void gemm_half_q_half_gptq_kernel<1, UNIT_R, UNIT_W>(GPTQ_KERNEL_PARAMS);       \
    template __global__ void gemm_half_q_half_gptq_kernel<2, UNIT_R, UNIT_W>(GPTQ_KERNEL_PARAMS);       \
    template __global__ void gemm_half_q_half_gptq_kernel<3, UNIT_R, UNIT_W>(GPTQ_KERNEL_PARAMS);       \
    template __global__ void gemm_half_q_half_gptq_kernel<4, UNIT_R, UNIT_W>(GPTQ_KERNEL_PARAMS);

// ---- the mask tables ---------------------------------------------------------------------------
// "a" table: masks 2, 4, ..., 48 at index (mask - 2) / 2; (kernel_p - 2) rotated right by one bit
// sends odd masks and masks outside that range to an index of 24 or more.
#define QUILT_A_ENTRY(mask, bs) &gemm_half_q_half_kernel<m_count, mask, use_r_weights, weighted_output, bs>
// The list is positional: entry i stands for mask 2 * i + 2, so mask 12 sits at index 5, 24 at 11,
// 32 at 15 and 48 at 23. The nullptr entries keep the places of masks without a variant. Dropping
// one would still compile, with the last slot filled with null, but would move every later mask to
// a wrong kernel.
#define QUILT_A_TABLE(bs)                                                                                  \
    {                                                                                                      \
        QUILT_A_ENTRY(2, bs), QUILT_A_ENTRY(4, bs), QUILT_A_ENTRY(6, bs), QUILT_A_ENTRY(8, bs),           \
            nullptr /* 10 */, QUILT_A_ENTRY(12, bs), QUILT_A_ENTRY(14, bs), QUILT_A_ENTRY(16, bs),        \
            nullptr /* 18 */, nullptr /* 20 */, nullptr /* 22 */, QUILT_A_ENTRY(24, bs), nullptr /* 26 */, \
            nullptr /* 28 */, nullptr /* 30 */, QUILT_A_ENTRY(32, bs), nullptr /* 34 */, nullptr /* 36 */, \
            nullptr /* 38 */, nullptr /* 40 */, nullptr /* 42 */, nullptr /* 44 */, nullptr /* 46 */,      \
            QUILT_A_ENTRY(48, bs)                                                                          \
    }

// Finds a variant for exactly this kernel_p and has no general kernel to fall back on: a mask
// without an entry gives null, where the "b" picker would still return a kernel. Callers must test
// the result before launching.
template <int m_count, bool use_r_weights, bool weighted_output>
fp_gemm_half_q_half_kernel map_m_count_quilt_a<m_count, use_r_weights, weighted_output>::pick_gemm_half_q_half_kernel(
    int kernel_p, int blocksize) {
    // The entries depend on the three template arguments, so each instantiation of this method has
    // its own pair of tables. Only the mask and the block size are left to choose at run time.
    static const fp_gemm_half_q_half_kernel table_32[24] = QUILT_A_TABLE(32);
    static const fp_gemm_half_q_half_kernel table_64[24] = QUILT_A_TABLE(64);
    // Must come before the lookup, because the return below takes every block size other than 32
    // as 64.
    if (blocksize != 32 && blocksize != 64) return nullptr;
    // The subtraction is done unsigned so that masks below 2 wrap to huge values instead of going
    // negative: kernel_p = 0 gives 0xFFFFFFFE, whose index 0x7FFFFFFF is far out of range.
    const uint32_t d = (uint32_t)kernel_p - 2u;
    // The lowest bit of d moves to bit 31, so an odd mask becomes a huge index. Mask 12 gives d =
    // 10 and index 5; mask 7 gives d = 5 and index 0x80000002.
    const uint32_t index = (d >> 1) | (d << 31);
    // This one comparison rejects odd, too small and too large masks together. Mask 48 gives index
    // 23 and passes, mask 50 gives 24 and does not.
    if (index >= 24) return nullptr;
    // Still null for an even mask in range whose entry is a placeholder, such as 10 or 18.
    return blocksize == 32 ? table_32[index] : table_64[index];
}

// "b" table: its masks by value, everything else the general variant.
#define QUILT_B_CASE(mask)                                                                                 \
    case mask:                                                                                             \
        return blocksize == 32 ? &gemm_half_q_half_kernel<m_count, mask, use_r_weights, weighted_output, 32> \
                               : &gemm_half_q_half_kernel<m_count, mask, use_r_weights, weighted_output, 64>;

// Masks in QUILT_B_MASKS get a kernel compiled for that very mask; any other value gets the
// QUILT_GENERAL_MASK kernel. Once the block size is accepted, the result is therefore never null,
// whatever kernel_p holds.
template <int m_count, bool use_r_weights, bool weighted_output>
fp_gemm_half_q_half_kernel map_m_count_quilt_b<m_count, use_r_weights, weighted_output>::pick_gemm_half_q_half_kernel(
    int kernel_p, int blocksize) {
    // The cases and the default test only for 32, so without this check any other size would get a
    // kernel built for blocks of 64.
    if (blocksize != 32 && blocksize != 64) return nullptr;
    switch (kernel_p) {
        // The list macro applies QUILT_B_CASE to each of its masks, so a mask added there becomes
        // a case here. The masks must be distinct constants, since a repeated one is a duplicate
        // case label and does not compile.
        QUILT_B_MASKS(QUILT_B_CASE)
        default:
            return blocksize == 32
                       ? &gemm_half_q_half_kernel<m_count, QUILT_GENERAL_MASK, use_r_weights, weighted_output, 32>
                       : &gemm_half_q_half_kernel<m_count, QUILT_GENERAL_MASK, use_r_weights, weighted_output, 64>;
    }
}

// ---- numbered pickers --------------------------------------------------------------------------
#define DEFINE_QUILT_PICKER(name, table)                                                                 \
    template struct table<1, UNIT_R, UNIT_W>;                                                            \
    template struct table<2, UNIT_R, UNIT_W>;                                                            \
    template struct table<3, UNIT_R, UNIT_W>;                                                            \
    template struct table<4, UNIT_R, UNIT_W>;                                                            \
    fp_gemm_half_q_half_kernel name(int m_count, int kernel_p, bool use_r_weights, bool weighted_output, \
                                    int blocksize) {                                                     \
        if (use_r_weights != UNIT_R || weighted_output != UNIT_W) return nullptr;                        \
        switch (m_count) {                                                                               \
            case 1: return table<1, UNIT_R, UNIT_W>::pick_gemm_half_q_half_kernel(kernel_p, blocksize);  \
            case 2: return table<2, UNIT_R, UNIT_W>::pick_gemm_half_q_half_kernel(kernel_p, blocksize);  \
            case 3: return table<3, UNIT_R, UNIT_W>::pick_gemm_half_q_half_kernel(kernel_p, blocksize);  \
            case 4: return table<4, UNIT_R, UNIT_W>::pick_gemm_half_q_half_kernel(kernel_p, blocksize);  \
            default: return nullptr;                                                                     \
        }                                                                                                \
    }

// Null means either that the flags are not this unit's pair or that m_count lies outside 1 to 4.
// The range test has to precede the lookup, because m_count - 1 indexes the table directly:
// m_count = 4 reads table[3], while 0 would read before its start.
#define DEFINE_GPTQ_PICKER(name)                                                                              \
    fp_gemm_half_q_half_gptq_kernel name(int m_count, bool use_r_weights, bool weighted_output) {             \
        static const fp_gemm_half_q_half_gptq_kernel table[4] = {                                             \
            &gemm_half_q_half_gptq_kernel<1, UNIT_R, UNIT_W>, &gemm_half_q_half_gptq_kernel<2, UNIT_R, UNIT_W>, \
            &gemm_half_q_half_gptq_kernel<3, UNIT_R, UNIT_W>, &gemm_half_q_half_gptq_kernel<4, UNIT_R, UNIT_W>}; \
        if (use_r_weights != UNIT_R || weighted_output != UNIT_W) return nullptr;                             \
        if (m_count < 1 || m_count > 4) return nullptr;                                                       \
        return table[m_count - 1];                                                                            \
    }
