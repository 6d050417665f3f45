#pragma once

#include <cstdint>

#include "hip/platform.h"

// Packs 4-bit codes along the rows: word x of row r holds input[r][8x + i] - 1 in bits 4i .. 4i+3.
void pack_rows_4_cuda(const uint16_t* input, uint32_t* output, const int rows, const int columns);

// Packs `bits`-bit codes down the columns: every 32 input rows of a column become `bits` words of
// that column, the codes as a little-endian bit stream (code i at stream bits bits*i onward).
// Widths 2, 3, 4, 5, 6 and 8; any other width launches nothing.
void pack_columns_cuda(const uint16_t* input, uint32_t* output, const int in_rows, const int out_rows,
                       const int columns, const int bits);

__global__ void pack_rows_4_kernel(const uint16_t* __restrict__ input, uint32_t* __restrict__ output, const int rows,
                                   const int out_columns);

template <int bits>
__global__ void pack_columns_kernel(const uint16_t* __restrict__ input, uint32_t* __restrict__ output,
                                    const int out_rows, const int columns);
