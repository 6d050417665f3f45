// RMS normalization of rows of half activations.
#pragma once

#include "hip/platform.h"

// y[r][j] = x[r][j] * w[j] / sqrt(mean_k(x[r][k]^2) + epsilon) for every row r < rows, in float,
// rounded to half once. y may alias x. Rows of 1 to 32768 columns are supported (one compiled
// instance per 2048 columns); any other width launches nothing.
void rms_norm_cuda(const half* x, const half* w, half* y, const float epsilon, const int rows, const int dim);

typedef void (*fp_rms_norm_kernel)(const half*, const half*, half*, const float, const float, const int, const int);

// rms_norm_kernel<N> for N = 1..16 (rows of up to N * 2048 columns), otherwise null.
fp_rms_norm_kernel pick_rms_norm_kernel(const int steps);

// The widest row an instance covers.
#define RMS_NORM_MAX_DIM (16 * 2048)
