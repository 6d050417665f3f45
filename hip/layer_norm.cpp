/*
 * Normalizes each row on the GPU in one work-group that makes two passes over values held in
 * registers. The launcher turns the row width into a step count, picks the kernel instance for it
 * and starts one group per row. In the kernel, the first group-wide sum gives the mean, the second
 * gives the variance of the centred values, and only then is the scaled result written. The input
 * is not read again after loading, which is what lets the output overwrite it.
 */
#include "hip/layer_norm.h"

#include "hip/norm_common.h"

// Same row distribution as the RMS norm: one work-group of 1024 work-items per row, instance N
// holding up to 2 * N columns per work-item in registers (y may alias x).
template <int N>
__global__ __launch_bounds__(NORM_THREADS) void layer_norm_kernel(const half* x, const half* __restrict__ w,
                                                                  const half* __restrict__ b, half* y,
                                                                  const float epsilon, const float r_dim,
                                                                  const int rows, const int dim) {
    __shared__ float sums[NORM_WAVES];
    const int t = threadIdx.x;
    const int row = blockIdx.x;
    if (row >= rows) return;
    const half* x_row = x + (size_t)row * dim;
    half* y_row = y + (size_t)row * dim;

    float v[2 * N];
    norm_load_row<N>(x_row, dim, t, v);
    float sum = 0.0f;
#pragma unroll
    // Slots past the row's end were loaded as 0, so they need no test here.
    for (int i = 0; i < 2 * N; ++i) sum += v[i];
    sum = norm_block_sum(sum, sums);

    // d = x - mean, as x - sum * r_dim in one fused step.
    float var = 0.0f;
#pragma unroll
    for (int k = 0; k < N; ++k) {
#pragma unroll
        for (int e = 0; e < 2; ++e) {
            const int col = k * NORM_COLS_PER_STEP + 2 * t + e;
            const float d = fmaf(sum, -r_dim, v[2 * k + e]);
            v[2 * k + e] = d;
            // Here the test is needed: a slot past the row's end now holds 0 - mean, which would
            // inflate the variance.
            if (col < dim) var += d * d;
        }
    }
    var = norm_block_sum(var, sums);
    // A row of equal values has var = 0, and a positive epsilon then keeps the reciprocal root
    // finite; without it the product below would be 0 times infinity.
    const float rsvar = rsqrtf(fmaf(r_dim, var, epsilon));

#pragma unroll
    for (int k = 0; k < N; ++k) {
#pragma unroll
        for (int e = 0; e < 2; ++e) {
            const int col = k * NORM_COLS_PER_STEP + 2 * t + e;
            if (col < dim) {
                half h = __float2half_rn(v[2 * k + e] * __half2float(w[col]) * rsvar);
                if (b) h = __hadd(h, b[col]);
                y_row[col] = h;
            }
        }
    }
}

fp_layer_norm_kernel pick_layer_norm_kernel(const int steps) {
    switch (steps) {
        case 1: return layer_norm_kernel<1>;
        case 2: return layer_norm_kernel<2>;
        case 3: return layer_norm_kernel<3>;
        case 4: return layer_norm_kernel<4>;
        case 5: return layer_norm_kernel<5>;
        case 6: return layer_norm_kernel<6>;
        case 7: return layer_norm_kernel<7>;
        case 8: return layer_norm_kernel<8>;
        case 9: return layer_norm_kernel<9>;
        case 10: return layer_norm_kernel<10>;
        case 11: return layer_norm_kernel<11>;
        case 12: return layer_norm_kernel<12>;
        case 13: return layer_norm_kernel<13>;
        case 14: return layer_norm_kernel<14>;
        case 15: return layer_norm_kernel<15>;
        case 16: return layer_norm_kernel<16>;
        default: return nullptr;
    }
}

void layer_norm_cuda(const half* x, const half* w, const half* b, half* y, const float epsilon, const int rows,
                     const int dim) {
    if (rows <= 0 || dim <= 0) return;
    // Rounds up, so 2048 columns take 1 step and 2049 take 2.
    fp_layer_norm_kernel kernel = pick_layer_norm_kernel((dim + NORM_COLS_PER_STEP - 1) / NORM_COLS_PER_STEP);
    if (!kernel) return;  // wider than any instance
    const float r_dim = 1.0f / (float)dim;
    hipLaunchKernelGGL(kernel, dim3(rows, 1, 1), dim3(NORM_THREADS, 1, 1), 0, 0, x, w, b, y, epsilon, r_dim, rows,
                       dim);
}
