/*
 * Packs 16-bit codes into 32-bit words on the GPU, along rows or down columns. Each launcher
 * covers the output with groups of 32 x 16 work-items, and each work-item builds one output word
 * alone by gathering the codes that overlap it, so no two write the same word.
 */
#include "hip/pack_tensor.h"

#define BLOCK_X 32
#define BLOCK_Y 16

__global__ void pack_rows_4_kernel(const uint16_t* __restrict__ input, uint32_t* __restrict__ output, const int rows,
                                   const int out_columns) {
    const int x = blockIdx.x * BLOCK_X + threadIdx.x;
    const int y = blockIdx.y * BLOCK_Y + threadIdx.y;
    // The grid is rounded up to whole groups, so work-items beyond the output's edge must leave.
    if (x >= out_columns || y >= rows) return;
    // Input rows are taken to be out_columns * 8 codes apart, so the input width must be a
    // multiple of 8.
    const uint16_t* in = input + (size_t)y * out_columns * 8 + x * 8;
    uint32_t word = 0;
    // Codes 1 to 16 are stored as 0 to 15, and 0 wraps to 15. Code 5 at i = 2 adds 4 << 8.
    for (int i = 0; i < 8; ++i) word |= (((uint32_t)in[i] - 1u) & 15u) << (4 * i);
    output[(size_t)y * out_columns + x] = word;
}

// Work-item (x, y) builds output word y of column x: word y % bits of the bit stream of the 32-row
// input group y / bits.
template <int bits>
__global__ void pack_columns_kernel(const uint16_t* __restrict__ input, uint32_t* __restrict__ output,
                                    const int out_rows, const int columns) {
    const int x = blockIdx.x * BLOCK_X + threadIdx.x;
    const int y = blockIdx.y * BLOCK_Y + threadIdx.y;
    if (x >= columns || y >= out_rows) return;
    const int group = y / bits;
    const int k = y % bits;
    // For bits = 3 and k = 1 the word covers stream bits 32 to 63, hence codes 10 to 21.
    const int first = (32 * k) / bits;           // first code with bits in this word
    const int last = (32 * k + 31) / bits;       // last one
    const uint16_t* in = input + (size_t)group * 32 * columns + x;
    uint32_t word = 0;
    for (int i = first; i <= last; ++i) {
        const uint32_t code = in[(size_t)i * columns];
        const int shift = bits * i - 32 * k;  // may be negative for a code that starts in the word before
        // With bits = 3 and k = 1, code 10 has shift -2 and gives only its top bit; code 21 has
        // shift 31 and keeps only its lowest. Codes are not masked, so each must fit in its width.
        word |= shift >= 0 ? code << shift : code >> -shift;
    }
    output[(size_t)y * columns + x] = word;
}

void pack_rows_4_cuda(const uint16_t* input, uint32_t* output, const int rows, const int columns) {
    const int out_columns = columns / 8;
    if (rows <= 0 || out_columns <= 0) return;
    dim3 block(BLOCK_X, BLOCK_Y, 1);
    dim3 grid((out_columns + BLOCK_X - 1) / BLOCK_X, (rows + BLOCK_Y - 1) / BLOCK_Y, 1);
    hipLaunchKernelGGL(pack_rows_4_kernel, grid, block, 0, 0, input, output, rows, out_columns);
}

// in_rows is not used: out_rows alone decides how far the input is read, 32 rows for every started
// group of `bits` output rows.
void pack_columns_cuda(const uint16_t* input, uint32_t* output, const int in_rows, const int out_rows,
                       const int columns, const int bits) {
    (void)in_rows;
    if (out_rows <= 0 || columns <= 0) return;
    dim3 block(BLOCK_X, BLOCK_Y, 1);
    dim3 grid((columns + BLOCK_X - 1) / BLOCK_X, (out_rows + BLOCK_Y - 1) / BLOCK_Y, 1);
    switch (bits) {
        case 2: hipLaunchKernelGGL(pack_columns_kernel<2>, grid, block, 0, 0, input, output, out_rows, columns); break;
        case 3: hipLaunchKernelGGL(pack_columns_kernel<3>, grid, block, 0, 0, input, output, out_rows, columns); break;
        case 4: hipLaunchKernelGGL(pack_columns_kernel<4>, grid, block, 0, 0, input, output, out_rows, columns); break;
        case 5: hipLaunchKernelGGL(pack_columns_kernel<5>, grid, block, 0, 0, input, output, out_rows, columns); break;
        case 6: hipLaunchKernelGGL(pack_columns_kernel<6>, grid, block, 0, 0, input, output, out_rows, columns); break;
        case 8: hipLaunchKernelGGL(pack_columns_kernel<8>, grid, block, 0, 0, input, output, out_rows, columns); break;
        default: break;
    }
}
