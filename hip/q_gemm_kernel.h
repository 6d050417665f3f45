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
// Two paths: full runs (see decode_run) go from the loaded words to float sums in registers; the
// rows outside them take the general path, which dequantizes weights to half as the format defines
// them.
//
// Shared memory: every variant holds the activation block it gathers (m_count x slice rows, half)
// and, where its static budget leaves room, a stage of dequantized weights of the general path for
// its columns, filled a pass of rows at a time before the multiply loop reads it. The budgets are
// fixed per variant (quilt_lds_bytes / gptq_lds_bytes).
#pragma once

#include <cstdint>
#include <type_traits>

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
// n0 .. n0+3 and hands each row's four weights, dequantized as the format defines them, to
// `emit(s, w)`. The general path, for rows that decode_run does not take.
template <int bits, class Emit>
__device__ __forceinline__ void quilt_decode_band(const uint32_t* __restrict__ b_q_weight,
                                                  const uint32_t* __restrict__ b_q_scale,
                                                  const half* __restrict__ b_q_scale_max,
                                                  const uint16_t* __restrict__ b_q_group_map, int size_n, int n0,
                                                  int row0, int row1, int packed0, int s0, int s1, Emit emit) {
    int group_end = -1;
    half sc[4];
    for (int s = s0; s < s1; ++s) {
        if (s >= group_end) {
            const int g = b_q_group_map[2 * s];
            group_end = s + b_q_group_map[2 * s + 1];
            qformat::quilt_scale4(b_q_scale, b_q_scale_max, size_n, g, n0, sc);
        }
        uint32_t q[4];
        qformat::read_code4(b_q_weight, size_n, n0, bits, row0, row1, packed0, s, q);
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

// ---- the decode of full runs --------------------------------------------------------------------
//
// A full run (32 rows of one band, internal order of qformat.h) is decoded two rows at a time: a
// mask picks the codes of a row pair out of a word (rows 2p and 2p+1 of the run in its low and
// high half), OR-ing 0x6400 into each half makes the pair 1024 + m*q as exact halves (m, the pair's
// class, is the power of two at which the code sits in the mantissa), and one packed subtract or
// fused multiply-add turns that into the exact integers q - offset. Those are dotted with the
// activation pair (rows 2p, 2p+1) into a float sum per column; the group's scale multiplies the
// sum once per run. The weights thus enter unrounded, where the format's dequantized half weight
// is rounded once: the products differ by at most half an ulp of each weight.

// binary16 bits of an integer of magnitude below 2048 (exact), and of 2^e.
constexpr uint16_t half_bits_int(int v) {
    const int a = v < 0 ? -v : v;
    int e = 0;
    while ((2 << e) <= a) ++e;
    return (uint16_t)((v < 0 ? 0x8000 : 0) | (a == 0 ? 0 : (((e + 15) << 10) | ((a << (10 - e)) & 0x3ff))));
}
constexpr uint16_t half_bits_pow2(int e) { return (uint16_t)((e + 15) << 10); }
constexpr int log2_exact(int m) { return m <= 1 ? 0 : 1 + log2_exact(m >> 1); }

__device__ __forceinline__ half2 half2_of_bits(uint16_t b) {
    const half h = __ushort_as_half(b);
    return __halves2half2(h, h);
}

// The pair of codes at `mask` in x (both halves), as 1024 + m*q halves.
__device__ __forceinline__ half2 code_pair(uint32_t x, uint32_t mask) { return qformat::bits_half2((x & mask) | 0x64006400u); }

// Bytes of x chosen by `sel` under the exponent byte 0x64 (selector 4 picks it): with byte 0 or 1
// of each half, 1024 + q halves of 8-bit codes.
__device__ __forceinline__ half2 byte_pair(uint32_t x, uint32_t sel) {
    return qformat::bits_half2(__builtin_amdgcn_perm(0x64646464u, x, sel));
}

// A pair whose codes were gathered into `x` by the caller, 0x6400 already OR'ed into each half.
__device__ __forceinline__ half2 biased_pair(uint32_t x) { return qformat::bits_half2(x); }

template <int M>
using pair_class = std::integral_constant<int, M>;

// A pair of class m given under the exponent of 1024/m instead of 1024: the halves 1024/m + q
// (exact, the code still sits at bit log2 m of the mantissa). Such a pair becomes q - offset by one
// subtraction of an immediate, as class 1 does, where class m under 1024 needs its factor 1/m in a
// register beside the immediate addend: readers with many classes keep them out of their registers.
template <int M>
struct pair_scaled : std::integral_constant<int, M> {};

// The exponent bias (both halves) that makes the code of class m read as 1024/m + q.
template <int M>
constexpr uint32_t scaled_bias() {
    return (uint32_t)(0x6400u - ((uint32_t)log2_exact(M) << 10)) * 0x00010001u;
}

// The pair of codes at `mask` in x (both halves), class m, as 1024/m + q halves.
template <int M>
__device__ __forceinline__ half2 scaled_pair(uint32_t x, uint32_t mask) {
    return qformat::bits_half2((x & mask) | scaled_bias<M>());
}

// Quilt: q - 2^(bits-1) from a code pair of class M.
template <int bits, int M>
__device__ __forceinline__ half2 quilt_pair(half2 x) {
    constexpr int off = 1 << (bits - 1);
    if constexpr (M == 1) return __hsub2(x, half2_of_bits(half_bits_int(1024 + off)));
    else
        return __hfma2(x, half2_of_bits(half_bits_pow2(-log2_exact(M))), half2_of_bits(half_bits_int(-(1024 / M + off))));
}
template <int bits, int M>
__device__ __forceinline__ half2 quilt_pair(half2 x, pair_class<M>) {
    return quilt_pair<bits, M>(x);
}
template <int bits, int M>
__device__ __forceinline__ half2 quilt_pair(half2 x, pair_scaled<M>) {
    return __hsub2(x, half2_of_bits(half_bits_int(1024 / M + (1 << (bits - 1)))));
}

// Decodes a full run of `bits` words per column for the four columns: w[j][k] is word k of column
// j. Calls sink(j, p, pair) for every column j and row pair p, with pair from
// conv(j, 1024 + m*q halves, pair_class<m>()). Word by word, the columns inside.
template <int bits, class Conv, class Sink>
__device__ __forceinline__ void decode_run(const uint32_t (&w)[4][bits], Conv conv, Sink sink) {
#define QGEMM_PAIR(p, x, mask, m) sink(j, p, conv(j, code_pair(x, mask), pair_class<m>()))
#define QGEMM_BIASED_PAIR(p, x, m) sink(j, p, conv(j, biased_pair(x), pair_class<m>()))
#define QGEMM_SCALED_PAIR(p, x, mask, m) sink(j, p, conv(j, scaled_pair<m>(x, mask), pair_scaled<m>()))
    if constexpr (bits == 8) {
        // A byte permute puts byte 0 (or 1) of each half under the exponent byte 0x64.
#pragma unroll
        for (int k = 0; k < 8; ++k)
#pragma unroll
            for (int j = 0; j < 4; ++j) {
                sink(j, 2 * k, conv(j, byte_pair(w[j][k], 0x04020400u), pair_class<1>()));
                sink(j, 2 * k + 1, conv(j, byte_pair(w[j][k], 0x04030401u), pair_class<1>()));
            }
    } else if constexpr (bits == 4) {
#pragma unroll
        for (int k = 0; k < 4; ++k)
#pragma unroll
            for (int j = 0; j < 4; ++j) {
                const uint32_t t = w[j][k] >> 8;
                QGEMM_PAIR(4 * k, w[j][k], 0x000f000fu, 1);
                QGEMM_PAIR(4 * k + 1, w[j][k], 0x00f000f0u, 16);
                QGEMM_PAIR(4 * k + 2, t, 0x000f000fu, 1);
                QGEMM_PAIR(4 * k + 3, t, 0x00f000f0u, 16);
            }
    } else if constexpr (bits == 2) {
#pragma unroll
        for (int k = 0; k < 2; ++k)
#pragma unroll
            for (int j = 0; j < 4; ++j) {
                // The low byte of each half in place, the high byte after one shift: four classes.
                const uint32_t t = w[j][k] >> 8;
                QGEMM_PAIR(8 * k, w[j][k], 0x00030003u, 1);
                QGEMM_PAIR(8 * k + 1, w[j][k], 0x000c000cu, 4);
                QGEMM_PAIR(8 * k + 2, w[j][k], 0x00300030u, 16);
                QGEMM_PAIR(8 * k + 3, w[j][k], 0x00c000c0u, 64);
                QGEMM_PAIR(8 * k + 4, t, 0x00030003u, 1);
                QGEMM_PAIR(8 * k + 5, t, 0x000c000cu, 4);
                QGEMM_PAIR(8 * k + 6, t, 0x00300030u, 16);
                QGEMM_PAIR(8 * k + 7, t, 0x00c000c0u, 64);
            }
    } else if constexpr (bits == 5) {
        // Word 0 holds bit 0 of pair 15 at bit 0 and its pairs at bits 1, 6 and 11: the first in
        // place, the others after a shift by 6. Word k > 0 holds pairs at bits 0 and 5 (in place)
        // and 11, bit k of pair 15 at bit 10: a shift by 10 - k brings the pair to bits 1 + k ..
        // 5 + k and the spare bit to bit k, so that one mask and OR per word gathers pair 15. The
        // classes vary from word to word; the pairs are given scaled (see pair_scaled).
        uint32_t e[4];
        auto word = [&](auto kc) {
            constexpr int k = decltype(kc)::value;
#pragma unroll
            for (int j = 0; j < 4; ++j) {
                const uint32_t x = w[j][k];
                if constexpr (k == 0) {
                    const uint32_t t = x >> 6;
                    QGEMM_SCALED_PAIR(0, x, 0x003e003eu, 2);
                    QGEMM_SCALED_PAIR(1, t, 0x001f001fu, 1);
                    QGEMM_SCALED_PAIR(2, t, 0x03e003e0u, 32);
                    e[j] = (x & 0x00010001u) | 0x64006400u;
                } else {
                    const uint32_t t = x >> (10 - k);
                    QGEMM_SCALED_PAIR(3 * k, x, 0x001f001fu, 1);
                    QGEMM_SCALED_PAIR(3 * k + 1, x, 0x03e003e0u, 32);
                    QGEMM_SCALED_PAIR(3 * k + 2, t, 0x001f001fu << (1 + k), 2 << k);
                    e[j] = (t & (0x00010001u << k)) | e[j];
                }
                if constexpr (k == 4) QGEMM_BIASED_PAIR(15, e[j], 1);
            }
        };
        word(pair_class<0>());
        word(pair_class<1>());
        word(pair_class<2>());
        word(pair_class<3>());
        word(pair_class<4>());
    } else if constexpr (bits == 3) {
        // Word k holds pairs at bits 0, 3, 6 (in place), 9 and 13 and bit k of pair 15 at bit 12:
        // a shift by 8 - k brings the last two pairs to bits 1 + k and 5 + k and the spare bit to
        // bit 4 + k, so that one mask and OR per word gathers pair 15 (class 16). The pairs are
        // given scaled (see pair_scaled).
        uint32_t e[4];
        auto word = [&](auto kc) {
            constexpr int k = decltype(kc)::value;
#pragma unroll
            for (int j = 0; j < 4; ++j) {
                const uint32_t x = w[j][k];
                const uint32_t t = x >> (8 - k);
                QGEMM_SCALED_PAIR(5 * k, x, 0x00070007u, 1);
                QGEMM_SCALED_PAIR(5 * k + 1, x, 0x00380038u, 8);
                QGEMM_SCALED_PAIR(5 * k + 2, x, 0x01c001c0u, 64);
                QGEMM_SCALED_PAIR(5 * k + 3, t, 0x00070007u << (1 + k), 2 << k);
                QGEMM_SCALED_PAIR(5 * k + 4, t, 0x00070007u << (5 + k), 32 << k);
                e[j] = (t & (0x00100010u << k)) | (k == 0 ? scaled_bias<16>() : e[j]);
                if constexpr (k == 2) sink(j, 15, conv(j, biased_pair(e[j]), pair_scaled<16>()));
            }
        };
        word(pair_class<0>());
        word(pair_class<1>());
        word(pair_class<2>());
    } else {
        static_assert(bits == 6, "bits is 8, 6, 5, 4, 3 or 2");
        // Words 0..3: pairs 2k and 2k+1 at bits 0 and 6 of each half (the second after a shift).
        // Words 4, 5: pair 2k at bit 0 in place, pair 2k+1 at bit 10, read at bit 4 after a shift
        // by 6 (class 16), so that the six-bit codes need two masks only. Pair 12 + e: a byte
        // permute puts byte 1 of each half of word e (its low four bits at the top) under byte 0
        // of the shifted word 4 + e/2 (e even: bits 6..7 of the word) or byte 1 of the word itself
        // (e odd: bits 8..9), which hold its high two bits: its code at bits 4..9.
#pragma unroll
        for (int k = 0; k < 6; ++k)
#pragma unroll
            for (int j = 0; j < 4; ++j) {
                const uint32_t t = w[j][k] >> 6;
                if (k < 4) {
                    QGEMM_PAIR(2 * k, w[j][k], 0x003f003fu, 1);
                    QGEMM_PAIR(2 * k + 1, t, 0x003f003fu, 1);
                } else {
                    const int e = 2 * (k - 4);
                    QGEMM_PAIR(2 * k, w[j][k], 0x003f003fu, 1);
                    QGEMM_PAIR(2 * k + 1, t, 0x03f003f0u, 16);
                    QGEMM_PAIR(12 + e, __builtin_amdgcn_perm(w[j][e], t, 0x02070005u), 0x03f003f0u, 16);
                    QGEMM_PAIR(13 + e, __builtin_amdgcn_perm(w[j][e + 1], w[j][k], 0x03070105u), 0x03f003f0u, 16);
                }
            }
    }
#undef QGEMM_PAIR
#undef QGEMM_BIASED_PAIR
#undef QGEMM_SCALED_PAIR
}

// A lane's byte offset `off` from a row common to the work-group, for a load in the loop over
// runs at row `row`. row >> 31 is zero, rows being non-negative; adding it computes the offset
// beside the loads, which then take it with the row's address in scalar registers. An offset
// computed once outside the loop would reach them as a 64-bit value, to be added per load.
__device__ __forceinline__ uint32_t lane_offset_at(uint32_t off, int row) { return off + ((uint32_t)row >> 31); }

// Loads the `bits` words of the four columns n0 .. n0+3 of the full run at packed row `packed`:
// the rows are common to the work-group, the columns a 32-bit byte offset from them.
template <int bits>
__device__ __forceinline__ void load_run(uint4 (&v)[bits], const uint32_t* __restrict__ b_q_weight, int size_n,
                                         int packed, int n0) {
    const uint32_t off = lane_offset_at((uint32_t)n0 * 4u, packed);
#pragma unroll
    for (int k = 0; k < bits; ++k) {
        const uint32_t* __restrict__ row = b_q_weight + (size_t)(packed + k) * size_n;
        v[k] = *reinterpret_cast<const uint4*>(reinterpret_cast<const char*>(row) + off);
    }
}

template <int bits>
__device__ __forceinline__ void split_run(const uint4 (&v)[bits], uint32_t (&w)[4][bits]) {
#pragma unroll
    for (int k = 0; k < bits; ++k) {
        w[0][k] = v[k].x;
        w[1][k] = v[k].y;
        w[2][k] = v[k].z;
        w[3][k] = v[k].w;
    }
}

// The float sums of one run: for rows mr < mrows, racc[mr][j] = sum over the run's rows of
// a[mr][row] * (q - offset) of column j. block_a points at the run's first row of activation row
// 0, rows `a_stride` halves apart.
template <int bits, int mrows, class Conv>
__device__ __forceinline__ void dot_run(const uint4 (&v)[bits], const half* block_a, int a_stride, Conv conv,
                                        float (&racc)[mrows][4]) {
    uint32_t w[4][bits];
    split_run<bits>(v, w);
#pragma unroll
    for (int mr = 0; mr < mrows; ++mr)
#pragma unroll
        for (int j = 0; j < 4; ++j) racc[mr][j] = 0.0f;
    const half2* a2 = reinterpret_cast<const half2*>(block_a);
    if constexpr (mrows == 1) {
        // Two dot products issue as one instruction when they are adjacent and independent, their
        // sums are in an even and an odd register and their first operands (and their second
        // ones) lie in different register banks. Columns 2c and 2c+1 go together, at activation
        // pairs q and q+1 (one read of two adjacent registers, so their banks differ), column 2c
        // adding rows q then q+1 and column 2c+1 q+1 then q. A pair of dots is fenced off from the
        // code around it so that the scheduler keeps the two together; whether they issue as one
        // then depends on where the register allocator puts the two sums and the two weight pairs.
        float s[2][2] = {{0.0f, 0.0f}, {0.0f, 0.0f}};
        half2 pa[16], pend[2][16], podd[2][16];
        uint32_t ready[2] = {0u, 0u};  // the odd column's pairs decoded so far (folds at compile time)
        decode_run<bits>(w, conv, [&](int j, int p, half2 wp) {
            if ((j & 1) == 0) {
                pend[j >> 1][p] = wp;
                pa[p] = a2[p];
                return;
            }
            podd[j >> 1][p] = wp;
            ready[j >> 1] |= 1u << p;
            if (((ready[j >> 1] >> (p ^ 1)) & 1u) == 0) return;
            const int q = p & ~1;
            float(&t)[2] = s[j >> 1];
#pragma unroll
            for (int h = 0; h < 2; ++h) {
                __builtin_amdgcn_sched_barrier(0);
                const half2 x = pend[j >> 1][q + h], y = podd[j >> 1][q + 1 - h];
                t[0] = qformat::dot2(x, pa[q + h], t[0]);
                t[1] = qformat::dot2(y, pa[q + 1 - h], t[1]);
                __builtin_amdgcn_sched_barrier(0);
            }
        });
#pragma unroll
        for (int j = 0; j < 4; ++j) racc[0][j] = s[j >> 1][j & 1];
    } else {
        // Two dot products issue as one dual instruction when their sums lie in registers of
        // different parity and neither their first nor their second operands share a register. All
        // rows of a pair read its weight register and the columns of a pair read each row's
        // activation register, so the operand order alternates (the weight pair first for even
        // rows; up to three rows, for even row + column). Up to three rows a pair's products wait
        // until all four columns have it and are issued row by row (a row's sums lie side by side);
        // at four rows they follow the decode. A scheduling barrier every 16 column pairs (8 at
        // four rows) bounds the activations loaded ahead: without it they would not fit the
        // registers beside two runs' words. At two rows it follows every pair's products (4 column
        // pairs): in regions that small the scheduler leaves fewer dots waiting on one sum and
        // more of them issue in pairs.
        int n = 0;
        auto dot = [&](int mr, int j, int p, half2 wp, bool weight_second) {
            const half2 ap = a2[mr * (a_stride / 2) + p];
            racc[mr][j] = weight_second ? qformat::dot2(ap, wp, racc[mr][j]) : qformat::dot2(wp, ap, racc[mr][j]);
        };
        if constexpr (mrows == 4) {
            decode_run<bits>(w, conv, [&](int j, int p, half2 wp) {
#pragma unroll
                for (int mr = 0; mr < mrows; ++mr) dot(mr, j, p, wp, mr & 1);
                if (++n % 8 == 0) __builtin_amdgcn_sched_barrier(0);
            });
        } else {
            half2 held[16][4];
            int have[16] = {};
            decode_run<bits>(w, conv, [&](int j, int p, half2 wp) {
                held[p][j] = wp;
                have[p] |= 1 << j;
                if (have[p] != 15) return;
                // At two rows and 8 or 6 bits a region of their own for the pair's products
                // measured better (a little worse at the other widths).
                if (mrows == 2 && (bits == 8 || bits == 6)) __builtin_amdgcn_sched_barrier(0);
#pragma unroll
                for (int mr = 0; mr < mrows; ++mr)
#pragma unroll
                    for (int c = 0; c < 4; ++c) dot(mr, c, p, held[p][c], (mr + c) & 1);
                if (++n % (mrows == 2 ? 1 : 4) == 0) __builtin_amdgcn_sched_barrier(0);
            });
        }
    }
}

// Where a work-item's four scale codes lie in the scale rows: `offset`, the byte offset of their
// 32-bit word in a row (the row itself is common to the work-group), and `sel`, the byte permute
// that moves the codes of columns 0 and 1 to byte 0 and those of columns 2 and 3 to byte 2.
struct QuiltScaleLane {
    uint32_t offset, sel;
};

__device__ __forceinline__ QuiltScaleLane quilt_scale_lane(int n0) {
    // n0 is a multiple of 4: the codes are the low or the high half of their word.
    return {(uint32_t)(n0 >> 3) * 4u, (n0 & 4) ? 0x0c030c02u : 0x0c010c00u};
}

// The quilt scales of group g for the four columns n0 .. n0+3 whose codes quilt_scale_lane(n0)
// locates (`offset` its offset, or that offset as lane_offset_at gives it; `sel` its selector):
// H((c + 1)^2) * scale_max in half (the format's rounding), computed two columns at a time; sh[0]
// holds columns 0 and 2, sh[1] columns 1 and 3.
__device__ __forceinline__ void quilt_scales_h(const uint32_t* __restrict__ b_q_scale,
                                               const half* __restrict__ b_q_scale_max, int size_n, int g,
                                               uint32_t offset, uint32_t sel, half2 (&sh)[2]) {
    const uint32_t* __restrict__ row = b_q_scale + (size_t)g * (size_n >> 3);
    const uint32_t sw = *reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(row) + offset);
    // codes of columns 0, 2 at bits 0 and 16; of 1, 3 at 4 and 20
    const uint32_t x = __builtin_amdgcn_perm(0u, sw, sel);
    const half2 c02 = __hsub2(code_pair(x, 0x000f000fu), half2_of_bits(half_bits_int(1023)));  // c + 1
    const half2 c13 = __hfma2(code_pair(x, 0x00f000f0u), half2_of_bits(half_bits_pow2(-4)),
                              half2_of_bits(half_bits_int(-63)));
    const half2 smax = __half2half2(b_q_scale_max[g]);
    sh[0] = __hmul2(__hmul2(c02, c02), smax);
    sh[1] = __hmul2(__hmul2(c13, c13), smax);
}

// Scale j of quilt_scales_h's pairs.
__device__ __forceinline__ half scale_of(const half2 (&sh)[2], int j) {
    return (j & 2) ? __high2half(sh[j & 1]) : __low2half(sh[j & 1]);
}

// acc[mr][j] += scale j * racc[mr][j] (sh as quilt_scales_h makes it; a half scale enters the
// float multiply-add exactly).
template <int mrows>
__device__ __forceinline__ void fold_run(float (&acc)[mrows][4], const float (&racc)[mrows][4], const half2 (&sh)[2]) {
#pragma unroll
    for (int mr = 0; mr < mrows; ++mr)
#pragma unroll
        for (int j = 0; j < 4; ++j) acc[mr][j] = fmaf(racc[mr][j], __half2float(scale_of(sh, j)), acc[mr][j]);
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

// Adds (or, for a single-slice clearing launch, stores) one work-item's results for one row.
template <bool weighted_output>
__device__ __forceinline__ void write_row(half* __restrict__ c, int size_n, int row, int n0, half rw,
                                          const float (&acc)[4], bool store) {
    float f[4];
    const float wgt = weighted_output ? __half2float(rw) : 1.0f;
#pragma unroll
    for (int j = 0; j < 4; ++j) f[j] = weighted_output ? acc[j] * wgt : acc[j];
    half* cp = c + (size_t)row * size_n + n0;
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

// The same for all live rows of the block.
template <int m_count, bool weighted_output>
__device__ __forceinline__ void write_results(half* __restrict__ c, int size_n, int m0, int n0,
                                              const bool (&live)[m_count], const half (&rw)[m_count],
                                              float (&acc)[m_count][4], bool store) {
#pragma unroll
    for (int m = 0; m < m_count; ++m)
        if (live[m]) write_row<weighted_output>(c, size_n, m0 + m, n0, rw[m], acc[m], store);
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

namespace qgemm {

// Rows [s0, s1) of one band of a slice: the full runs that lie inside it and in one group by
// decode_run, the rest by `general(r0, r1)`. `group(R, g)` tells whether the run at R lies in one
// group (g its index); `prepare(g, R)` readies that group's data for the run at R and `run(v, R)`
// adds a loaded run's products. With `prefetch` the next run's words are loaded before the current
// run is computed, after its group data (loads complete in order). With `crossing_after` the runs
// that cross a group take the general path in a loop of their own after the loop over the others,
// which then holds none of the general path's registers beside a run's words (the next run's too)
// and the decode's constants; without it they take it in their place.
template <int bits, bool prefetch, bool crossing_after, class Group, class Prepare, class Run, class General>
__device__ __forceinline__ void band_rows(const uint32_t* __restrict__ b_q_weight, int size_n, int n0, int row0,
                                          int packed0, int s0, int s1, Group group, Prepare prepare, Run run,
                                          General general) {
    const int f0 = row0 + (((s0 - row0) + 31) & ~31);  // first run that starts inside
    const int f1 = row0 + ((s1 - row0) & ~31);         // end of the last run that ends inside
    // A band that starts at an odd row has its runs' activation pairs at odd half positions (a
    // misaligned pair read): such a band takes the general path throughout.
    if (f0 >= f1 || (row0 & 1)) {
        general(s0, s1);
        return;
    }
    if (s0 < f0) general(s0, f0);
    auto packed_of = [&](int r) { return packed0 + ((r - row0) >> 5) * bits; };
    if constexpr (!prefetch) {
        for (int r = f0; r < f1; r += 32) {
            int g;
            if (group(r, g)) {
                prepare(g, r);
                uint4 v[bits];
                load_run<bits>(v, b_q_weight, size_n, packed_of(r), n0);
                run(v, r);
            } else if (!crossing_after) {
                general(r, r + 32);
            }
        }
    } else {
        int g;
        bool whole = group(f0, g);
        if (whole) prepare(g, f0);
        uint4 va[bits];
        load_run<bits>(va, b_q_weight, size_n, packed_of(f0), n0);
        uint4 vb[bits];
        for (int r = f0;;) {
            // Two runs per trip, so that the loaded words never move between registers.
            const bool more_a = r + 32 < f1;
            int gb = 0;
            bool whole_b = false;
            if (more_a) {
                whole_b = group(r + 32, gb);
                load_run<bits>(vb, b_q_weight, size_n, packed_of(r + 32), n0);
            }
            if (whole) run(va, r);
            else if (!crossing_after) general(r, r + 32);
            r += 32;
            if (!more_a) break;
            if (whole_b) prepare(gb, r);
            const bool more_b = r + 32 < f1;
            if (more_b) {
                whole = group(r + 32, g);
                load_run<bits>(va, b_q_weight, size_n, packed_of(r + 32), n0);
            }
            if (whole_b) run(vb, r);
            else if (!crossing_after) general(r, r + 32);
            r += 32;
            if (!more_b) break;
            if (whole) prepare(g, r);
        }
    }
    if constexpr (crossing_after) {
        for (int r = f0; r < f1; r += 32) {
            int g;
            if (!group(r, g)) general(r, r + 32);
        }
    }
    if (f1 < s1) general(f1, s1);
}

}  // namespace qgemm

// Whether a band's next run's words are loaded before the current run is computed: where the
// registers allow it: one row at blocksize 32 must stay within 64 of them; beside the sums of four
// rows two runs' words fit only at blocksize 64 and up to 4 bits, and beside those of three rows
// (and the routed variants' data) two runs of 8-bit words do not fit at blocksize 64.
template <int m_count, int blocksize>
constexpr bool quilt_prefetch(int bits) {
    if (m_count == 1) return blocksize > 32;
    if (m_count == 4) return blocksize > 32 && bits <= 4;
    return m_count == 2 || blocksize == 32 || bits < 8;
}

// Whether a band's runs that cross a group take the general path after its other runs (see
// band_rows): with two rows, and with one row at blocksize 64. There the loop over runs then holds
// no general path, whose decode of every band of the variant would otherwise sit beside the
// run's decode and dots: in the two-row several-band variants that left the dots' sums and
// operands in registers that pair fewer of them into dual instructions than the variant's
// one-band counterpart does, and at blocksize 64 it also left them at the register limit. It
// stays in the loop at one row and blocksize 32 and at three and four rows, where taking it after
// the loop moved the figures both ways (some band rows by up to +0.09).
constexpr bool quilt_crossing_after(int m_count, int blocksize) { return m_count == 2 || (m_count == 1 && blocksize == 64); }

// The variants whose occupancy their registers decide (the others are held lower by their LDS)
// keep 16 waves per SIMD: at most 64 VGPRs.
template <int m_count, int kernel_p, bool use_r_weights, bool weighted_output, int blocksize>
__global__ void __launch_bounds__(blocksize, m_count == 1 && blocksize == 32 ? 16 : 1) gemm_half_q_half_kernel(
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
    // Its alignment puts it first in shared memory (its size is a multiple of 64 bytes, so the
    // stage after it needs no padding): a run's activation addresses then fit the offset fields of
    // the LDS loads, which share one base register.
    __shared__ half block_a[m_count][blocksize] __attribute__((aligned(64)));
    qgemm::gather_a<m_count, blocksize>(block_a, a, size_k, b_q_perm, m0, live, k0 + t, k1, t);
    __syncthreads();
    if (!any || n0 >= size_n) return;

    const qformat::Bands bands = qformat::make_bands(rows_8, rows_6, rows_5, rows_4, rows_3, rows_2);
    float acc[m_count][4];
#pragma unroll
    for (int m = 0; m < m_count; ++m)
#pragma unroll
        for (int j = 0; j < 4; ++j) acc[m][j] = 0.0f;

    // The general path (rows outside full runs, runs that cross a group): dequantized half
    // weights, staged where the variant has a stage.
    __shared__ half stage[stage_bytes > 0 ? stage_bytes / 2 : 1];
    // Rows [s0, s1) of band i (`bits` wide), which never leave the band. At three and four rows
    // only that band's decode is compiled where a band calls it: with every band's decode at each
    // of those places some several-band variants spill there, and all take three times as long to
    // compile. One and two rows keep the decode of the variant's bands (there the band-only
    // decode moved the figures both ways: less VALU at blocksize 64, more SALU at one row and
    // blocksize 32).
    auto general = [&](int s0, int s1, int i, auto bits_c) {
        constexpr int bits = decltype(bits_c)::value;
        auto decode = [&](int d0, int d1, auto emit) {
            if constexpr (m_count >= 3)
                qgemm::quilt_decode_band<bits>(b_q_weight, b_q_scale, b_q_scale_max, b_q_group_map, size_n, n0,
                                               qformat::band_start(bands, i), bands.end[i], bands.packed0[i], d0,
                                               d1, emit);
            else
                qgemm::quilt_decode_rows<kernel_p>(b_q_weight, b_q_scale, b_q_scale_max, b_q_group_map, size_n,
                                                   n0, bands, d0, d1, emit);
        };
        if constexpr (stage_rows == 0) {
            decode(s0, s1, [&](int s, const half* w) {
                qgemm::accumulate<m_count>(acc, &block_a[0][s - k0], blocksize, w);
            });
        } else {
            qgemm::multiply_staged<m_count, blocksize, stage_rows>(acc, &block_a[0][0] + (s0 - k0), stage, s0, s1,
                                                                   t, decode);
        }
    };

    int scale_g = -1;
    half2 sh[2];
    const qgemm::QuiltScaleLane scale_lane = qgemm::quilt_scale_lane(n0);
    // Entries 2r and 2r+1 of the group map (group, rows left in it) in one 32-bit word. r is common
    // to the wave, and so is the word: read as such, the group's scale row and scale maximum are
    // addressed in scalar registers. Without it the compiler loads the word into a vector register
    // in the several-band variants and addresses them per lane in every run.
    const uint32_t* __restrict__ map_pairs = reinterpret_cast<const uint32_t*>(b_q_group_map);
    auto group = [&](int r, int& g) {
        const uint32_t e = (uint32_t)__builtin_amdgcn_readfirstlane((int)map_pairs[r]);
        g = (int)(e & 0xffffu);
        return (e >> 16) >= 32u;
    };
    auto prepare = [&](int g, int r) {
        if (g != scale_g) {
            qgemm::quilt_scales_h(b_q_scale, b_q_scale_max, size_n, g, qgemm::lane_offset_at(scale_lane.offset, r),
                                  scale_lane.sel, sh);
            scale_g = g;
        }
    };
    // A full run lies inside the slice: in a slice of 32 rows it is the whole slice (r = k0).
#define QGEMM_BAND(i, bits)                                                                                       \
    if constexpr ((kernel_p >> (bits - 1)) & 1) {                                                                 \
        const int row0 = qformat::band_start(bands, i);                                                           \
        const int s0 = max(k0, row0);                                                                             \
        const int s1 = min(k1, bands.end[i]);                                                                     \
        auto band_general = [&](int a0, int a1) { general(a0, a1, i, std::integral_constant<int, bits>()); };   \
        if (s0 < s1)                                                                                              \
            qgemm::band_rows<bits, quilt_prefetch<m_count, blocksize>(bits), quilt_crossing_after(m_count, blocksize)>(\
                b_q_weight, size_n, n0, row0, bands.packed0[i], s0, s1, group, prepare,                           \
                [&](const uint4(&v)[bits], int r) {                                                               \
                    float racc[m_count][4];                                                                       \
                    qgemm::dot_run<bits, m_count>(                                                                \
                        v, &block_a[0][blocksize == 32 ? 0 : r - k0], blocksize,                                  \
                        [](int, half2 x, auto m) { return qgemm::quilt_pair<bits>(x, m); }, racc);                 \
                    qgemm::fold_run<m_count>(acc, racc, sh);                                                      \
                },                                                                                                \
                band_general);                                                                                    \
    }
    QGEMM_BAND(0, 8)
    QGEMM_BAND(1, 6)
    QGEMM_BAND(2, 5)
    QGEMM_BAND(3, 4)
    QGEMM_BAND(4, 3)
    QGEMM_BAND(5, 2)
#undef QGEMM_BAND
    (void)groups;
    qgemm::write_results<m_count, weighted_output>(c, size_n, m0, n0, live, rw, acc, clear && gridDim.z == 1);
}

namespace qgemm {

// ---- GPTQ -----------------------------------------------------------------------------------------
//
// A GPTQ matrix is one 4-bit band in the internal order of qformat.h: a full run of 32 rows holds
// four words per column, word k the row pairs 4k .. 4k+3 (pair 4k+i at bit 4i of both halves). A
// work-group computes only its block's live rows: the gather packs them into the first rows of the
// activation block, and their number picks the path, so that each pair of codes is decoded once
// into exact integers q - (z + 1) and dotted with every live row.

// The raw group data of four columns: the four zero fields in the low 16 bits of `zeros`, the
// four scales.
struct GptqGroupRaw {
    uint32_t zeros;
    uint2 scales;
};

__device__ __forceinline__ GptqGroupRaw gptq_group_load(const uint32_t* __restrict__ qzeros,
                                                        const half* __restrict__ scales, int size_n, int g, int n0) {
    // The group's rows (common to the work-group) indexed by the work-item's columns.
    const uint32_t* __restrict__ zrow = qzeros + (size_t)g * (size_n >> 3);
    const half* __restrict__ srow = scales + (size_t)g * size_n;
    GptqGroupRaw r;
    r.zeros = zrow[(uint32_t)n0 >> 3] >> ((n0 & 7) * 4);
    r.scales = *reinterpret_cast<const uint2*>(srow + (uint32_t)n0);
    return r;
}

// The subtracted z + 1 of the four columns in the form of each pair class, in both halves: k1,
// 1024 + z + 1 (for codes in place), and k16, -(64 + z + 1) (for codes at bit 4, after their
// scaling by 1/16). Both are exact halves whose bits grow by a fixed step with z (1 ulp of 1024,
// and 16 ulps of 64 in magnitude), so each is one integer multiply-add of z.
struct GptqZeros {
    half2 k1[4], k16[4];
};

static_assert(half_bits_int(1024 + 1) + 15 == half_bits_int(1024 + 16), "1024 + z + 1: one ulp per step of z");
static_assert(half_bits_int(-(64 + 1)) + 16 * 15 == half_bits_int(-(64 + 16)), "-(64 + z + 1): 16 ulps per step");

__device__ __forceinline__ void gptq_zero_consts(uint32_t zeros, GptqZeros& k) {
#pragma unroll
    for (int j = 0; j < 4; ++j) {
        const uint32_t z = (zeros >> (4 * j)) & 15u;
        k.k1[j] = qformat::bits_half2(z * 0x00010001u + half_bits_int(1024 + 1) * 0x00010001u);
        k.k16[j] = qformat::bits_half2(z * 0x00100010u + half_bits_int(-(64 + 1)) * 0x00010001u);
    }
}

__device__ __forceinline__ void gptq_scales_f(uint2 scales, float (&sf)[4]) {
    const half2 s01 = qformat::bits_half2(scales.x), s23 = qformat::bits_half2(scales.y);
    sf[0] = __low2float(s01);
    sf[1] = __high2float(s01);
    sf[2] = __low2float(s23);
    sf[3] = __high2float(s23);
}

// The four row pairs of one word of one column (low and high halves: rows 2p and 2p+1) as exact
// integers q - (z + 1) (k1, k16: that column's constants), each dotted with the matching
// activation pairs of every row r < R (a[r]: the four pairs of the word) into acc[r].
template <int R>
__device__ __forceinline__ void gptq_word(uint32_t w, half2 k1, half2 k16, const uint4 (&a)[R], float (&acc)[R],
                                          float (&acc_b)[R]) {
    const uint32_t t = w >> 8;
    const half2 sixteenth = half2_of_bits(half_bits_pow2(-4));
    const half2 p0 = __hsub2(code_pair(w, 0x000f000fu), k1);
    const half2 p1 = __hfma2(code_pair(w, 0x00f000f0u), sixteenth, k16);
    const half2 p2 = __hsub2(code_pair(t, 0x000f000fu), k1);
    const half2 p3 = __hfma2(code_pair(t, 0x00f000f0u), sixteenth, k16);
    // Two dot products issue together when they add into different sums and their first operands,
    // and their second ones, lie in different register banks: rows alternate the operand order,
    // and a single row keeps two sums (pairs 0, 2 and 1, 3; acc_b is used only then), whose
    // activation operands are adjacent registers (different banks) by construction.
    auto dot = [](bool swap, half2 p, uint32_t x, float s) {
        return swap ? qformat::dot2(qformat::bits_half2(x), p, s) : qformat::dot2(p, qformat::bits_half2(x), s);
    };
#pragma unroll
    for (int r = 0; r < R; ++r) {
        if constexpr (R == 1) {
            acc[r] = dot(false, p2, a[r].z, dot(false, p0, a[r].x, acc[r]));
            acc_b[r] = dot(false, p3, a[r].w, dot(false, p1, a[r].y, acc_b[r]));
        } else {
            float s = acc[r];
            s = dot(r & 1, p0, a[r].x, s);
            s = dot(r & 1, p1, a[r].y, s);
            s = dot(r & 1, p2, a[r].z, s);
            s = dot(r & 1, p3, a[r].w, s);
            acc[r] = s;
        }
    }
}

// Half of one word of each of the four columns: row pairs 2h and 2h+1 (x[j]: column j's word,
// shifted down by 8 for h = 1), as exact integers, dotted with the matching activation pairs of
// every row r < R (a[r]: the two pairs) into acc[j][r]. The activations of a half word take half
// the registers of a whole one; the dots of different columns add into different sums, so the
// compiler can issue two of them together whatever the number of rows.
template <int R>
__device__ __forceinline__ void gptq_half_word(const uint32_t (&x)[4], const GptqZeros& zk, const uint2 (&a)[R],
                                               float (&acc)[4][R]) {
    const half2 sixteenth = half2_of_bits(half_bits_pow2(-4));
#pragma unroll
    for (int j = 0; j < 4; ++j) {
        const half2 lo = __hsub2(code_pair(x[j], 0x000f000fu), zk.k1[j]);
        const half2 hi = __hfma2(code_pair(x[j], 0x00f000f0u), sixteenth, zk.k16[j]);
#pragma unroll
        for (int r = 0; r < R; ++r) {
            const bool swap = (r + j) & 1;
            float s = acc[j][r];
            s = swap ? qformat::dot2(qformat::bits_half2(a[r].x), lo, s) : qformat::dot2(lo, qformat::bits_half2(a[r].x), s);
            s = swap ? qformat::dot2(qformat::bits_half2(a[r].y), hi, s) : qformat::dot2(hi, qformat::bits_half2(a[r].y), s);
            acc[j][r] = s;
        }
    }
}

// One row pair of one word of each of the four columns (pair 0 or 2 when !odd, 1 or 3 when odd;
// x[j] as for gptq_half_word), dotted with the matching activation pair of every row r < R.
template <int R, bool odd>
__device__ __forceinline__ void gptq_quarter_word(const uint32_t (&x)[4], const GptqZeros& zk, const uint32_t (&a)[R],
                                                  float (&acc)[4][R]) {
    const half2 sixteenth = half2_of_bits(half_bits_pow2(-4));
#pragma unroll
    for (int j = 0; j < 4; ++j) {
        const half2 p = odd ? __hfma2(code_pair(x[j], 0x00f000f0u), sixteenth, zk.k16[j])
                            : __hsub2(code_pair(x[j], 0x000f000fu), zk.k1[j]);
#pragma unroll
        for (int r = 0; r < R; ++r)
            acc[j][r] = (r + j) & 1 ? qformat::dot2(qformat::bits_half2(a[r]), p, acc[j][r])
                                    : qformat::dot2(p, qformat::bits_half2(a[r]), acc[j][r]);
    }
}

// The `nr` (>= 1) full runs that start the slice at storage row k0, for R activation rows
// (block_a: the first one's gathered slice, rows `slice` halves apart), added into acc.
// `one_group`: the slice lies in one group (group size 128 or more), whose zero points are read
// once at the start and whose scales multiply the sums once at the end; otherwise each run's group
// data is loaded one run ahead and its scales fold the run's sums into acc.
//
// The words of the slice (packed row w of the four columns) go through S slots: as soon as word w
// is used, word w + S is loaded into its slot, so S - 1 words are in flight while one is computed.
// (Near the end the loads read the last word again: one loop body, no branch around loads.)
template <int R, bool one_group, int S, int parts, int slice>
__device__ __forceinline__ void gptq_full_runs(float (*acc)[4], const half* block_a,
                                               const uint32_t* __restrict__ b_q_weight,
                                               const uint32_t* __restrict__ b_gptq_qzeros,
                                               const half* __restrict__ b_gptq_scales, int size_n, int groups,
                                               int groupsize, int n0, int k0, int nr) {
    static_assert(S == 1 || S == 2 || S == 4, "one, two or four slots");
    // A packed row's address is common to the work-group; the lane's columns are a 32-bit byte
    // offset from it.
    const uint32_t* __restrict__ q = b_q_weight + (size_t)(k0 >> 3) * size_n;
    const uint32_t lane = (uint32_t)n0 * 4u;
    auto word = [&](int w) {
        return *reinterpret_cast<const uint4*>(reinterpret_cast<const char*>(q + (size_t)w * size_n) + lane);
    };
    const int last = 4 * nr - 1;  // the last word; loads beyond it read it again (a cache hit)
    const int gshift = __builtin_ctz((unsigned)groupsize);  // a power of two
    auto group_of = [&](int s) { return min(s >> gshift, groups - 1); };
    GptqGroupRaw raw = gptq_group_load(b_gptq_qzeros, b_gptq_scales, size_n, group_of(k0), n0);
    uint4 v[S];
#pragma unroll
    for (int k = 0; k < S; ++k) v[k] = word(k);
    GptqZeros zk;
    if constexpr (one_group) gptq_zero_consts(raw.zeros, zk);
    float racc[4][R], racc_b[4][R];
#pragma unroll
    for (int j = 0; j < 4; ++j)
#pragma unroll
        for (int r = 0; r < R; ++r) racc[j][r] = racc_b[j][r] = 0.0f;

    // With four rows' sums the scales are loaded only for the last word of their run, rather than
    // held in registers from a run ahead.
    constexpr bool late_scales = parts == 4;
    auto run = [&](int i) {
        uint2 scales;  // the run's group scales as loaded (turned into floats where they are used)
        if constexpr (!one_group) {
            // The run's group data was loaded a run ahead; the next group's is loaded when the
            // next run starts one (after the last run: the last group again).
            if (((i << 5) & (groupsize - 1)) == 0) gptq_zero_consts(raw.zeros, zk);
            if constexpr (!late_scales) scales = raw.scales;
            if ((((i + 1) << 5) & (groupsize - 1)) == 0)
                raw = gptq_group_load(b_gptq_qzeros, b_gptq_scales, size_n, group_of(k0 + 32 * (i + 1)), n0);
        }
#pragma unroll
        for (int k = 0; k < 4; ++k) {
            if constexpr (late_scales && !one_group)
                if (k == 3) scales = gptq_group_load(b_gptq_qzeros, b_gptq_scales, size_n, group_of(k0 + 32 * i), n0).scales;
            if constexpr (parts == 4) {
                // Pair by pair, each for the four columns (the words shifted down for pairs 2, 3).
                uint32_t x[4] = {v[k % S].x, v[k % S].y, v[k % S].z, v[k % S].w};
#pragma unroll
                for (int p = 0; p < 4; ++p) {
                    uint32_t a[R];
#pragma unroll
                    for (int r = 0; r < R; ++r)
                        a[r] = *reinterpret_cast<const uint32_t*>(block_a + r * slice + 32 * i + 8 * k + 2 * p);
                    if (p == 2)
#pragma unroll
                        for (int j = 0; j < 4; ++j) x[j] >>= 8;
                    if (p & 1) gptq_quarter_word<R, true>(x, zk, a, racc);
                    else gptq_quarter_word<R, false>(x, zk, a, racc);
                    __builtin_amdgcn_sched_barrier(0);
                }
            } else if constexpr (parts == 2) {
                // Pairs 0 and 1 of the four columns, then (the words shifted down) pairs 2 and 3.
                uint32_t x[4] = {v[k % S].x, v[k % S].y, v[k % S].z, v[k % S].w};
#pragma unroll
                for (int h = 0; h < 2; ++h) {
                    uint2 a[R];
#pragma unroll
                    for (int r = 0; r < R; ++r)
                        a[r] = *reinterpret_cast<const uint2*>(block_a + r * slice + 32 * i + 8 * k + 4 * h);
                    if (h == 1)
#pragma unroll
                        for (int j = 0; j < 4; ++j) x[j] >>= 8;
                    gptq_half_word<R>(x, zk, a, racc);
                    __builtin_amdgcn_sched_barrier(0);
                }
            } else {
                uint4 a[R];
#pragma unroll
                for (int r = 0; r < R; ++r)
                    a[r] = *reinterpret_cast<const uint4*>(block_a + r * slice + 32 * i + 8 * k);
                const uint4 w = v[k % S];
                gptq_word<R>(w.x, zk.k1[0], zk.k16[0], a, racc[0], racc_b[0]);
                __builtin_amdgcn_sched_barrier(0);
                gptq_word<R>(w.y, zk.k1[1], zk.k16[1], a, racc[1], racc_b[1]);
                __builtin_amdgcn_sched_barrier(0);
                gptq_word<R>(w.z, zk.k1[2], zk.k16[2], a, racc[2], racc_b[2]);
                __builtin_amdgcn_sched_barrier(0);
                gptq_word<R>(w.w, zk.k1[3], zk.k16[3], a, racc[3], racc_b[3]);
                __builtin_amdgcn_sched_barrier(0);
            }
            v[k % S] = word(min(4 * i + k + S, last));
        }
        if constexpr (!one_group) {
            float sf_g[4];
            gptq_scales_f(scales, sf_g);
#pragma unroll
            for (int j = 0; j < 4; ++j)
#pragma unroll
                for (int r = 0; r < R; ++r) {
                    acc[r][j] = fmaf(R == 1 ? racc[j][r] + racc_b[j][r] : racc[j][r], sf_g[j], acc[r][j]);
                    racc[j][r] = racc_b[j][r] = 0.0f;
                }
        }
    };
#pragma unroll 1
    for (int i = 0; i < nr; ++i) run(i);
    if constexpr (one_group) {
        // The scales are read again here rather than held in registers through the runs.
        float sf[4];
        gptq_scales_f(gptq_group_load(b_gptq_qzeros, b_gptq_scales, size_n, group_of(k0), n0).scales, sf);
#pragma unroll
        for (int j = 0; j < 4; ++j)
#pragma unroll
            for (int r = 0; r < R; ++r)
                acc[r][j] = fmaf(R == 1 ? racc[j][r] + racc_b[j][r] : racc[j][r], sf[j], acc[r][j]);
    }
}

// The general path for one activation row (a_row: its gathered slice) over storage rows [s0, s1)
// of the slice at k0: dequantized half weights, row by row, staged where the variant has a stage.
template <int slice, int stage_rows>
__device__ __forceinline__ void gptq_general_row(float (&acc)[4], const half* a_row, half* stage,
                                                 const uint32_t* __restrict__ b_q_weight,
                                                 const uint32_t* __restrict__ b_gptq_qzeros,
                                                 const half* __restrict__ b_gptq_scales, int size_n, int groups,
                                                 int groupsize, int rows_4, int n0, int k0, int s0, int s1, int t) {
    auto decode = [&](int d0, int d1, auto emit) {
        int group_end = -1;
        int z[4];
        half sc[4];
        for (int s = d0; s < d1; ++s) {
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
            qformat::read_code4(b_q_weight, size_n, n0, 4, 0, rows_4, 0, s, q);
            half w[4];
#pragma unroll
            for (int j = 0; j < 4; ++j) w[j] = qformat::gptq_dq(q[j], z[j], sc[j]);
            emit(s, w);
        }
    };
    float gacc[1][4] = {{0.0f, 0.0f, 0.0f, 0.0f}};
    if constexpr (stage_rows == 0) {
        decode(s0, s1, [&](int s, const half* w) { accumulate<1>(gacc, a_row + (s - k0), slice, w); });
    } else {
        multiply_staged<1, slice, stage_rows>(gacc, a_row + (s0 - k0), stage, s0, s1, t, decode);
    }
#pragma unroll
    for (int j = 0; j < 4; ++j) acc[j] += gacc[0][j];
}

// Word slots of the full-run loop (see gptq_full_runs) as registers allow at 16 waves per SIMD:
// the sums of more rows, or of a run beside the totals, leave room for fewer words in flight.
constexpr int gptq_slots(int rows, bool one_group) {
    return rows == 1 ? 4 : (rows == 2 || rows == 3) && one_group ? 2 : 1;
}

// In how many parts the full-run loop takes each word of the four columns: whole (gptq_word), by
// halves (gptq_half_word) or pair by pair (gptq_quarter_word). Fewer activations are then held in
// registers (four, two or one per row), which is what lets the per-run sums of three and of four
// rows fit beside their totals, and the dots of different columns are there to pair, which pairs
// two and three rows' dots best.
constexpr int gptq_parts(int rows, bool one_group) {
    return rows == 4 && !one_group ? 4 : rows == 3 || (rows == 2 && !one_group) ? 2 : 1;
}

// The R live rows of the block (block_a rows 0 .. R-1; block_a row r holds activation row
// m0 + row_of[r]) over the slice [k0, k1), written into c. A row's routing weight is read again
// where its results are weighted.
// `one_group`: the slice lies in one group (group size 128 or more).
template <int R, bool one_group, int m_count, bool weighted_output, int slice, int stage_rows>
__device__ __forceinline__ void gptq_rows(const half (&block_a)[m_count][slice], half* stage,
                                          const uint32_t* __restrict__ b_q_weight,
                                          const uint32_t* __restrict__ b_gptq_qzeros,
                                          const half* __restrict__ b_gptq_scales, half* __restrict__ c, int size_n,
                                          int groups, int groupsize, int rows_4, int n0, int m0, int k0, int k1,
                                          const int (&row_of)[m_count], const half* __restrict__ r_weights,
                                          int r_weights_stride, bool store,
                                          int t) {
    float acc[R][4];
#pragma unroll
    for (int r = 0; r < R; ++r)
#pragma unroll
        for (int j = 0; j < 4; ++j) acc[r][j] = 0.0f;
    // Full runs need groups of 32 rows or more (a power of two: a run then lies in one group).
    const int nr = groupsize >= 32 ? (k1 - k0) >> 5 : 0;
    if (nr > 0)
        gptq_full_runs<R, one_group, gptq_slots(R, one_group), gptq_parts(R, one_group), slice>(
            acc, &block_a[0][0], b_q_weight, b_gptq_qzeros, b_gptq_scales, size_n, groups, groupsize, n0, k0, nr);
    // The full runs' sums are written first, so that the rows left (a short last run of the
    // matrix, or all of them for small groups) need no register of the others: the general path
    // takes them one activation row at a time and adds each row's sums by a second update (the
    // only one, and a store where the launch stores, when there were no full runs).
    // The row indices move down by one each time, so that the current one is always the first:
    // picking one by a run-time row (or by a chain of selections, which the compiler turns into
    // that) would put the array in memory.
    auto weight = [&](int row) {
        return weighted_output && r_weights ? r_weights[(size_t)row * r_weights_stride] : __float2half_rn(1.0f);
    };
    int rows[R];
#pragma unroll
    for (int r = 0; r < R; ++r) rows[r] = m0 + row_of[r];
    if (nr > 0)
#pragma unroll
        for (int r = 0; r < R; ++r) write_row<weighted_output>(c, size_n, rows[r], n0, weight(rows[r]), acc[r], store);
    const int s0 = k0 + 32 * nr;
    if (s0 >= k1) return;
#pragma unroll 1
    for (int r = 0; r < R; ++r) {
        float out[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        gptq_general_row<slice, stage_rows>(out, &block_a[r][0], stage, b_q_weight, b_gptq_qzeros, b_gptq_scales,
                                            size_n, groups, groupsize, rows_4, n0, k0, s0, k1, t);
        write_row<weighted_output>(c, size_n, rows[0], n0, weight(rows[0]), out, store && nr == 0);
#pragma unroll
        for (int i = 0; i + 1 < R; ++i) rows[i] = rows[i + 1];
    }
}

}  // namespace qgemm

template <int m_count, bool use_r_weights, bool weighted_output>
__global__ void __launch_bounds__(128, 16) gemm_half_q_half_gptq_kernel(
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

    // The live rows, packed: block_a row r holds activation row m0 + row_of[r], r < n_live.
    // (Selected without indexing by a run-time value, which would put the array in memory.)
    int row_of[m_count];
#pragma unroll
    for (int r = 0; r < m_count; ++r) row_of[r] = 0;
    int n_live = 0;
#pragma unroll
    for (int m = 0; m < m_count; ++m) {
#pragma unroll
        for (int r = 0; r <= m; ++r)
            if (r == n_live && live[m]) row_of[r] = m;
        n_live += live[m] ? 1 : 0;
    }

    __shared__ half block_a[m_count][slice] __attribute__((aligned(16)));
    {
        const int k = k0 + t;
#pragma unroll
        for (int r = 0; r < m_count; ++r) {
            half v = __float2half_rn(0.0f);
            if (r < n_live && k < k1) v = a[(size_t)(m0 + row_of[r]) * size_k + (b_q_perm ? (int)b_q_perm[k] : k)];
            block_a[r][t] = v;
        }
    }
    __syncthreads();
    if (!any || n0 >= size_n) return;

    __shared__ half stage[stage_bytes > 0 ? stage_bytes / 2 : 1];
    const bool store = clear && gridDim.z == 1;
#define QGEMM_GPTQ_ROWS(R, one_group)                                                                            \
    qgemm::gptq_rows<R, one_group, m_count, weighted_output, slice, stage_rows>(                                   \
        block_a, stage, b_q_weight, b_gptq_qzeros, b_gptq_scales, c, size_n, groups, groupsize, rows_4, n0, m0, \
        k0, k1, row_of, r_weights, r_weights_stride, store, t)
    if (groupsize >= slice) {
        // One group in the slice: all live rows at once.
        if constexpr (m_count >= 4)
            if (n_live == 4) return QGEMM_GPTQ_ROWS(4, true);
        if constexpr (m_count >= 3)
            if (n_live == 3) return QGEMM_GPTQ_ROWS(3, true);
        if constexpr (m_count >= 2)
            if (n_live == 2) return QGEMM_GPTQ_ROWS(2, true);
        return QGEMM_GPTQ_ROWS(1, true);
    }
    // Several groups in the slice (or rows in the general path): all live rows at once too. A
    // run's sums sit beside the totals, so three and four rows take the words in parts (see
    // gptq_parts), with fewer activations in registers.
    if constexpr (m_count >= 4)
        if (n_live == 4) return QGEMM_GPTQ_ROWS(4, false);
    if constexpr (m_count >= 3)
        if (n_live == 3) return QGEMM_GPTQ_ROWS(3, false);
    if constexpr (m_count >= 2)
        if (n_live == 2) return QGEMM_GPTQ_ROWS(2, false);
    return QGEMM_GPTQ_ROWS(1, false);
#undef QGEMM_GPTQ_ROWS
}
