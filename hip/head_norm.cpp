#include "hip/head_norm.h"

#include "hip/norm_common.h"

#define HEAD_NORM_WAVES (HEAD_NORM_MAX_DIM / 2 / 32)
// Rows per launch: the grid's y extent is limited to 65535.
#define HEAD_NORM_MAX_GRID_Y 65535

// Sum of `s` over the work-group (head_dim / 2 work-items, possibly a partial last wave), returned
// to every work-item. Lane 0 of each wave ends up with the wave's sum (lanes past the group's end
// contribute nothing); the partials are then added in wave order. Ends with a barrier.
__device__ __forceinline__ float head_norm_sum(float s, float* sums) {
    const int n = blockDim.x;
    const int lane = threadIdx.x & 31;
    const int wave = threadIdx.x >> 5;
    const int live = min(32, n - wave * 32);
    for (int offset = 16; offset > 0; offset >>= 1) {
        const float other = __shfl_down(s, offset);
        if (lane + offset < live) s += other;
    }
    if (lane == 0) sums[wave] = s;
    __syncthreads();
    float total = 0.0f;
    const int waves = (n + 31) / 32;
    for (int i = 0; i < waves; ++i) total += sums[i];
    __syncthreads();
    return total;
}

// Work-group (h, r) normalizes head h of row r; work-item t holds its two elements 2t, 2t + 1.
__global__ __launch_bounds__(HEAD_NORM_MAX_DIM / 2) void head_norm_kernel(
    const half* x, const half* __restrict__ w, const half* __restrict__ b, half* y, const float epsilon,
    const float r_dim, const int rows, const int num_heads, const int head_dim) {
    __shared__ float sums[HEAD_NORM_WAVES];
    const int h = blockIdx.x;
    const int r = blockIdx.y;
    if (r >= rows) return;
    const size_t base = ((size_t)r * num_heads + h) * head_dim;
    const int t = threadIdx.x;
    const int col = 2 * t;

    const float v0 = norm_clamp(__half2float(x[base + col]));
    const float v1 = norm_clamp(__half2float(x[base + col + 1]));
    const float sum = head_norm_sum(v0 + v1, sums);
    const float d0 = fmaf(sum, -r_dim, v0);
    const float d1 = fmaf(sum, -r_dim, v1);
    const float var = head_norm_sum(d0 * d0 + d1 * d1, sums);
    const float rsvar = rsqrtf(fmaf(r_dim, var, epsilon));

    const half* w_head = w + (size_t)h * head_dim;
    half y0 = __float2half_rn(d0 * __half2float(w_head[col]) * rsvar);
    half y1 = __float2half_rn(d1 * __half2float(w_head[col + 1]) * rsvar);
    if (b) {
        const half* b_head = b + (size_t)h * head_dim;
        y0 = __hadd(y0, b_head[col]);
        y1 = __hadd(y1, b_head[col + 1]);
    }
    y[base + col] = y0;
    y[base + col + 1] = y1;
}

void head_norm_cuda(const half* x, const half* w, const half* b, half* y, const float epsilon, const int rows,
                    const int num_heads, const int head_dim) {
    if (rows <= 0 || num_heads <= 0 || head_dim < 2 || head_dim > HEAD_NORM_MAX_DIM) return;
    const float r_dim = 1.0f / (float)head_dim;
    // More rows than one grid holds are launched in slices.
    for (int r0 = 0; r0 < rows; r0 += HEAD_NORM_MAX_GRID_Y) {
        const int n = min(HEAD_NORM_MAX_GRID_Y, rows - r0);
        const size_t skip = (size_t)r0 * num_heads * head_dim;
        hipLaunchKernelGGL(head_norm_kernel, dim3(num_heads, n, 1), dim3(head_dim / 2, 1, 1), 0, 0, x + skip, w, b,
                           y + skip, epsilon, r_dim, n, num_heads, head_dim);
    }
}
