// Choice among the compiled variants of the fused quantized GEMM kernels.
//
// A kernel handle is the address of one instantiation of the kernel template (its host-side launch
// entry); pickers return null where no variant is compiled. Quilt variants are
// gemm_half_q_half_kernel<m_count, kernel_p, use_r_weights, weighted_output, blocksize>, GPTQ variants
// gemm_half_q_half_gptq_kernel<m_count, use_r_weights, weighted_output>. The variants live in the
// units unit_quilt_{1,2,3}{a,b} and unit_gptq_{1,2,3}, one per flag pair (1 = no routing weights,
// 2 = routing weights, 3 = routing weights with weighted output) and, for quilt, per mask table.
#pragma once

#include <cstdint>

#include "hip/platform.h"

// Parameter types of the two kernel templates (hip/q_gemm_kernel.h): the handle types below and every
// declaration or instantiation of a variant use these lists.
#define QUILT_KERNEL_PARAMS                                                                            \
    const half*, const uint32_t*, const uint32_t*, const half*, half*, const int, const int, const int, \
        const int, const uint16_t*, const uint16_t*, const int, const int, const int, const int, const int, \
        const int, const bool, const half*, const int
#define GPTQ_KERNEL_PARAMS                                                                              \
    const half*, const uint32_t*, const uint32_t*, const half*, half*, const int, const int, const int, \
        const int, const int, const uint16_t*, const int, const bool, const half*, const int

typedef void (*fp_gemm_half_q_half_kernel)(QUILT_KERNEL_PARAMS);

typedef void (*fp_gemm_half_q_half_gptq_kernel)(GPTQ_KERNEL_PARAMS);

// Bit-width masks (bit b - 1 set for b-bit rows) with a variant of their own. Masks of the "a" table
// are found by index, those of the "b" table by value; every other mask runs the general variant
// 190, which handles all six bands.
#define QUILT_A_MASKS(X) X(2) X(4) X(6) X(8) X(12) X(14) X(16) X(24) X(32) X(48)
#define QUILT_B_MASKS(X) X(10) X(20) X(38) X(40) X(128) X(140) X(152) X(160) X(172) X(176) X(190)
#define QUILT_GENERAL_MASK 190

template <int m_count, bool use_r_weights, bool weighted_output>
struct map_m_count_quilt_a {
    static fp_gemm_half_q_half_kernel pick_gemm_half_q_half_kernel(int kernel_p, int blocksize);
};

template <int m_count, bool use_r_weights, bool weighted_output>
struct map_m_count_quilt_b {
    static fp_gemm_half_q_half_kernel pick_gemm_half_q_half_kernel(int kernel_p, int blocksize);
};

fp_gemm_half_q_half_kernel pick_gemm_half_q_half_kernel(int m_count, int kernel_p, bool use_r_weights,
                                                        bool weighted_output, int blocksize);
fp_gemm_half_q_half_kernel pick_gemm_half_q_half_kernel_1a(int m_count, int kernel_p, bool use_r_weights,
                                                           bool weighted_output, int blocksize);
fp_gemm_half_q_half_kernel pick_gemm_half_q_half_kernel_1b(int m_count, int kernel_p, bool use_r_weights,
                                                           bool weighted_output, int blocksize);
fp_gemm_half_q_half_kernel pick_gemm_half_q_half_kernel_2a(int m_count, int kernel_p, bool use_r_weights,
                                                           bool weighted_output, int blocksize);
fp_gemm_half_q_half_kernel pick_gemm_half_q_half_kernel_2b(int m_count, int kernel_p, bool use_r_weights,
                                                           bool weighted_output, int blocksize);
fp_gemm_half_q_half_kernel pick_gemm_half_q_half_kernel_3a(int m_count, int kernel_p, bool use_r_weights,
                                                           bool weighted_output, int blocksize);
fp_gemm_half_q_half_kernel pick_gemm_half_q_half_kernel_3b(int m_count, int kernel_p, bool use_r_weights,
                                                           bool weighted_output, int blocksize);

fp_gemm_half_q_half_gptq_kernel pick_gemm_half_q_half_gptq_kernel(int m_count, bool use_r_weights,
                                                                  bool weighted_output);
fp_gemm_half_q_half_gptq_kernel pick_gemm_half_q_half_gptq_kernel_1(int m_count, bool use_r_weights,
                                                                    bool weighted_output);
fp_gemm_half_q_half_gptq_kernel pick_gemm_half_q_half_gptq_kernel_2(int m_count, bool use_r_weights,
                                                                    bool weighted_output);
fp_gemm_half_q_half_gptq_kernel pick_gemm_half_q_half_gptq_kernel_3(int m_count, bool use_r_weights,
                                                                    bool weighted_output);
