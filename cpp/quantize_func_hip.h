// Host side of the quantization steps: the per-row launch sequences of the error-feedback and the
// round-to-nearest quantization of a block of weight rows.
#pragma once

#include <cstdint>

// Error-feedback quantization of rows a..b-1 of `weights` (rows x columns; hessian_inv is rows x rows,
// only its upper triangle is read): for each row c in order, quantizes row c into `quant`/`out_q`,
// writes row c of `error` and subtracts hessian_inv[c][c+i] * error[c] from row c+i for i < b - c.
// The update of the rows below b is left to the caller. Nothing is enqueued when a >= b.
// `poll`, when given, is called before each row is enqueued; whatever it throws ends the loop (rows
// already enqueued stay so).
void quantize_range_cuda(float* quant, const float* scale, uint16_t* out_q, float qzero, float maxq,
                         const float* hessian_inv, float* weights, float* error, int a, int b, int rows,
                         int columns, void (*poll)() = nullptr);

// Replaces rows a..b-1 of `weights` (rows x columns) by their dequantized values, codes to `out_q`
// unless it is null; no error feedback. `poll` as above.
void quantize_range_inplace_cuda(float* weights, const float* scale, uint16_t* out_q, float qzero, float maxq,
                                 int a, int b, int rows, int columns, void (*poll)() = nullptr);
