// Attention layer block: input norm, the q, k, v projections with their head norms, adapters and
// rotary embedding (forward 1), and the output projection into the hidden state (forward 2). The
// attention core between the two runs in the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "hip/platform.h"
#include "hip/lora.h"

class QMatrix;

class QAttn {
public:
    half* layernorm;       // null: the input is not normalized
    half* layernorm_bias;  // layer-norm bias, may be null
    bool layernorm_is_rms;
    float norm_epsilon;

    half* q_norm;  // per-head query norm weight (num_heads x head_dim), may be null
    half* k_norm;  // per-head key norm weight (num_kv_heads x head_dim), may be null

    QMatrix* q_proj;
    QMatrix* k_proj;
    QMatrix* v_proj;
    QMatrix* o_proj;

    half* temp_state;
    half* temp_dq;

    int max_rows;
    int hidden_size;
    int num_heads;
    int num_kv_heads;
    int head_dim;
    int max_seq_len;

    LoraTable q_proj_lora;
    LoraTable k_proj_lora;
    LoraTable v_proj_lora;
    LoraTable o_proj_lora;

    bool has_residual;
    bool neox_style;

    // Elements of the buffer behind temp_state, so that a forward can refuse more rows than it holds.
    int64_t temp_state_size = 0;

    QAttn(half* _layernorm, half* _layernorm_bias, bool _layernorm_is_rms, float _norm_epsilon, QMatrix* _q_proj,
          QMatrix* _k_proj, QMatrix* _v_proj, QMatrix* _o_proj, half* _temp_state, half* _temp_dq, int _max_rows,
          int _hidden_size, int _num_heads, int _num_kv_heads, int _head_dim, int _max_seq_len, bool _has_residual,
          bool _neox_style, half* _q_norm, half* _k_norm);
    ~QAttn();

    // Rows = batch_size * q_len rows of x: q_temp, k_temp, v_temp = projections of the (normalized)
    // input, head-normalized, plus adapters, rotated.
    void forward_cuda_1(hipblasHandle_t cublas_handle, half* x, int batch_size, int q_len, int past_len,
                        const int32_t* past_lens, half* q_temp, half* k_temp, half* v_temp, const half* sin,
                        const half* cos, const std::vector<uintptr_t>& loras, half* loras_temp);

    // x += attn_output * o_proj (or x = ... without residual), plus the output adapters.
    void forward_cuda_2(hipblasHandle_t cublas_handle, const half* attn_output, half* x, int batch_size, int q_len,
                        const std::vector<uintptr_t>& loras, half* loras_temp);
};
