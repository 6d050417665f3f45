/*
 * Runs the quantized parts of an attention layer on either side of the attention core. The first
 * forward turns the hidden state into rotated queries and keys plus values; the second projects
 * the attention result back into the hidden state. Both take their scratch buffers from outside
 * and reuse them from step to step, so the order of the steps matters. The hidden state must stay
 * intact between the two calls when the layer has a residual.
 */
#include "hip/q_attn.h"

#include "hip/head_norm.h"
#include "hip/layer_norm.h"
#include "hip/q_gemm.h"
#include "hip/q_matrix.h"
#include "hip/rms_norm.h"
#include "hip/rope.h"

// Only stores the pointers and sizes. The adapter tables start empty, so no adapter is applied
// until they are filled.
QAttn::QAttn(half* _layernorm, half* _layernorm_bias, bool _layernorm_is_rms, float _norm_epsilon, QMatrix* _q_proj,
             QMatrix* _k_proj, QMatrix* _v_proj, QMatrix* _o_proj, half* _temp_state, half* _temp_dq,
             int _max_rows, int _hidden_size, int _num_heads, int _num_kv_heads, int _head_dim, int _max_seq_len,
             bool _has_residual, bool _neox_style, half* _q_norm, half* _k_norm)
    : layernorm(_layernorm), layernorm_bias(_layernorm_bias), layernorm_is_rms(_layernorm_is_rms),
      norm_epsilon(_norm_epsilon), q_norm(_q_norm), k_norm(_k_norm), q_proj(_q_proj), k_proj(_k_proj),
      v_proj(_v_proj), o_proj(_o_proj), temp_state(_temp_state), temp_dq(_temp_dq), max_rows(_max_rows),
      hidden_size(_hidden_size), num_heads(_num_heads), num_kv_heads(_num_kv_heads), head_dim(_head_dim),
      max_seq_len(_max_seq_len), has_residual(_has_residual), neox_style(_neox_style) {}

// Frees nothing: matrices, norm weights and scratch buffers must be released by whoever supplied
// them.
QAttn::~QAttn() {}

void QAttn::forward_cuda_1(hipblasHandle_t cublas_handle, half* x, int batch_size, int q_len, int past_len,
                           const int32_t* past_lens, half* q_temp, half* k_temp, half* v_temp, const half* sin,
                           const half* cos, const std::vector<uintptr_t>& loras, half* loras_temp) {
    const int rows = batch_size * q_len;
    if (rows <= 0) return;

    // 1. Input norm.
    half* input = x;
    // The normalized rows go to temp_state rather than over x, because forward_cuda_2 may add its
    // result to the unnormalized x.
    if (layernorm) {
        if (layernorm_is_rms)
            rms_norm_cuda(x, layernorm, temp_state, norm_epsilon, rows, hidden_size);
        else
            layer_norm_cuda(x, layernorm, layernorm_bias, temp_state, norm_epsilon, rows, hidden_size);
        input = temp_state;
    }

    // 2-4. Projections.
    gemm_half_q_half_cuda(cublas_handle, input, q_proj, q_temp, rows, q_proj->width, hidden_size, true, temp_dq);
    gemm_half_q_half_cuda(cublas_handle, input, k_proj, k_temp, rows, k_proj->width, hidden_size, true, temp_dq);
    gemm_half_q_half_cuda(cublas_handle, input, v_proj, v_temp, rows, v_proj->width, hidden_size, true, temp_dq);

    // 5-6. Head norms.
    if (q_norm) head_norm_cuda(q_temp, q_norm, nullptr, q_temp, norm_epsilon, rows, num_heads, head_dim);
    if (k_norm) head_norm_cuda(k_temp, k_norm, nullptr, k_temp, norm_epsilon, rows, num_kv_heads, head_dim);

    // 7. Adapters, after the head norms: their contributions are not normalized.
    apply_loras_cuda(cublas_handle, q_proj_lora, loras, q_proj, input, q_temp, loras_temp, rows);
    apply_loras_cuda(cublas_handle, k_proj_lora, loras, k_proj, input, k_temp, loras_temp, rows);
    apply_loras_cuda(cublas_handle, v_proj_lora, loras, v_proj, input, v_temp, loras_temp, rows);

    // 8. Rotary embedding of queries and keys.
    rope_cuda_qk(q_temp, k_temp, sin, cos, batch_size, q_len * num_heads, q_len * num_kv_heads, head_dim, num_heads,
                 num_kv_heads, past_len, past_lens, neox_style);
}

void QAttn::forward_cuda_2(hipblasHandle_t cublas_handle, const half* attn_output, half* x, int batch_size,
                           int q_len, const std::vector<uintptr_t>& loras, half* loras_temp) {
    const int rows = batch_size * q_len;
    if (rows <= 0) return;
    // With a residual the product is added to x, otherwise it replaces x. The inner size is
    // o_proj->height, as the attention output need not be hidden_size wide.
    gemm_half_q_half_cuda(cublas_handle, attn_output, o_proj, x, rows, o_proj->width, o_proj->height, !has_residual,
                          temp_dq);
    // Must follow the projection, which without a residual would wipe out the adapters' share.
    apply_loras_cuda(cublas_handle, o_proj_lora, loras, o_proj, attn_output, x, loras_temp, rows);
}
