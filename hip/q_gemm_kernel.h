// The fused dequantize-and-multiply kernels for quantized matrices (quilt and GPTQ formats).
//
// Both templates are defined here so that the units that compile their variants can instantiate
// them explicitly. A work-group owns four output columns per work-item, up to four activation rows
// and one slice of the inner dimension (`blocksize` rows for quilt, 128 for GPTQ). Its partial sums
// are accumulated in float and added into c two halves at a time with a 32-bit compare-and-swap,
// so several slices may update the same outputs in any order.
//
// `clear`: a launch whose grid has a single z slice stores its results (c's previous contents are
// discarded). A launch with several z slices adds into c, so the caller must have cleared c first
// with gemm_q_clear_cuda() (same c, sizes and routing weights) when `clear` is true.
//
// Routing weights (`r_weights` non-null): row i's weight is r_weights[i * r_weights_stride]; a row
// whose weight is zero is neither computed nor written. With `weighted_output` every other row's
// product is multiplied by its weight before it is added to (or stored in) c.
//
// Shared memory: every variant holds the activation block it gathers (m_count x slice rows, half)
// and, where its static budget leaves room, a stage of dequantized weights for its columns, filled
// a pass of rows at a time before the multiply loop reads it. The budgets are fixed per variant
// (quilt_lds_bytes / gptq_lds_bytes).
#pragma once

#include <cstdint>

#include "hip/platform.h"
#include "hip/quant/qformat.h"

// Static LDS of a quilt GEMM variant in bytes.
constexpr int quilt_lds_bytes(int m_count, int blocksize, bool use_r_weights) {
    return m_count == 1 ? (blocksize == 32 ? 64 : 16512)
         : m_count == 2 ? (blocksize == 32 ? (use_r_weights ? 24704 : 16512) : (use_r_weights ? 41216 : 33024))
         : m_count == 3 ? (blocksize == 32 ? (use_r_weights ? 32960 : 24768) : (use_r_weights ? 49536 : 41344))
                        : (blocksize == 32 ? (use_r_weights ? 41216 : 33024) : (use_r_weights ? 57856 : 49664));
}

// Static LDS of a GPTQ GEMM variant in bytes.
constexpr int gptq_lds_bytes(int m_count, bool use_r_weights) { return m_count * 128 * 2 + (use_r_weights ? 8192 : 0); }

// Zeroes c (size_m x size_n halves) ahead of a multi-slice fused launch with `clear` true. With
// routing weights and `weighted_output`, rows whose weight is zero are left as they are.
void gemm_q_clear_cuda(half* c, int size_m, int size_n, const half* r_weights, int r_weights_stride,
                       bool weighted_output);

__global__ void gemm_q_clear_kernel(half* __restrict__ c, const int size_m, const int size_n,
                                    const half* __restrict__ r_weights, const int r_weights_stride,
                                    const bool weighted_output);

namespace qgemm {

// Decodes storage rows [s0, s1) of one band (bits known at compile time) for the four columns
// n0 .. n0+3 and hands each row's four weights to `emit(s, w)`.
template <int bits, class Emit>
__device__ __forceinline__ void quilt_decode_band(const uint32_t* __restrict__ b_q_weight,
                                                  const uint32_t* __restrict__ b_q_scale,
                                                  const half* __restrict__ b_q_scale_max,
                                                  const uint16_t* __restrict__ b_q_group_map, int size_n, int n0,
                                                  int row0, int row1, int packed0, int s0, int s1, Emit emit) {
    int group_end = -1;
    half sc[4];
    qformat::CodeReader4 reader(b_q_weight, size_n, n0);
    for (int s = s0; s < s1; ++s) {
        if (s >= group_end) {
            const int g = b_q_group_map[2 * s];
            group_end = s + b_q_group_map[2 * s + 1];
            qformat::quilt_scale4(b_q_scale, b_q_scale_max, size_n, g, n0, sc);
        }
        uint32_t q[4];
        reader.read(bits, row0, row1, packed0, s, q);
        half w[4];
#pragma unroll
        for (int j = 0; j < 4; ++j) w[j] = qformat::quilt_dq(q[j], bits, sc[j]);
        emit(s, w);
    }
}

// All bands of kernel_p that meet storage rows [s0, s1).
template <int kernel_p, class Emit>
__device__ __forceinline__ void quilt_decode_rows(const uint32_t* __restrict__ b_q_weight,
                                                  const uint32_t* __restrict__ b_q_scale,
                                                  const half* __restrict__ b_q_scale_max,
                                                  const uint16_t* __restrict__ b_q_group_map, int size_n, int n0,
                                                  const qformat::Bands& bands, int s0, int s1, Emit emit) {
#define QGEMM_BAND(i, bits)                                                                                       \
    if constexpr ((kernel_p >> (bits - 1)) & 1) {                                                                 \
        const int row0 = qformat::band_start(bands, i);                                                           \
        const int row1 = bands.end[i];                                                                            \
        const int a0 = max(s0, row0);                                                                             \
        const int a1 = min(s1, row1);                                                                             \
        if (a0 < a1)                                                                                              \
            quilt_decode_band<bits>(b_q_weight, b_q_scale, b_q_scale_max, b_q_group_map, size_n, n0, row0, row1,  \
                                    bands.packed0[i], a0, a1, emit);                                              \
    }
    QGEMM_BAND(0, 8)
    QGEMM_BAND(1, 6)
    QGEMM_BAND(2, 5)
    QGEMM_BAND(3, 4)
    QGEMM_BAND(4, 3)
    QGEMM_BAND(5, 2)
#undef QGEMM_BAND
}

template <int m_count>
__device__ __forceinline__ void accumulate(float (&acc)[m_count][4], const half* a_col, int a_stride, const half* w) {
    float wf[4];
#pragma unroll
    for (int j = 0; j < 4; ++j) wf[j] = __half2float(w[j]);
#pragma unroll
    for (int m = 0; m < m_count; ++m) {
        const float af = __half2float(a_col[m * a_stride]);
#pragma unroll
        for (int j = 0; j < 4; ++j) acc[m][j] += af * wf[j];
    }
}

// Adds (or, for a single-slice clearing launch, stores) one work-item's results.
template <int m_count, bool weighted_output>
__device__ __forceinline__ void write_results(half* __restrict__ c, int size_n, int m0, int n0,
                                              const bool (&live)[m_count], const half (&rw)[m_count],
                                              float (&acc)[m_count][4], bool store) {
#pragma unroll
    for (int m = 0; m < m_count; ++m) {
        if (!live[m]) continue;
        float f[4];
        const float wgt = weighted_output ? __half2float(rw[m]) : 1.0f;
#pragma unroll
        for (int j = 0; j < 4; ++j) f[j] = weighted_output ? acc[m][j] * wgt : acc[m][j];
        half* cp = c + (size_t)(m0 + m) * size_n + n0;
        const half2 lo = __floats2half2_rn(f[0], f[1]);
        const half2 hi = __floats2half2_rn(f[2], f[3]);
        if (store) {
            reinterpret_cast<half2*>(cp)[0] = lo;
            if (n0 + 2 < size_n) reinterpret_cast<half2*>(cp)[1] = hi;
        } else {
            qformat::atomic_add_half2(cp, lo);
            if (n0 + 2 < size_n) qformat::atomic_add_half2(cp + 2, hi);
        }
    }
}

// Which rows of the block are computed, and their routing weights.
template <int m_count, bool use_r_weights>
__device__ __forceinline__ bool block_rows(int m0, int size_m, const half* __restrict__ r_weights,
                                           int r_weights_stride, bool (&live)[m_count], half (&rw)[m_count]) {
    bool any = false;
#pragma unroll
    for (int m = 0; m < m_count; ++m) {
        const int row = m0 + m;
        live[m] = row < size_m;
        rw[m] = __float2half_rn(1.0f);
        if (use_r_weights && live[m] && r_weights) {
            rw[m] = r_weights[(size_t)row * r_weights_stride];
            if (__half2float(rw[m]) == 0.0f) live[m] = false;
        }
        any = any || live[m];
    }
    return any;
}

// Gathers activation column k (through the row permutation when there is one) of the block's rows
// m0 .. m0 + m_count - 1 into block_a[m][t]: zero for a row not computed and for k >= k1.
template <int m_count, int slice>
__device__ __forceinline__ void gather_a(half (&block_a)[m_count][slice], const half* __restrict__ a, int size_k,
                                         const uint16_t* __restrict__ b_q_perm, int m0, const bool (&live)[m_count],
                                         int k, int k1, int t) {
#pragma unroll
    for (int m = 0; m < m_count; ++m) {
        half v = __float2half_rn(0.0f);
        if (live[m] && k < k1) v = a[(size_t)(m0 + m) * size_k + (b_q_perm ? (int)b_q_perm[k] : k)];
        block_a[m][t] = v;
    }
}

// The multiply with a stage: `decode(s0, s1, emit)` hands the four weights of each row s in
// [s0, s1) of this work-item's columns to emit(s, w). Rows [k0, k1) are decoded a pass of
// stage_rows rows at a time into this work-item's four columns of `stage` (rows of 4 * slice
// halves), then each staged row's products are added into acc. block_a holds the gathered block
// (rows of `slice` halves, column 0 = row k0).
template <int m_count, int slice, int stage_rows, class Decode>
__device__ __forceinline__ void multiply_staged(float (&acc)[m_count][4], const half* block_a, half* stage, int k0,
                                                int k1, int t, Decode decode) {
    constexpr int row_len = 4 * slice;
    for (int p0 = k0; p0 < k1; p0 += stage_rows) {
        const int p1 = min(p0 + stage_rows, k1);
        decode(p0, p1, [&](int s, const half* w) {
            half* dst = &stage[(s - p0) * row_len + 4 * t];
#pragma unroll
            for (int j = 0; j < 4; ++j) dst[j] = w[j];
        });
        for (int s = p0; s < p1; ++s)
            accumulate<m_count>(acc, &block_a[s - k0], slice, &stage[(s - p0) * row_len + 4 * t]);
    }
}

}  // namespace qgemm

template <int m_count, int kernel_p, bool use_r_weights, bool weighted_output, int blocksize>
__global__ void __launch_bounds__(blocksize) gemm_half_q_half_kernel(
    const half* __restrict__ a, const uint32_t* __restrict__ b_q_weight, const uint32_t* __restrict__ b_q_scale,
    const half* __restrict__ b_q_scale_max, half* __restrict__ c, const int size_m, const int size_n,
    const int size_k, const int groups, const uint16_t* __restrict__ b_q_group_map,
    const uint16_t* __restrict__ b_q_perm, const int rows_8, const int rows_6, const int rows_5, const int rows_4,
    const int rows_3, const int rows_2, const bool clear, const half* __restrict__ r_weights,
    const int r_weights_stride) {
    static_assert(m_count >= 1 && m_count <= 4, "m_count is 1 to 4");
    static_assert(blocksize == 32 || blocksize == 64, "blocksize is 32 or 64");
    constexpr int stage_bytes = quilt_lds_bytes(m_count, blocksize, use_r_weights) - m_count * blocksize * 2;
    constexpr int stage_rows_fit = stage_bytes / (4 * blocksize * 2);
    constexpr int stage_rows = stage_rows_fit < blocksize ? stage_rows_fit : blocksize;

    const int t = threadIdx.x;
    const int n0 = (blockIdx.x * blocksize + t) * 4;
    const int m0 = blockIdx.y * m_count;
    const int k0 = blockIdx.z * blocksize;
    const int k1 = min(k0 + blocksize, size_k);

    bool live[m_count];
    half rw[m_count];
    const bool any = qgemm::block_rows<m_count, use_r_weights>(m0, size_m, r_weights, r_weights_stride, live, rw);

    // Gather this slice's activation columns (through the row permutation) for the block's rows.
    __shared__ half block_a[m_count][blocksize];
    qgemm::gather_a<m_count, blocksize>(block_a, a, size_k, b_q_perm, m0, live, k0 + t, k1, t);
    __syncthreads();
    if (!any || n0 >= size_n) return;

    const qformat::Bands bands = qformat::make_bands(rows_8, rows_6, rows_5, rows_4, rows_3, rows_2);
    float acc[m_count][4];
#pragma unroll
    for (int m = 0; m < m_count; ++m)
#pragma unroll
        for (int j = 0; j < 4; ++j) acc[m][j] = 0.0f;

    auto decode = [&](int s0, int s1, auto emit) {
        qgemm::quilt_decode_rows<kernel_p>(b_q_weight, b_q_scale, b_q_scale_max, b_q_group_map, size_n, n0, bands,
                                           s0, s1, emit);
    };
    if constexpr (stage_rows == 0) {
        decode(k0, k1, [&](int s, const half* w) {
            qgemm::accumulate<m_count>(acc, &block_a[0][s - k0], blocksize, w);
        });
    } else {
        // The stage takes the variant's whole remaining budget; a pass uses stage_rows rows of it.
        __shared__ half stage[stage_bytes / 2];
        qgemm::multiply_staged<m_count, blocksize, stage_rows>(acc, &block_a[0][0], stage, k0, k1, t, decode);
    }
    (void)groups;
    qgemm::write_results<m_count, weighted_output>(c, size_n, m0, n0, live, rw, acc, clear && gridDim.z == 1);
}

template <int m_count, bool use_r_weights, bool weighted_output>
__global__ void __launch_bounds__(128) gemm_half_q_half_gptq_kernel(
    const half* __restrict__ a, const uint32_t* __restrict__ b_q_weight, const uint32_t* __restrict__ b_gptq_qzeros,
    const half* __restrict__ b_gptq_scales, half* __restrict__ c, const int size_m, const int size_n,
    const int size_k, const int groups, const int groupsize, const uint16_t* __restrict__ b_q_perm,
    const int rows_4, const bool clear, const half* __restrict__ r_weights, const int r_weights_stride) {
    static_assert(m_count >= 1 && m_count <= 4, "m_count is 1 to 4");
    constexpr int slice = 128;
    constexpr int stage_bytes = gptq_lds_bytes(m_count, use_r_weights) - m_count * slice * 2;
    constexpr int stage_rows = stage_bytes / (4 * slice * 2);

    const int t = threadIdx.x;
    const int n0 = (blockIdx.x * slice + t) * 4;
    const int m0 = blockIdx.y * m_count;
    const int k0 = blockIdx.z * slice;
    const int k1 = min(k0 + slice, min(size_k, rows_4));

    bool live[m_count];
    half rw[m_count];
    const bool any = qgemm::block_rows<m_count, use_r_weights>(m0, size_m, r_weights, r_weights_stride, live, rw);

    __shared__ half block_a[m_count][slice];
    qgemm::gather_a<m_count, slice>(block_a, a, size_k, b_q_perm, m0, live, k0 + t, k1, t);
    __syncthreads();
    if (!any || n0 >= size_n) return;

    float acc[m_count][4];
#pragma unroll
    for (int m = 0; m < m_count; ++m)
#pragma unroll
        for (int j = 0; j < 4; ++j) acc[m][j] = 0.0f;

    // One 4-bit band [0, rows_4) in runs of 32 rows.
    auto decode = [&](int s0, int s1, auto emit) {
        int group_end = -1;
        int z[4];
        half sc[4];
        qformat::CodeReader4 reader(b_q_weight, size_n, n0);
        for (int s = s0; s < s1; ++s) {
            if (s >= group_end) {
                const int g = min(s / groupsize, groups - 1);
                group_end = (s / groupsize + 1) * groupsize;
#pragma unroll
                for (int j = 0; j < 4; ++j) {
                    z[j] = qformat::gptq_zero(b_gptq_qzeros, size_n, g, n0 + j);
                    sc[j] = b_gptq_scales[(size_t)g * size_n + n0 + j];
                }
            }
            uint32_t q[4];
            reader.read(4, 0, rows_4, 0, s, q);
            half w[4];
#pragma unroll
            for (int j = 0; j < 4; ++j) w[j] = qformat::gptq_dq(q[j], z[j], sc[j]);
            emit(s, w);
        }
    };

    if constexpr (stage_rows == 0) {
        decode(k0, k1, [&](int s, const half* w) { qgemm::accumulate<m_count>(acc, &block_a[0][s - k0], slice, w); });
    } else {
        __shared__ half stage[stage_bytes / 2];
        qgemm::multiply_staged<m_count, slice, stage_rows>(acc, &block_a[0][0], stage, k0, k1, t, decode);
    }
    qgemm::write_results<m_count, weighted_output>(c, size_n, m0, n0, live, rw, acc, clear && gridDim.z == 1);
}
