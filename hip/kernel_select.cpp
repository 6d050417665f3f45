/*
 * Finds a compiled kernel variant by asking the pickers of the separate units in turn and
 * returning the first non-null handle. The quilt and GPTQ functions work the same way, keep no
 * state and launch nothing.
 */
#include "hip/kernel_select.h"

// Each numbered picker answers only for its own flag pair, so at most one of them is non-null.
fp_gemm_half_q_half_kernel pick_gemm_half_q_half_kernel(int m_count, int kernel_p, bool use_r_weights,
                                                        bool weighted_output, int blocksize) {
    // Order does not change the result, but a picker left out of this array makes its variants
    // unreachable from here.
    fp_gemm_half_q_half_kernel (*const pickers[])(int, int, bool, bool, int) = {
        pick_gemm_half_q_half_kernel_1a, pick_gemm_half_q_half_kernel_1b, pick_gemm_half_q_half_kernel_2a,
        pick_gemm_half_q_half_kernel_2b, pick_gemm_half_q_half_kernel_3a, pick_gemm_half_q_half_kernel_3b};
    for (auto picker : pickers) {
        fp_gemm_half_q_half_kernel kernel = picker(m_count, kernel_p, use_r_weights, weighted_output, blocksize);
        if (kernel) return kernel;
    }
    // Every picker declined, so a caller must test for null before launching the handle.
    return nullptr;
}

fp_gemm_half_q_half_gptq_kernel pick_gemm_half_q_half_gptq_kernel(int m_count, bool use_r_weights,
                                                                  bool weighted_output) {
    // No mask or block size takes part here, so one picker per flag pair is enough.
    fp_gemm_half_q_half_gptq_kernel (*const pickers[])(int, bool, bool) = {
        pick_gemm_half_q_half_gptq_kernel_1, pick_gemm_half_q_half_gptq_kernel_2,
        pick_gemm_half_q_half_gptq_kernel_3};
    for (auto picker : pickers) {
        fp_gemm_half_q_half_gptq_kernel kernel = picker(m_count, use_r_weights, weighted_output);
        if (kernel) return kernel;
    }
    return nullptr;
}
