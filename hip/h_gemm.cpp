#include "hip/h_gemm.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#define H_GEMM_TALL_COLS 8
#define H_GEMM_TALL_SLICE 32
#define H_GEMM_WIDE_COLS 32

// Work-group (x, y) owns row y of c and columns [8x, 8x + 8); block.y splits the inner dimension
// into slices of 32. Partial sums meet in LDS (one half per work-item) and are added in half.
__global__ void h_gemm_tall_kernel(const int size_m, const int size_n, const int size_k, const half* __restrict__ a,
                                   const half* __restrict__ b, half* __restrict__ c, bool clear) {
    __shared__ half partial[1024];
    const int row = blockIdx.y;
    const int col = blockIdx.x * H_GEMM_TALL_COLS + threadIdx.x;
    const int k0 = threadIdx.y * H_GEMM_TALL_SLICE;
    const int k1 = min(k0 + H_GEMM_TALL_SLICE, size_k);

    half sum = __float2half_rn(0.0f);
    if (col < size_n) {
        const half* a_row = a + (size_t)row * size_k;
        for (int k = k0; k < k1; ++k) sum = __hfma(a_row[k], b[(size_t)k * size_n + col], sum);
    }
    partial[threadIdx.y * H_GEMM_TALL_COLS + threadIdx.x] = sum;
    __syncthreads();

    if (threadIdx.y != 0 || col >= size_n) return;
    half total = partial[threadIdx.x];
    for (int s = 1; s < (int)blockDim.y; ++s) total = __hadd(total, partial[s * H_GEMM_TALL_COLS + threadIdx.x]);
    half* out = c + (size_t)row * size_n + col;
    *out = clear ? total : __hadd(*out, total);
}

// Work-group (x, y) owns row y of c and columns [32x, 32x + 32); the row of a (at most 32 halves)
// is staged in LDS.
__global__ void h_gemm_wide_kernel(const int size_m, const int size_n, const int size_k, const half* __restrict__ a,
                                   const half* __restrict__ b, half* __restrict__ c, bool clear) {
    __shared__ half a_row[32];
    const int row = blockIdx.y;
    const int col = blockIdx.x * H_GEMM_WIDE_COLS + threadIdx.x;
    if ((int)threadIdx.x < size_k) a_row[threadIdx.x] = a[(size_t)row * size_k + threadIdx.x];
    __syncthreads();
    if (col >= size_n) return;

    half sum = __float2half_rn(0.0f);
    for (int k = 0; k < size_k; ++k) sum = __hfma(a_row[k], b[(size_t)k * size_n + col], sum);
    half* out = c + (size_t)row * size_n + col;
    *out = clear ? sum : __hadd(*out, sum);
}

void h_gemm_cublas(hipblasHandle_t cublas_handle, const int size_m, const int size_n, const int size_k,
                   const half* a, const half* b, half* c, const float alpha, const float beta) {
    half alpha_ = __float2half_rn(alpha);
    half beta_ = __float2half_rn(beta);
    // Row-major c = a b is column-major c^T = b^T a^T. Leading dimensions are at least 1 so that an
    // empty inner dimension is a valid call (c = beta c).
    const int ld_b = size_n > 1 ? size_n : 1, ld_a = size_k > 1 ? size_k : 1;
    hipblasHgemm(cublas_handle, HIPBLAS_OP_N, HIPBLAS_OP_N, size_n, size_m, size_k,
                 reinterpret_cast<const hipblasHalf*>(&alpha_), reinterpret_cast<const hipblasHalf*>(b), ld_b,
                 reinterpret_cast<const hipblasHalf*>(a), ld_a, reinterpret_cast<const hipblasHalf*>(&beta_),
                 reinterpret_cast<hipblasHalf*>(c), ld_b);
}

#define H_GEMM_CHECK(line)                                                                           \
    do {                                                                                             \
        hipError_t err = hipPeekAtLastError();                                                       \
        if (err != hipSuccess) {                                                                     \
            fprintf(stderr, "CUDA error: %s %s %d\n", hipGetErrorString(err), __FILE__, line);       \
            exit(err);                                                                               \
        }                                                                                            \
    } while (0)

void h_gemm_cuda(hipblasHandle_t cublas_handle, const int size_m, const int size_n, const int size_k,
                 const half* a, const half* b, half* c, const float alpha, const float beta) {
    // An empty output has nothing to compute; an empty inner dimension (c = beta c) goes to hipBLAS,
    // since the custom kernels' geometry would have no work-items.
    if (size_m <= 0 || size_n <= 0) return;
    bool custom = alpha == 1.0f && (beta == 0.0f || beta == 1.0f) && size_k > 0;
    bool clear = beta == 0.0f;

    if (custom && size_m <= 16 && size_n <= 64 && size_k <= 4096) {
        dim3 block(H_GEMM_TALL_COLS, (size_k + H_GEMM_TALL_SLICE - 1) / H_GEMM_TALL_SLICE, 1);
        dim3 grid((size_n + H_GEMM_TALL_COLS - 1) / H_GEMM_TALL_COLS, size_m, 1);
        hipLaunchKernelGGL(h_gemm_tall_kernel, grid, block, 0, 0, size_m, size_n, size_k, a, b, c, clear);
        H_GEMM_CHECK(__LINE__);
        return;
    }
    if (custom && size_m <= 16 && size_n <= 65536 && size_k <= 32) {
        dim3 block(H_GEMM_WIDE_COLS, 1, 1);
        dim3 grid((size_n + H_GEMM_WIDE_COLS - 1) / H_GEMM_WIDE_COLS, size_m, 1);
        hipLaunchKernelGGL(h_gemm_wide_kernel, grid, block, 0, 0, size_m, size_n, size_k, a, b, c, clear);
        H_GEMM_CHECK(__LINE__);
        return;
    }
    h_gemm_cublas(cublas_handle, size_m, size_n, size_k, a, b, c, alpha, beta);
    H_GEMM_CHECK(__LINE__);
}
