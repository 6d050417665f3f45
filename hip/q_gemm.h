// Quantized GEMM: c = a * W (+ bias) for a half activation matrix a and a QMatrix W.
#pragma once

#include "hip/platform.h"

class QMatrix;

// c (size_m x size_n) = a (size_m x size_k) * W (+ bias), or c += a * W (+ bias) when `clear` is false.
// Small batches (size_m <= 32) and forced calls run a fused dequantize-and-multiply kernel; larger
// batches whose matrix fits the scratch buffer are dequantized into `temp_dq` (or the matrix's own
// buffer when `temp_dq` is null) and multiplied with hipblasHgemm on `cublas_handle`'s stream.
// Routing weights (one per activation row, `r_weights_stride` elements apart) are read by the fused
// path only; `weighted_output` scales each output row by its weight before it reaches c.
// Everything is enqueued; the call does not wait except for timed autotuning launches.
void gemm_half_q_half_cuda(void* cublas_handle, const half* a, QMatrix* b, half* c, int size_m, int size_n,
                           int size_k, bool clear = false, half* temp_dq = nullptr, bool force_cuda = false,
                           const half* r_weights = nullptr, const int r_weights_stride = 0,
                           bool weighted_output = false);

// The fused path alone: one kernel over the whole product, `m_count` (1 to 4) activation rows per
// work-group.
void gemm_half_q_half_cuda_part(const half* a, QMatrix* b, half* c, int size_m, int size_n, int size_k,
                                int m_count, bool clear, const half* r_weights, const int r_weights_stride,
                                bool weighted_output);
