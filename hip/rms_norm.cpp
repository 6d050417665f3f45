#include "hip/rms_norm.h"

#include "hip/norm_common.h"

// One work-group of 1024 work-items per row. Instance N covers up to N * 2048 columns: work-item t
// holds columns k * 2048 + 2t and k * 2048 + 2t + 1 for k < N in registers, so the whole row is read
// before any of it is written and y may alias x.
template <int N>
__global__ __launch_bounds__(NORM_THREADS) void rms_norm_kernel(const half* x, const half* __restrict__ w, half* y,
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
    for (int i = 0; i < 2 * N; ++i) sum += v[i] * v[i];
    sum = norm_block_sum(sum, sums);
    const float rsum = rsqrtf(fmaf(r_dim, sum, epsilon));

#pragma unroll
    for (int k = 0; k < N; ++k) {
#pragma unroll
        for (int e = 0; e < 2; ++e) {
            const int col = k * NORM_COLS_PER_STEP + 2 * t + e;
            if (col < dim) y_row[col] = __float2half_rn(v[2 * k + e] * __half2float(w[col]) * rsum);
        }
    }
}

fp_rms_norm_kernel pick_rms_norm_kernel(const int steps) {
    switch (steps) {
        case 1: return rms_norm_kernel<1>;
        case 2: return rms_norm_kernel<2>;
        case 3: return rms_norm_kernel<3>;
        case 4: return rms_norm_kernel<4>;
        case 5: return rms_norm_kernel<5>;
        case 6: return rms_norm_kernel<6>;
        case 7: return rms_norm_kernel<7>;
        case 8: return rms_norm_kernel<8>;
        case 9: return rms_norm_kernel<9>;
        case 10: return rms_norm_kernel<10>;
        case 11: return rms_norm_kernel<11>;
        case 12: return rms_norm_kernel<12>;
        case 13: return rms_norm_kernel<13>;
        case 14: return rms_norm_kernel<14>;
        case 15: return rms_norm_kernel<15>;
        case 16: return rms_norm_kernel<16>;
        default: return nullptr;
    }
}

void rms_norm_cuda(const half* x, const half* w, half* y, const float epsilon, const int rows, const int dim) {
    if (rows <= 0 || dim <= 0) return;
    fp_rms_norm_kernel kernel = pick_rms_norm_kernel((dim + NORM_COLS_PER_STEP - 1) / NORM_COLS_PER_STEP);
    if (!kernel) return;  // wider than any instance
    const float r_dim = 1.0f / (float)dim;
    hipLaunchKernelGGL(kernel, dim3(rows, 1, 1), dim3(NORM_THREADS, 1, 1), 0, 0, x, w, y, epsilon, r_dim, rows, dim);
}
