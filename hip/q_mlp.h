// MLP and mixture-of-experts MLP layer blocks, the activation kernels they share and the routing
// kernels of the mixture-of-experts router.
#pragma once

#include <cstdint>
#include <vector>

#include "hip/platform.h"
#include "hip/lora.h"

class QMatrix;

// ---- activation kernels -----------------------------------------------------------------------
// Flags: use_half2 (two adjacent columns per work-item instead of one), use_r_weights (skip rows
// whose routing weight, r_weights[row * r_weights_stride], is +0.0; other rows are processed as
// without the flag and never scaled by it), act_fn_gelu (GELU, tanh approximation, instead of SiLU).
// x and y are height x width, row-major. A work-group is (32, ACT_ROWS) work-items over ACT_ROWS rows
// and 32 (or 64 with use_half2) columns; rows at or beyond height and columns at or beyond width are
// left alone, so any width is served exactly once by a grid of ceil(width / columns) work-groups.
#define ACT_ROWS 4
#define ACT_THREADS_X 32

// x = act(x) * y
template <bool use_half2, bool use_r_weights, bool act_fn_gelu>
__global__ void act_mul_kernel(half* __restrict__ x, const half* __restrict__ y, const int height, const int width,
                               const half* r_weights, const int r_weights_stride);
// x = act(x)
template <bool use_half2, bool use_r_weights, bool act_fn_gelu>
__global__ void act_kernel(half* __restrict__ x, const int height, const int width, const half* r_weights,
                           const int r_weights_stride);

typedef void (*fp_act_mul_kernel)(half*, const half*, const int, const int, const half*, const int);
typedef void (*fp_act_kernel)(half*, const int, const int, const half*, const int);

// The instance whose three flags equal the arguments, in the same order.
fp_act_mul_kernel pick_act_mul_kernel(bool use_half2, bool use_r_weights, bool act_fn_gelu);
fp_act_kernel pick_act_kernel(bool use_half2, bool use_r_weights, bool act_fn_gelu);

// Launch geometry of an activation over rows x width with use_half2: block (32, 4, 1), grid
// (ceil(width / 64), ceil(rows / 4), 1). Row counts beyond one grid's y limit are covered by further
// launches on row slices.
void act_mul_cuda(half* x, const half* y, int rows, int width, const half* r_weights, int r_weights_stride,
                  bool act_gelu);
void act_cuda(half* x, int rows, int width, bool act_gelu);

// ---- routing kernels ---------------------------------------------------------------------------
// For every row r < rows of x (N scores per row): replace the scores by the softmax with all but the
// topk largest probabilities zeroed and the kept ones divided by their sum. Among equal
// probabilities the lower expert index is kept first. Block (32, 1, 1), grid (1, ceil(rows / 32), 1).
__global__ void softmax4_topk_norm_kernel(half* __restrict__ x, const int rows, const int topk);
__global__ void softmax8_topk_norm_kernel(half* __restrict__ x, const int rows, const int topk);
__global__ void softmax16_topk_norm_kernel(half* __restrict__ x, const int rows, const int topk);

// Launches the routing kernel of num_experts (4, 8 or 16); any other count launches nothing and
// returns false.
bool softmax_topk_norm_cuda(half* x, int rows, int num_experts, int topk);

// ---- MLP block --------------------------------------------------------------------------------
class QMLP {
public:
    half* layernorm;
    half* layernorm_bias;
    bool layernorm_is_rms;
    float norm_epsilon;

    QMatrix* gate;  // null: ungated form
    QMatrix* up;
    QMatrix* down;

    half* temp_state;
    half* temp_a;
    half* temp_b;
    half* temp_dq;

    int max_rows;

    LoraTable gate_proj_lora;
    LoraTable up_proj_lora;
    LoraTable down_proj_lora;

    bool act_gelu;
    bool has_residual;

    QMLP(half* _layernorm, half* _layernorm_bias, bool _layernorm_is_rms, float _norm_epsilon, QMatrix* _gate,
         QMatrix* _up, QMatrix* _down, half* _temp_state, half* _temp_a, half* _temp_b, half* _temp_dq,
         int _max_rows, bool _act_gelu, bool _has_residual);
    ~QMLP();

    // x (rows x columns) += down(act(gate(h)) * up(h)) (or = without residual), h the normalized x.
    void forward_(hipblasHandle_t cublas_handle, half* x, int rows, int columns, const std::vector<uintptr_t>& loras,
                  half* loras_temp);
};

// ---- mixture-of-experts MLP block --------------------------------------------------------------
class QMoEMLP {
public:
    half* layernorm;
    half* layernorm_bias;
    bool layernorm_is_rms;
    float norm_epsilon;

    half* gate;  // router, num_experts x hidden_dim
    int num_experts;
    int num_experts_per_token;

    std::vector<QMatrix*> w1;
    std::vector<QMatrix*> w2;
    std::vector<QMatrix*> w3;

    half* temp_state;
    half* temp_gathered_state;
    half* temp_a;
    half* temp_b;
    half* temp_logits;
    half* temp_dq;

    int max_rows;
    int hidden_dim;

    bool act_gelu;

    QMoEMLP(half* _layernorm, half* _layernorm_bias, bool _layernorm_is_rms, float _norm_epsilon, half* _gate,
            int _num_experts, int _num_experts_per_token, std::vector<QMatrix*>& _w1, std::vector<QMatrix*>& _w2,
            std::vector<QMatrix*>& _w3, half* _temp_state, half* _temp_gathered_state, half* _temp_a,
            half* _temp_b, half* _temp_logits, half* _temp_dq, int _max_rows, int _hidden_dim, bool _act_gelu);
    ~QMoEMLP();

    // x (rows x columns) += sum over experts of weight * down(act(w1(h)) * w3(h)), h the normalized x.
    // Any row count; the expert count must be 4, 8 or 16 (refused when the block is made).
    void forward_(hipblasHandle_t cublas_handle, half* x, int rows, int columns);
};
