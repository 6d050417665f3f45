// Layer normalization of rows of half activations.
#pragma once

#include "hip/platform.h"

// y[r][j] = (x[r][j] - mean) * w[j] / sqrt(var + epsilon) (+ b[j] when b is not null) for every
// row r < rows, in float, rounded to half once before the bias is added in half. y may alias x.
// Rows of 1 to 32768 columns are supported; any other width launches nothing.
void layer_norm_cuda(const half* x, const half* w, const half* b, half* y, const float epsilon, const int rows,
                     const int dim);

typedef void (*fp_layer_norm_kernel)(const half*, const half*, const half*, half*, const float, const float,
                                     const int, const int);

// layer_norm_kernel<N> for N = 1..16 (rows of up to N * 2048 columns), otherwise null.
fp_layer_norm_kernel pick_layer_norm_kernel(const int steps);

#define LAYER_NORM_MAX_DIM (16 * 2048)
