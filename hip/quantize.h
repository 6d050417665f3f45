// GPU steps of error-feedback weight quantization: the quantizer, the rank-1 error update and the
// error grid over scale multipliers. All data are row-major float matrices except the 16-bit codes.
#pragma once

#include <cstdint>

#include "hip/platform.h"

// Quantizes row `row` of `weights` with step scale[j] per column into `quant` (dequantized values)
// and `out_q` (codes, skipped when null), and writes error[row][j] = (weights - quant) / d with d
// the diagonal element hessian_inv[row][row] (hessian_inv is rows x rows).
void fused_quantize_adjust_cuda(const float* weights, float* quant, const float* scale, uint16_t* out_q,
                                const float* hessian_inv, float* error, int row, int rows, int columns, float qzero,
                                float maxq);

// z[i][j] -= x[i] * y[j] (one fused multiply-add) for i < x_size, j < y_size; z has rows of y_size.
void vv_mul_sub_cuda(const float* x, const float* y, float* z, int x_size, int y_size);

// Replaces row `row` of `weights` by its dequantized value; codes to out_q[row] unless null.
void quantize_rtn_cuda(float* weights, const float* scale, uint16_t* out_q, int row, int rows, int columns,
                       float qzero, float maxq);

// output = dequantized input, codes to out_q unless null; rows x columns.
void quantize_cuda(const float* input, float* output, const float* scale, uint16_t* out_q, int rows, int columns,
                   float qzero, float maxq);

// output[i] += sum over the matrix of |quantization error|^err_norm with the scales multiplied by the
// grid point p_i between min_p and max_p, for i = 0..p_grid. The caller clears `output`.
void quantize_err_cuda(const float* input, float* output, const float* scale, int rows, int columns, float qzero,
                       float maxq, float err_norm, float min_p, float max_p, int p_grid);

__global__ void fused_quantize_adjust_kernel(const float* __restrict__ weights, float* __restrict__ quant,
                                             const float* __restrict__ scale, uint16_t* __restrict__ out_q,
                                             const float* __restrict__ hessian_inv, float* __restrict__ error,
                                             int row, int rows, int columns, float qzero, float maxq);
__global__ void vv_mul_sub_kernel(const float* __restrict__ x, const float* __restrict__ y, float* __restrict__ z,
                                  int x_size, int y_size);
__global__ void quantize_rtn_kernel(float* __restrict__ weights, const float* __restrict__ scale,
                                    uint16_t* __restrict__ out_q, int row, int rows, int columns, float qzero,
                                    float maxq);
__global__ void quantize_kernel(const float* __restrict__ input, float* __restrict__ output,
                                const float* __restrict__ scale, uint16_t* __restrict__ out_q, int rows, int columns,
                                float qzero, float maxq);
__global__ void quantize_err_kernel(const float* __restrict__ input, float* __restrict__ output,
                                    const float* __restrict__ scale, int rows, int columns, float qzero, float maxq,
                                    float err_norm, float min_p, float max_p, int p_grid);
