// Quantized GEMM: c = a * W (+ bias) for a half activation matrix a and a QMatrix W.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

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

// ---- work-group size tuning of the fused quilt kernel --------------------------------------------
// For every (device, rows, size_k, size_n) with at most four activation rows, live launches alternate
// work-groups of 64 and 32 work-items, each timed with events; after 80 timings of each the size with
// the lower interquartile mean is kept for good. Five rows or more reuse the decision of the same
// shape at 4, 3, 2 or 1 rows, or fall back to a size rule. The table lives for the process.

struct AT_Result {
    std::vector<float> timings_32;  // milliseconds of launches with blocksize 32
    std::vector<float> timings_64;  // milliseconds of launches with blocksize 64
    int blocksize = 0;              // 32 or 64 once decided, 0 while collecting
};

// Timings of each size collected before the choice.
constexpr int AT_TIMINGS_PER_SIZE = 80;

extern std::map<uint64_t, AT_Result> at_results;

// (device << 48) | (m << 32) | (n << 16) | k; fields are not masked, so sizes of 65536 or more
// overlap their neighbours.
uint64_t at_key(int device, int m, int k, int n);
// The entry of (device, m, k, n), created empty if absent. Entries are never removed.
AT_Result* at_get(int device, int m, int k, int n);
// The first existing entry among m = 4, 3, 2, 1 for (device, k, n), or null; creates nothing.
AT_Result* at_get_top(int device, int k, int n);
// Interquartile mean (the mean of sorted indices n/4 ... 3n/4 - 1); sorts `values` in place.
float iqm(std::vector<float>& values);
// Decides the entry's blocksize from its two timing lists (32 only when strictly faster) and empties
// both lists.
void at_select(AT_Result* result);
// 64 when max(k, n) >= 12000, else 32.
int at_get_fallback_blocksize(int device, int m, int k, int n);

// The blocksize of one fused quilt launch of shape (size_m, size_k, size_n) on `device`. When the
// launch is to be timed, *timed receives the entry its timing belongs to, otherwise null.
int at_blocksize(int device, int size_m, int size_k, int size_n, AT_Result** timed);
// Runs `launch` (which enqueues one kernel on the default stream) between two events, waits for the
// second and appends the elapsed milliseconds to `result`'s list for `blocksize`.
void at_timed_launch(AT_Result* result, int blocksize, const std::function<void()>& launch);
