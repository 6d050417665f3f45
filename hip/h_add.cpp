/*
 * Adds one row vector to every row of a half matrix, in place on the GPU. The host function
 * chooses a kernel by width and queues it without waiting for it or checking for errors.
 * Work-items write disjoint elements, so neither kernel needs a barrier.
 */
#include "hip/h_add.h"

#define ADD_COLS 64
#define ADD_ROWS 16
#define ADD_INT4_COLS 1024
#define ADD_INT4_ROWS 2

// Each work-item adds one pair of adjacent columns over up to 16 rows.
__global__ void cuda_vector_add_kernel(half* __restrict__ dest, const half* __restrict__ source, const int height,
                                       const int width) {
    const int col = blockIdx.x * ADD_COLS + threadIdx.x * 2;
    // The grid is rounded up, so the last group can reach past the row: at width 100, group 1
    // starts at column 64 and its work-items from 18 on (64 + 36 = 100) stop here.
    if (col >= width) return;
    const int row0 = blockIdx.y * ADD_ROWS;
    const int row1 = min(row0 + ADD_ROWS, height);
    if (col + 1 < width) {
        half2 s = __halves2half2(source[col], source[col + 1]);
        for (int r = row0; r < row1; ++r) {
            half* d = dest + (size_t)r * width + col;
            half2 v = __hadd2(__halves2half2(d[0], d[1]), s);
            d[0] = __low2half(v);
            d[1] = __high2half(v);
        }
    } else {
        // An odd width leaves one column without a partner.
        for (int r = row0; r < row1; ++r) dest[(size_t)r * width + col] = __hadd(dest[(size_t)r * width + col], source[col]);
    }
}

// Each work-item adds one 16-byte unit (8 halves) of a row, for two rows.
__global__ void cuda_vector_add_int4_kernel(half* __restrict__ dest, const half* __restrict__ source,
                                            const int height, const int width) {
    const int col = blockIdx.x * ADD_INT4_COLS + threadIdx.x * 8;
    const int row0 = blockIdx.y * ADD_INT4_ROWS;
    const int row1 = min(row0 + ADD_INT4_ROWS, height);
    if (col >= width) return;
    // A uint4 access needs a 16-byte aligned address; a width in multiples of 1024 keeps every row
    // at the alignment of dest.
    uint4 s4 = *reinterpret_cast<const uint4*>(source + col);
    const half2* s = reinterpret_cast<const half2*>(&s4);
    for (int r = row0; r < row1; ++r) {
        uint4* d4 = reinterpret_cast<uint4*>(dest + (size_t)r * width + col);
        uint4 v4 = *d4;
        half2* v = reinterpret_cast<half2*>(&v4);
        for (int i = 0; i < 4; ++i) v[i] = __hadd2(v[i], s[i]);
        *d4 = v4;
    }
}

void cuda_vector_add_(half* dest, const half* source, int height, int width) {
    if (height <= 0 || width <= 0) return;
    // Whole blocks only, since a unit of 8 halves has no tail handling. Width 2048 and height 3
    // give a 2 by 2 grid whose second row of groups handles just row 2.
    if (width % ADD_INT4_COLS == 0) {
        dim3 grid(width / ADD_INT4_COLS, (height + ADD_INT4_ROWS - 1) / ADD_INT4_ROWS, 1);
        hipLaunchKernelGGL(cuda_vector_add_int4_kernel, grid, dim3(128, 1, 1), 0, 0, dest, source, height, width);
    } else {
        dim3 grid((width + ADD_COLS - 1) / ADD_COLS, (height + ADD_ROWS - 1) / ADD_ROWS, 1);
        hipLaunchKernelGGL(cuda_vector_add_kernel, grid, dim3(32, 1, 1), 0, 0, dest, source, height, width);
    }
}
