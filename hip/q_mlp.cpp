/*
 * Runs the feed-forward part of a transformer layer in place on x, either as one block or as a
 * weighted sum of experts. The input is normalized into temp_state (the plain block may skip
 * this), multiplied by quantized matrices into temp_a and temp_b, activated in temp_a and
 * projected back into x. The mixture path first turns router scores into per-row weights, which
 * then steer the work of each expert. Scratch buffers are reused from step to step, so the
 * launches must keep their order. Activation and row selection are template parameters, picked at
 * run time through small selector functions.
 */
#include "hip/q_mlp.h"

#include <cmath>

#include "hip/layer_norm.h"
#include "hip/q_gemm.h"
#include "hip/q_matrix.h"
#include "hip/rms_norm.h"

// ---- activation kernels -----------------------------------------------------------------------
// The activation and the product run in float; the result is rounded to half once.

__device__ __forceinline__ float silu(float v) { return v / (1.0f + expf(-v)); }

// 0.5 * v * (1 + tanh(u)) with u = sqrt(2 / pi) * (v + 0.044715 * v^3), written as v / (1 + e^(-2u)),
// the same function without the cancellation of 1 + tanh(u) for negative v.
__device__ __forceinline__ float gelu(float v) {
    const float k = 0.7978845608028654f;  // sqrt(2 / pi)
    const float u = k * (v + 0.044715f * v * v * v);
    // For v = 1, u is about 0.8336 and e^(-2u) about 0.1888, giving 0.8412. For large negative v
    // the exponential overflows to infinity and the quotient goes to zero, as it should.
    return v / (1.0f + expf(-2.0f * u));
}

template <bool act_fn_gelu> __device__ __forceinline__ float act(float v) {
    // The template argument is a constant, so an instance evaluates just one of the two functions.
    return act_fn_gelu ? gelu(v) : silu(v);
}

// True when the row takes part: without routing weights always, with them unless the row's weight
// is +0.0 (all bits zero).
template <bool use_r_weights>
__device__ __forceinline__ bool row_selected(const half* r_weights, int r_weights_stride, int row) {
    // The weights are not read in this case, so a null pointer is fine.
    if (!use_r_weights) return true;
    // softmax_topk_norm stores 0.0f for dropped experts, which is the all-zero pattern tested
    // here. A negative zero has its sign bit set and would count as selected.
    return __half_as_ushort(r_weights[(size_t)row * r_weights_stride]) != 0;
}

// x = act(x) * y, or x = act(x) without y (`with_y` false), over the columns of this work-item in
// its row. act_mul_kernel and act_kernel are this one body.
template <bool use_half2, bool use_r_weights, bool act_fn_gelu, bool with_y>
__device__ __forceinline__ void act_rows(half* __restrict__ x, const half* __restrict__ y, const int height,
                                         const int width, const half* r_weights, const int r_weights_stride) {
    const int row = blockIdx.y * ACT_ROWS + threadIdx.y;
    // The last work-group may reach past the height, since the grid is rounded up to whole groups
    // of ACT_ROWS rows.
    if (row >= height) return;
    // A skipped row keeps its old contents in x, without activation. Later steps must therefore
    // ignore the same rows, which forward_ of the mixture block arranges by passing the same
    // weights on.
    if (!row_selected<use_r_weights>(r_weights, r_weights_stride, row)) return;
    // act(x[i]), times y[i] with y.
    auto term = [&](size_t i) {
        const float a = act<act_fn_gelu>(__half2float(x[i]));
        return with_y ? a * __half2float(y[i]) : a;
    };

    if (use_half2) {
        // Each work-item handles two neighbouring columns, so a work-group spans 2 * ACT_THREADS_X
        // of them.
        const int col = (blockIdx.x * ACT_THREADS_X + threadIdx.x) * 2;
        if (col >= width) return;
        const size_t i = (size_t)row * width + col;
        // An even width makes row * width + col even, so the pair is 32-bit aligned as long as x
        // and y are. With width 5, row 1 starts at element 5, byte 10, which a 32-bit access may
        // not use.
        if (col + 1 < width && (width & 1) == 0) {
            // One aligned 32-bit pair.
            half2 xv = *reinterpret_cast<const half2*>(x + i);
            float a0 = act<act_fn_gelu>(__low2float(xv));
            float a1 = act<act_fn_gelu>(__high2float(xv));
            if (with_y) {
                half2 yv = *reinterpret_cast<const half2*>(y + i);
                a0 = a0 * __low2float(yv);
                a1 = a1 * __high2float(yv);
            }
            *reinterpret_cast<half2*>(x + i) = __floats2half2_rn(a0, a1);
        } else {
            // Odd widths: rows are not 32-bit aligned, and the last column may have no partner.
            x[i] = __float2half_rn(term(i));
            // With width 5 the work-item at column 4 has no partner; writing x[i + 1] would hit
            // the first element of the next row.
            if (col + 1 < width) x[i + 1] = __float2half_rn(term(i + 1));
        }
    } else {
        const int col = blockIdx.x * ACT_THREADS_X + threadIdx.x;
        if (col >= width) return;
        const size_t i = (size_t)row * width + col;
        x[i] = __float2half_rn(term(i));
    }
}

template <bool use_half2, bool use_r_weights, bool act_fn_gelu>
__global__ void act_mul_kernel(half* __restrict__ x, const half* __restrict__ y, const int height, const int width,
                               const half* r_weights, const int r_weights_stride) {
    act_rows<use_half2, use_r_weights, act_fn_gelu, true>(x, y, height, width, r_weights, r_weights_stride);
}

template <bool use_half2, bool use_r_weights, bool act_fn_gelu>
__global__ void act_kernel(half* __restrict__ x, const int height, const int width, const half* r_weights,
                           const int r_weights_stride) {
    // y can be null because with_y is false and the body then never reads it.
    act_rows<use_half2, use_r_weights, act_fn_gelu, false>(x, nullptr, height, width, r_weights, r_weights_stride);
}

#define ACT_INSTANCES(F1, F2, F3)                                                                              \
    template __global__ void act_mul_kernel<F1, F2, F3>(half* __restrict__, const half* __restrict__, const int, \
                                                        const int, const half*, const int);                    \
    template __global__ void act_kernel<F1, F2, F3>(half* __restrict__, const int, const int, const half*,     \
                                                    const int);
// The eight lines cover each combination of the three flags, so whatever the selectors below
// return has been instantiated for the device.
ACT_INSTANCES(false, false, false)
ACT_INSTANCES(false, false, true)
ACT_INSTANCES(false, true, false)
ACT_INSTANCES(false, true, true)
ACT_INSTANCES(true, false, false)
ACT_INSTANCES(true, false, true)
ACT_INSTANCES(true, true, false)
ACT_INSTANCES(true, true, true)
#undef ACT_INSTANCES

fp_act_mul_kernel pick_act_mul_kernel(bool use_half2, bool use_r_weights, bool act_fn_gelu) {
    // Template arguments must be known at compile time, so the runtime flags are mapped to an
    // instance by branching. A new flag would need more branches here and more instances above.
    if (use_half2) {
        if (use_r_weights) return act_fn_gelu ? act_mul_kernel<true, true, true> : act_mul_kernel<true, true, false>;
        return act_fn_gelu ? act_mul_kernel<true, false, true> : act_mul_kernel<true, false, false>;
    }
    if (use_r_weights) return act_fn_gelu ? act_mul_kernel<false, true, true> : act_mul_kernel<false, true, false>;
    return act_fn_gelu ? act_mul_kernel<false, false, true> : act_mul_kernel<false, false, false>;
}

fp_act_kernel pick_act_kernel(bool use_half2, bool use_r_weights, bool act_fn_gelu) {
    if (use_half2) {
        if (use_r_weights) return act_fn_gelu ? act_kernel<true, true, true> : act_kernel<true, true, false>;
        return act_fn_gelu ? act_kernel<true, false, true> : act_kernel<true, false, false>;
    }
    if (use_r_weights) return act_fn_gelu ? act_kernel<false, true, true> : act_kernel<false, true, false>;
    return act_fn_gelu ? act_kernel<false, false, true> : act_kernel<false, false, false>;
}

// Rows per launch: the grid's y dimension is limited to 65535 work-groups of ACT_ROWS rows.
static const int ACT_MAX_ROWS_PER_LAUNCH = 65535 * ACT_ROWS;

// Splits the rows into launches that fit the grid limit and always takes the two-column kernel,
// which copes with odd widths itself. Overwrites x with act(x) * y; y is left as it was. With
// routing weights, rows of zero weight are skipped.
void act_mul_cuda(half* x, const half* y, int rows, int width, const half* r_weights, int r_weights_stride,
                  bool act_gelu) {
    if (rows <= 0 || width <= 0) return;
    const bool use_r_weights = r_weights != nullptr;
    fp_act_mul_kernel kernel = pick_act_mul_kernel(true, use_r_weights, act_gelu);
    const int cols_per_group = ACT_THREADS_X * 2;
    for (int r0 = 0; r0 < rows; r0 += ACT_MAX_ROWS_PER_LAUNCH) {
        const int n = rows - r0 < ACT_MAX_ROWS_PER_LAUNCH ? rows - r0 : ACT_MAX_ROWS_PER_LAUNCH;
        dim3 grid((width + cols_per_group - 1) / cols_per_group, (n + ACT_ROWS - 1) / ACT_ROWS, 1);
        dim3 block(ACT_THREADS_X, ACT_ROWS, 1);
        // The kernel counts rows from zero in each launch, so x, y and the weights all have to
        // move on by r0 rows. The weights advance by their own stride, not by the width.
        hipLaunchKernelGGL(kernel, grid, block, 0, 0, x + (size_t)r0 * width, y + (size_t)r0 * width, n, width,
                           use_r_weights ? r_weights + (size_t)r0 * r_weights_stride : nullptr,
                           use_r_weights ? r_weights_stride : 0);
    }
}

// Same slicing as act_mul_cuda, without a second factor or routing weights, so each row is
// activated.
void act_cuda(half* x, int rows, int width, bool act_gelu) {
    if (rows <= 0 || width <= 0) return;
    fp_act_kernel kernel = pick_act_kernel(true, false, act_gelu);
    const int cols_per_group = ACT_THREADS_X * 2;
    for (int r0 = 0; r0 < rows; r0 += ACT_MAX_ROWS_PER_LAUNCH) {
        const int n = rows - r0 < ACT_MAX_ROWS_PER_LAUNCH ? rows - r0 : ACT_MAX_ROWS_PER_LAUNCH;
        dim3 grid((width + cols_per_group - 1) / cols_per_group, (n + ACT_ROWS - 1) / ACT_ROWS, 1);
        dim3 block(ACT_THREADS_X, ACT_ROWS, 1);
        hipLaunchKernelGGL(kernel, grid, block, 0, 0, x + (size_t)r0 * width, n, width, (const half*)nullptr, 0);
    }
}

// ---- routing kernels ---------------------------------------------------------------------------
// One work-item per row: softmax in float, then the topk largest probabilities kept (lower index
// first among equals) and renormalized by their sum, the rest set to zero.
template <int N> __device__ __forceinline__ void softmax_topk_norm(half* __restrict__ x, const int rows, const int topk) {
    // Work-groups are stacked along y with 32 rows each, matching the grid set up in
    // softmax_topk_norm_cuda.
    const int row = blockIdx.y * 32 + threadIdx.x;
    if (row >= rows) return;
    half* xr = x + (size_t)row * N;

    float p[N];
    float m = -INFINITY;
    for (int e = 0; e < N; ++e) {
        p[e] = __half2float(xr[e]);
        // Subtracting the maximum leaves the ratios unchanged and keeps each exponent at or below
        // zero. expf of a raw score above about 88 would overflow to infinity; this way the
        // largest term is 1 and the sum cannot be zero for finite scores.
        m = fmaxf(m, p[e]);
    }
    float sum = 0.0f;
    for (int e = 0; e < N; ++e) {
        p[e] = expf(p[e] - m);
        sum += p[e];
    }
    for (int e = 0; e < N; ++e) p[e] /= sum;

    bool keep[N];
    for (int e = 0; e < N; ++e) keep[e] = false;
    // Capping at N guarantees that each pass of the loop below still finds an expert that has not
    // been kept.
    const int k = topk < N ? topk : N;
    float kept = 0.0f;
    // Picks the largest remaining probability k times; the strict comparison lets the lower index
    // win a tie. Scores {2, 1, 0, 1} give probabilities of about {0.534, 0.197, 0.072, 0.197};
    // with topk 2, experts 0 and 1 are kept and their sum is 0.731.
    for (int j = 0; j < k; ++j) {
        int best = -1;
        for (int e = 0; e < N; ++e)
            if (!keep[e] && (best < 0 || p[e] > p[best])) best = e;
        keep[best] = true;
        kept += p[best];
    }
    // Dividing by the kept sum makes the row add up to 1 again, before rounding: {0.731, 0.269, 0,
    // 0} in the example above. With topk of zero or less nothing is kept and the whole row becomes
    // zero.
    for (int e = 0; e < N; ++e) xr[e] = __float2half_rn(keep[e] && kept > 0.0f ? p[e] / kept : 0.0f);
}

__global__ void softmax4_topk_norm_kernel(half* __restrict__ x, const int rows, const int topk) {
    softmax_topk_norm<4>(x, rows, topk);
}
__global__ void softmax8_topk_norm_kernel(half* __restrict__ x, const int rows, const int topk) {
    softmax_topk_norm<8>(x, rows, topk);
}
__global__ void softmax16_topk_norm_kernel(half* __restrict__ x, const int rows, const int topk) {
    softmax_topk_norm<16>(x, rows, topk);
}

// Returns false, with x untouched, for an expert count that has no kernel. This is tested before
// the row count, so an unsupported count is reported even for an empty batch.
bool softmax_topk_norm_cuda(half* x, int rows, int num_experts, int topk) {
    void (*kernel)(half* __restrict__, const int, const int) = nullptr;
    switch (num_experts) {
        case 4: kernel = softmax4_topk_norm_kernel; break;
        case 8: kernel = softmax8_topk_norm_kernel; break;
        case 16: kernel = softmax16_topk_norm_kernel; break;
        default: return false;
    }
    if (rows <= 0) return true;
    dim3 grid(1, (rows + 31) / 32, 1);
    hipLaunchKernelGGL(kernel, grid, dim3(32, 1, 1), 0, 0, x, rows, topk);
    return true;
}

// ---- MLP block --------------------------------------------------------------------------------
QMLP::QMLP(half* _layernorm, half* _layernorm_bias, bool _layernorm_is_rms, float _norm_epsilon, QMatrix* _gate,
           QMatrix* _up, QMatrix* _down, half* _temp_state, half* _temp_a, half* _temp_b, half* _temp_dq,
           int _max_rows, bool _act_gelu, bool _has_residual)
    : layernorm(_layernorm), layernorm_bias(_layernorm_bias), layernorm_is_rms(_layernorm_is_rms),
      norm_epsilon(_norm_epsilon), gate(_gate), up(_up), down(_down), temp_state(_temp_state), temp_a(_temp_a),
      temp_b(_temp_b), temp_dq(_temp_dq), max_rows(_max_rows), act_gelu(_act_gelu), has_residual(_has_residual) {}

// Releases none of the matrices, norm tensors or scratch buffers passed to the constructor; they
// must outlive the block.
QMLP::~QMLP() {}

// x is both input and output. The intermediate results go to temp_a and temp_b, so x keeps its
// original values until the down projection, which is what allows the residual to be added there.
// temp_a, and temp_b when there is a gate, must hold rows * up->width halves.
void QMLP::forward_(hipblasHandle_t cublas_handle, half* x, int rows, int columns, const std::vector<uintptr_t>& loras,
                    half* loras_temp) {
    if (rows <= 0) return;
    const int intermediate = up->width;

    // 1. Input norm.
    half* input = x;
    // Without norm weights the products read x directly, and temp_state is not used.
    if (layernorm) {
        if (layernorm_is_rms)
            rms_norm_cuda(x, layernorm, temp_state, norm_epsilon, rows, columns);
        else
            layer_norm_cuda(x, layernorm, layernorm_bias, temp_state, norm_epsilon, rows, columns);
        input = temp_state;
    }

    if (gate) {
        // 2. Gated: temp_a = act(input * gate) * (input * up).
        gemm_half_q_half_cuda(cublas_handle, input, gate, temp_a, rows, intermediate, columns, true, temp_dq);
        gemm_half_q_half_cuda(cublas_handle, input, up, temp_b, rows, intermediate, columns, true, temp_dq);
        // Adapters add to the raw products, so they have to come before the activation. They take
        // the same input as the matrix they belong to.
        apply_loras_cuda(cublas_handle, gate_proj_lora, loras, gate, input, temp_a, loras_temp, rows);
        apply_loras_cuda(cublas_handle, up_proj_lora, loras, up, input, temp_b, loras_temp, rows);
        act_mul_cuda(temp_a, temp_b, rows, intermediate, nullptr, 0, act_gelu);
    } else {
        // 3. Ungated: temp_a = act(input * up).
        gemm_half_q_half_cuda(cublas_handle, input, up, temp_a, rows, intermediate, columns, true, temp_dq);
        apply_loras_cuda(cublas_handle, up_proj_lora, loras, up, input, temp_a, loras_temp, rows);
        act_cuda(temp_a, rows, intermediate, act_gelu);
    }

    // 4. Down projection, the residual folded in through `clear`; 5. its adapters.
    gemm_half_q_half_cuda(cublas_handle, temp_a, down, x, rows, columns, intermediate, !has_residual, temp_dq);
    // Reads temp_a, the activated values that also fed the down projection, so temp_a must not be
    // reused before this call.
    apply_loras_cuda(cublas_handle, down_proj_lora, loras, down, temp_a, x, loras_temp, rows);
}

// ---- mixture-of-experts MLP block --------------------------------------------------------------
QMoEMLP::QMoEMLP(half* _layernorm, half* _layernorm_bias, bool _layernorm_is_rms, float _norm_epsilon, half* _gate,
                 int _num_experts, int _num_experts_per_token, std::vector<QMatrix*>& _w1,
                 std::vector<QMatrix*>& _w2, std::vector<QMatrix*>& _w3, half* _temp_state,
                 half* _temp_gathered_state, half* _temp_a, half* _temp_b, half* _temp_logits, half* _temp_dq,
                 int _max_rows, int _hidden_dim, bool _act_gelu)
    : layernorm(_layernorm), layernorm_bias(_layernorm_bias), layernorm_is_rms(_layernorm_is_rms),
      norm_epsilon(_norm_epsilon), gate(_gate), num_experts(_num_experts),
      num_experts_per_token(_num_experts_per_token), w1(_w1), w2(_w2), w3(_w3), temp_state(_temp_state),
      temp_gathered_state(_temp_gathered_state), temp_a(_temp_a), temp_b(_temp_b), temp_logits(_temp_logits),
      temp_dq(_temp_dq), max_rows(_max_rows), hidden_dim(_hidden_dim), act_gelu(_act_gelu) {}

// As with QMLP, the matrices and buffers passed in are not released here.
QMoEMLP::~QMoEMLP() {}

void QMoEMLP::forward_(hipblasHandle_t cublas_handle, half* x, int rows, int columns) {
    // The expert count was checked when the block was made; nothing else has a routing kernel.
    if (rows <= 0 || !(num_experts == 4 || num_experts == 8 || num_experts == 16) || w1.empty()) return;
    // One width is used for all experts, so their matrices must share the shape of the first. w1,
    // w2 and w3 must each hold num_experts entries.
    const int intermediate = w1[0]->width;

    // 1. Input norm, always.
    if (layernorm_is_rms)
        rms_norm_cuda(x, layernorm, temp_state, norm_epsilon, rows, columns);
    else
        layer_norm_cuda(x, layernorm, layernorm_bias, temp_state, norm_epsilon, rows, columns);

    // 2. Router scores: temp_logits[r][e] = sum_j temp_state[r][j] * gate[e][j].
    const half alpha = __float2half(1.0f), beta = __float2half(0.0f);
    // BLAS is column-major, so the row-major gate and temp_state are seen as hidden_dim-high
    // matrices whose columns are experts and rows of the batch. The result has num_experts as its
    // leading dimension, which read row-major is one line of scores per batch row. `columns` must
    // equal hidden_dim, since the norm wrote temp_state with that row length.
    hipblasHgemm(cublas_handle, HIPBLAS_OP_T, HIPBLAS_OP_N, num_experts, rows, hidden_dim,
                 reinterpret_cast<const hipblasHalf*>(&alpha), reinterpret_cast<const hipblasHalf*>(gate), hidden_dim,
                 reinterpret_cast<const hipblasHalf*>(temp_state), hidden_dim,
                 reinterpret_cast<const hipblasHalf*>(&beta), reinterpret_cast<hipblasHalf*>(temp_logits),
                 num_experts);

    // 3. Routing weights in place of the scores.
    softmax_topk_norm_cuda(temp_logits, rows, num_experts, num_experts_per_token);

    // 4. Every expert over all rows, weighted by its column of routing weights; rows whose weight is
    // zero gain nothing. The fused kernel serves any row count, four rows per work-group.
    for (int i = 0; i < num_experts; ++i) {
        // Stepping by num_experts from this pointer walks down column i: with 8 experts, expert 3
        // finds the weight of row 2 at element 3 + 2 * 8 = 19.
        const half* w = temp_logits + i;
        gemm_half_q_half_cuda(cublas_handle, temp_state, w1[i], temp_a, rows, intermediate, columns, true, temp_dq,
                              true, w, num_experts, false);
        gemm_half_q_half_cuda(cublas_handle, temp_state, w3[i], temp_b, rows, intermediate, columns, true, temp_dq,
                              true, w, num_experts, false);
        // Takes the same weights as the products around it, so rows that this expert does not
        // serve are skipped here too, and whatever temp_a holds in them is never activated.
        act_mul_cuda(temp_a, temp_b, rows, intermediate, w, num_experts, act_gelu);
        // `clear` is false, so each expert adds to x on top of the original input, which acts as
        // the residual. The experts read temp_state rather than x, so the growing sum does not
        // leak into the next expert's input.
        gemm_half_q_half_cuda(cublas_handle, temp_a, w2[i], x, rows, columns, intermediate, false, temp_dq, true, w,
                              num_experts, true);
    }
}
