#include "hip/rope.h"

#define ROPE_THREADS_X 32
#define ROPE_MAX_GRID_Y 65535
#define ROPE_MAX_THREADS_Y 32  // 32 x 32 = 1024 work-items

// Table row of token t of batch entry b. With past_len -1 the entry's own offset (at least 0)
// is its start; otherwise the offset, if any, is added to past_len. Positions below 0 use row 0.
// A missing offset array counts as offsets of 0.
__device__ __forceinline__ int rope_position(const int b, const int t, const int past_len, const int* past_lens) {
    int base;
    if (past_lens)
        base = past_len == -1 ? max(past_lens[b], 0) : past_lens[b] + past_len;
    else
        base = past_len == -1 ? 0 : past_len;
    return max(0, base + t);
}

// Rotates pair x of one row in place. Each result is (its own value * cos) plus the rounded
// product of its partner and the signed sine, as one fused multiply-add: two roundings.
__device__ __forceinline__ void rope_pair(half* row, const half* sin_row, const half* cos_row, const int x,
                                          const int head_dim, const bool neox_style) {
    const int j = 2 * x;
    if (!neox_style) {
        // Interleaved: (j, j + 1) rotate together, each element with its own table column.
        if (j + 1 >= head_dim) return;
        half2* p = reinterpret_cast<half2*>(row + j);
        const half2 v = *p;
        const half2 swapped = __halves2half2(__high2half(v), __low2half(v));
        const half2 c = *reinterpret_cast<const half2*>(cos_row + j);
        const half2 s = *reinterpret_cast<const half2*>(sin_row + j);
        const half2 s_signed = __halves2half2(__hneg(__low2half(s)), __high2half(s));
        *p = __hfma2(v, c, __hmul2(swapped, s_signed));
    } else {
        // Rotate-half: j and j + 1 of the first half with their partners j + h, j + h + 1, all with
        // the first half's table columns.
        const int h = head_dim / 2;
        if (j >= h) return;
        if (j + 1 < h && h % 2 == 0) {
            // With an even half width both pairs start on 32-bit boundaries.
            half2* lo = reinterpret_cast<half2*>(row + j);
            half2* hi = reinterpret_cast<half2*>(row + j + h);
            const half2 a = *lo, b = *hi;
            const half2 c = __halves2half2(cos_row[j], cos_row[j + 1]);
            const half2 s = __halves2half2(sin_row[j], sin_row[j + 1]);
            *lo = __hfma2(a, c, __hmul2(b, __hneg2(s)));
            *hi = __hfma2(b, c, __hmul2(a, s));
        } else {
            // An odd half width puts the partners j + h at odd positions (no 32-bit pairs there) and
            // leaves the last element without a neighbour: element by element.
            for (int e = j; e < j + 2 && e < h; ++e) {
                const half a = row[e], b = row[e + h];
                const half c = cos_row[e], s = sin_row[e];
                row[e] = __hfma(a, c, __hmul(b, __hneg(s)));
                row[e + h] = __hfma(b, c, __hmul(a, s));
            }
        }
    }
}

__global__ void rope_cuda_kernel(half* __restrict__ x, const half* __restrict__ sin, const half* __restrict__ cos,
                                 const int rows_per_batch, const int head_dim, const int num_heads,
                                 const int past_len, const int* __restrict__ past_lens, const int threads_y,
                                 const bool neox_style) {
    const int batch = blockIdx.z;
    const int row = blockIdx.y * threads_y + threadIdx.y;
    if (row >= rows_per_batch) return;
    const int pos = rope_position(batch, row / num_heads, past_len, past_lens);
    half* x_row = x + ((size_t)batch * rows_per_batch + row) * head_dim;
    const size_t table = (size_t)pos * head_dim;
    rope_pair(x_row, sin + table, cos + table, blockIdx.x * ROPE_THREADS_X + threadIdx.x, head_dim, neox_style);
}

// Row y of a batch entry is query row y (if y < rows_per_batch_q) and key row y (if y <
// rows_per_batch_k); each keeps its own token index, so both get the positions of their tokens.
__global__ void rope_cuda_qk_kernel(half* __restrict__ x_q, half* __restrict__ x_k, const half* __restrict__ sin,
                                    const half* __restrict__ cos, const int rows_per_batch_q,
                                    const int rows_per_batch_k, const int head_dim, const int num_heads_q,
                                    const int num_heads_k, const int past_len, const int* __restrict__ past_lens,
                                    const int threads_y, const bool neox_style) {
    const int batch = blockIdx.z;
    const int row = blockIdx.y * threads_y + threadIdx.y;
    const int x = blockIdx.x * ROPE_THREADS_X + threadIdx.x;
    if (row < rows_per_batch_q) {
        const int pos = rope_position(batch, row / num_heads_q, past_len, past_lens);
        const size_t table = (size_t)pos * head_dim;
        rope_pair(x_q + ((size_t)batch * rows_per_batch_q + row) * head_dim, sin + table, cos + table, x, head_dim,
                  neox_style);
    }
    if (row < rows_per_batch_k) {
        const int pos = rope_position(batch, row / num_heads_k, past_len, past_lens);
        const size_t table = (size_t)pos * head_dim;
        rope_pair(x_k + ((size_t)batch * rows_per_batch_k + row) * head_dim, sin + table, cos + table, x, head_dim,
                  neox_style);
    }
}

// Rows per work-group: 4, doubled while the grid would need more than 65535 groups in y;
// 0 when even 32 rows per group are not enough.
static int rope_threads_y(const int rows) {
    int threads_y = 4;
    while ((rows + threads_y - 1) / threads_y > ROPE_MAX_GRID_Y) threads_y *= 2;
    return threads_y <= ROPE_MAX_THREADS_Y ? threads_y : 0;
}

void rope_cuda(half* x, const half* sin, const half* cos, const int batch_size, const int rows_per_batch,
               const int head_dim, const int num_heads, const int past_len, const int* past_lens,
               const bool neox_style) {
    if (batch_size <= 0 || rows_per_batch <= 0 || head_dim < 2 || num_heads <= 0) return;
    const int threads_y = rope_threads_y(rows_per_batch);
    if (!threads_y) return;
    dim3 block(ROPE_THREADS_X, threads_y, 1);
    dim3 grid((head_dim / 2 + ROPE_THREADS_X - 1) / ROPE_THREADS_X, (rows_per_batch + threads_y - 1) / threads_y,
              batch_size);
    hipLaunchKernelGGL(rope_cuda_kernel, grid, block, 0, 0, x, sin, cos, rows_per_batch, head_dim, num_heads,
                       past_len, past_lens, threads_y, neox_style);
}

void rope_cuda_qk(half* x_q, half* x_k, const half* sin, const half* cos, const int batch_size,
                  const int rows_per_batch_q, const int rows_per_batch_k, const int head_dim, const int num_heads_q,
                  const int num_heads_k, const int past_len, const int* past_lens, const bool neox_style) {
    const int rows = max(rows_per_batch_q, rows_per_batch_k);
    if (batch_size <= 0 || rows <= 0 || head_dim < 2 || num_heads_q <= 0 || num_heads_k <= 0) return;
    const int threads_y = rope_threads_y(rows);
    if (!threads_y) return;
    // Rotate-half work-items handle two pairs each: head_dim / 4 of them (one more for an odd half).
    const int items_x = neox_style ? (head_dim / 2 + 1) / 2 : head_dim / 2;
    dim3 block(ROPE_THREADS_X, threads_y, 1);
    dim3 grid((items_x + ROPE_THREADS_X - 1) / ROPE_THREADS_X, (rows + threads_y - 1) / threads_y, batch_size);
    hipLaunchKernelGGL(rope_cuda_qk_kernel, grid, block, 0, 0, x_q, x_k, sin, cos, rows_per_batch_q,
                       rows_per_batch_k, head_dim, num_heads_q, num_heads_k, past_len, past_lens, threads_y,
                       neox_style);
}
