#pragma once

#include "hip/platform.h"

// c = alpha * a * b + beta * c for dense row-major half matrices (a: m x k, b: k x n, c: m x n).
// Small products with alpha 1 and beta 0 or 1 run the custom kernels, the rest hipBLAS. A launch
// error ends the process with a message on standard error.
void h_gemm_cuda(hipblasHandle_t cublas_handle, const int size_m, const int size_n, const int size_k,
                 const half* a, const half* b, half* c, const float alpha, const float beta);

// The same product, always through hipblasHgemm; no error check.
void h_gemm_cublas(hipblasHandle_t cublas_handle, const int size_m, const int size_n, const int size_k,
                   const half* a, const half* b, half* c, const float alpha, const float beta);

__global__ void h_gemm_tall_kernel(const int size_m, const int size_n, const int size_k, const half* __restrict__ a,
                                   const half* __restrict__ b, half* __restrict__ c, bool clear);
__global__ void h_gemm_wide_kernel(const int size_m, const int size_n, const int size_k, const half* __restrict__ a,
                                   const half* __restrict__ b, half* __restrict__ c, bool clear);
