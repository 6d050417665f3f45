#pragma once

#include "hip/platform.h"

// dest[r][j] += source[j] for every row r < height and column j < width (row-major, contiguous).
void cuda_vector_add_(half* dest, const half* source, int height, int width);

__global__ void cuda_vector_add_kernel(half* __restrict__ dest, const half* __restrict__ source, const int height,
                                       const int width);
__global__ void cuda_vector_add_int4_kernel(half* __restrict__ dest, const half* __restrict__ source,
                                            const int height, const int width);
