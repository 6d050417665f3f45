// Pieces shared by the normalization kernels: the clamp to the finite half range, the load of a
// row into registers and the work-group sum of one float per work-item.
#pragma once

#include "hip/platform.h"

#define NORM_THREADS 1024
#define NORM_WAVES (NORM_THREADS / 32)
// Columns one row-norm instance step covers: two per work-item.
#define NORM_COLS_PER_STEP (2 * NORM_THREADS)
#define NORM_MAX_STEPS 16

// Infinite inputs count as the largest finite half.
__device__ __forceinline__ float norm_clamp(float v) { return fminf(fmaxf(v, -65504.0f), 65504.0f); }

// Loads work-item t's columns of a row for an instance of N steps: v[2k + e] holds column
// k * NORM_COLS_PER_STEP + 2t + e, clamped, or 0 past the row's end.
template <int N>
__device__ __forceinline__ void norm_load_row(const half* x_row, const int dim, const int t, float (&v)[2 * N]) {
#pragma unroll
    for (int k = 0; k < N; ++k) {
#pragma unroll
        for (int e = 0; e < 2; ++e) {
            const int col = k * NORM_COLS_PER_STEP + 2 * t + e;
            v[2 * k + e] = col < dim ? norm_clamp(__half2float(x_row[col])) : 0.0f;
        }
    }
}

// Sum of `s` over a full group of NORM_THREADS work-items, returned to every work-item. `sums`
// holds one partial per wave (128 bytes). Every wave adds the same partials in the same butterfly,
// so all work-items get the same bits. Ends with a barrier so that `sums` can be used again.
__device__ __forceinline__ float norm_block_sum(float s, float* sums) {
    const int lane = threadIdx.x & 31;
    const int wave = threadIdx.x >> 5;
    for (int mask = 16; mask > 0; mask >>= 1) s += __shfl_xor(s, mask);
    if (lane == 0) sums[wave] = s;
    __syncthreads();
    float total = sums[lane];
    for (int mask = 16; mask > 0; mask >>= 1) total += __shfl_xor(total, mask);
    __syncthreads();
    return total;
}
