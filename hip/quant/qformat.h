// How the kernels read the packed weights after the load-time shuffle.
//
// Stored order (as the packer writes it): within each band of b-bit rows, the codes of a column
// come in runs of 32 consecutive storage rows (the last run of a band may be shorter); the n codes
// of a run form a little-endian bit stream of ceil(n*b/32) words, code i at stream bits b*i onward,
// word k of the run in packed row (run start + k) of the same column.
//
// Internal order (what shuffle_kernel writes and every reading kernel expects): a full run of 32
// codes keeps its b words but holds the codes in row pairs: pair p is rows 2p (low 16 bits of a
// word) and 2p+1 (high 16 bits, same position), so that one mask serves both and the pair becomes
// a half2 by OR-ing it into the mantissas of 1024.0 (see decode_run in q_gemm_kernel.h). Word k
// holds pairs k*per .. k*per + per - 1, per = floor(16/b) pairs, pair i of the word at bit b*i of
// each half. For b = 3 and 5 that places 15 pairs in whole words and leaves one bit of each half,
// the spare bit, for pair 15, whose bit j is the spare bit of word j; the word's pairs fill its
// other bits in order. The spare bit is bit 12 at 3 bits; at 5 bits it is bit 0 of word 0 and bit
// 10 of the others. The shift that brings a word's upper pairs into the mantissa also moves the
// spare bit to its own bit of pair 15 (see decode_run). For b = 6 word k holds pairs 2k and 2k+1
// too, but in words of two kinds, and each of the four pairs left over is spread over two words at
// places from which one byte permute brings its six bits together: each half of word k < 4 holds
// pair 2k at bits 0..5, pair 2k+1 at 6..11 and the low four bits of pair 12+k at 12..15; each half
// of word 4 + h (h < 2) holds pair 8+2h at bits 0..5 and pair 9+2h at 10..15, and the high two
// bits of pairs 12+2h and 13+2h at bits 6..7 and 8..9. The short last run of a band keeps the
// stored order.
#pragma once

#include <cstdint>

#include "hip/platform.h"

namespace qformat {

// The six bands in storage order, by bit width.
constexpr int band_bits[6] = {8, 6, 5, 4, 3, 2};

// Band geometry: row ends and the first packed row of every band.
struct Bands {
    int end[6];
    int packed0[6];
};

__device__ __forceinline__ Bands make_bands(int rows_8, int rows_6, int rows_5, int rows_4, int rows_3, int rows_2) {
    Bands b;
    b.end[0] = rows_8;
    b.end[1] = rows_6;
    b.end[2] = rows_5;
    b.end[3] = rows_4;
    b.end[4] = rows_3;
    b.end[5] = rows_2;
    int packed = 0;
    int start = 0;
    for (int i = 0; i < 6; ++i) {
        b.packed0[i] = packed;
        packed += (b.end[i] - start) * band_bits[i] / 32;
        start = b.end[i];
    }
    return b;
}

__device__ __forceinline__ int band_start(const Bands& b, int i) { return i == 0 ? 0 : b.end[i - 1]; }

// Where bit j of code i of a full run sits in the internal order: word k of the run, bit `bit`.
// Kept to a few selects: once shuffle_kernel's loops unroll it folds to constants and the
// kernel's word arrays stay in registers (a bulkier form left them in shared memory).
__device__ __forceinline__ void run_bit(int bits, int i, int j, int& k, int& bit) {
    const int p = i >> 1;
    const int lane = (i & 1) * 16;
    const int per = 16 / bits;
    if (bits == 3 || bits == 5) {
        // Word k keeps bit k of pair 15 at bit `spare` of each half and its pairs, in order, in the
        // other bits.
        k = p == 15 ? j : p / per;
        const int spare = bits == 3 ? 12 : k == 0 ? 0 : 10;
        const int pos = (p % per) * bits;
        bit = lane + (p == 15 ? spare : pos + (pos >= spare ? 1 : 0) + j);
    } else if (p < per * bits) {  // a whole pair in one word (6 bits: words 4, 5 hold their second at 10)
        k = p / per;
        bit = lane + (p % per) * bits + j + (bits == 6 ? (p >> 3) * (p & 1) * 4 : 0);
    } else {  // 6 bits
        // Pair 12 + e: bits 0..3 atop word e, bits 4..5 at 6 + 2 * (e % 2) in word 4 + e/2.
        // (Written as selects: with branches the device compiler moved shuffle_kernel's word
        // arrays from registers into shared memory.)
        const int e = p - 12;
        const bool high = j >= 4;
        k = high ? 4 + (e >> 1) : e;
        bit = lane + j + (high ? 2 + 2 * (e & 1) : 12);
    }
}

// Code i of a full run whose words are word(k), k < bits (internal order).
template <class Word>
__device__ __forceinline__ uint32_t run_code(int bits, int i, Word word) {
    if (bits == 3 || bits == 5) {
        // run_bit's order, written out for a code index known only at run time (the general path):
        // a whole pair skips the spare bit where it lies below the pair, pair 15 takes bit j from
        // the spare bit of word j.
        const int p = i >> 1;
        const int lane = (i & 1) * 16;
        const int per = 16 / bits;
        if (p < per * bits) {
            const int k = p / per;
            const int pos = (p % per) * bits;
            const int skip = bits == 3 ? (pos == 12 ? 1 : 0) : (k == 0 || pos == 10 ? 1 : 0);
            return (word(k) >> (lane + pos + skip)) & ((1u << bits) - 1u);
        }
        uint32_t q = 0;
        for (int j = 0; j < bits; ++j)
            q |= ((word(j) >> (lane + (bits == 3 ? 12 : j == 0 ? 0 : 10))) & 1u) << j;
        return q;
    }
    int k, bit;
    run_bit(bits, i, 0, k, bit);
    if ((i >> 1) < (16 / bits) * bits) return (word(k) >> bit) & ((1u << bits) - 1u);
    uint32_t q = 0;
    for (int j = 0; j < bits; ++j) {
        run_bit(bits, i, j, k, bit);
        q |= ((word(k) >> bit) & 1u) << j;
    }
    return q;
}

// Code i of a run of n codes in the stored order (a little-endian stream over word(k)).
template <class Word>
__device__ __forceinline__ uint32_t stream_code(int bits, int i, Word word) {
    const int p = i * bits;
    uint32_t v = word(p >> 5) >> (p & 31);
    if ((p & 31) + bits > 32) v |= word((p >> 5) + 1) << (32 - (p & 31));
    return v & ((1u << bits) - 1u);
}

// The run of storage row r inside a band of `bits` bits that starts at row0, ends at row1 and
// whose packed rows begin at packed0: its first row, its length and its first packed row.
struct RunOf {
    int start, n, packed;
};
__device__ __forceinline__ RunOf run_of(int bits, int row0, int row1, int packed0, int r) {
    const int run = (r - row0) >> 5;
    RunOf o;
    o.start = row0 + (run << 5);
    o.n = min(32, row1 - o.start);
    o.packed = packed0 + run * bits;
    return o;
}

// The b-bit code of storage row r, column col (internal order).
__device__ __forceinline__ uint32_t read_code(const uint32_t* __restrict__ w, int size_n, int col, int bits, int row0,
                                              int row1, int packed0, int r) {
    const RunOf run = run_of(bits, row0, row1, packed0, r);
    const uint32_t* p = w + (size_t)run.packed * size_n + col;
    auto word = [&](int k) { return p[(size_t)k * size_n]; };
    return run.n == 32 ? run_code(bits, r - run.start, word) : stream_code(bits, r - run.start, word);
}

// Four codes of storage row r in columns col .. col+3.
__device__ __forceinline__ void read_code4(const uint32_t* __restrict__ w, int size_n, int col, int bits, int row0,
                                           int row1, int packed0, int r, uint32_t q[4]) {
#pragma unroll
    for (int j = 0; j < 4; ++j) q[j] = read_code(w, size_n, col + j, bits, row0, row1, packed0, r);
}

// Quilt scale of group g, column n: H((c + 1)^2) * scale_max[g], c the 4-bit code.
__device__ __forceinline__ half quilt_scale(const uint32_t* __restrict__ q_scale, const half* __restrict__ q_scale_max,
                                            int size_n, int g, int n) {
    const uint32_t word = q_scale[(size_t)g * (size_n >> 3) + (n >> 3)];
    const int c = (int)((word >> ((n & 7) * 4)) & 15u);
    return __hmul(__int2half_rn((c + 1) * (c + 1)), q_scale_max[g]);
}

// Four scales of group g for columns n .. n+3 (n a multiple of 4).
__device__ __forceinline__ void quilt_scale4(const uint32_t* __restrict__ q_scale, const half* __restrict__ q_scale_max,
                                             int size_n, int g, int n, half s[4]) {
    const uint32_t word = q_scale[(size_t)g * (size_n >> 3) + (n >> 3)];
    const half smax = q_scale_max[g];
#pragma unroll
    for (int j = 0; j < 4; ++j) {
        const int c = (int)((word >> (((n & 7) + j) * 4)) & 15u);
        s[j] = __hmul(__int2half_rn((c + 1) * (c + 1)), smax);
    }
}

// (q - 2^(b-1)) * s in half.
__device__ __forceinline__ half quilt_dq(uint32_t q, int bits, half s) {
    return __hmul(__int2half_rn((int)q - (1 << (bits - 1))), s);
}

// GPTQ: zero point field z of group g, column n; the value subtracted is z + 1.
__device__ __forceinline__ int gptq_zero(const uint32_t* __restrict__ qzeros, int size_n, int g, int n) {
    const uint32_t word = qzeros[(size_t)g * (size_n >> 3) + (n >> 3)];
    return (int)((word >> ((n & 7) * 4)) & 15u);
}

__device__ __forceinline__ half gptq_dq(uint32_t q, int z, half scale) {
    return __hmul(__int2half_rn((int)q - (z + 1)), scale);
}

// Two halves <-> the 32-bit word that holds them (low half first).
__device__ __forceinline__ uint32_t half2_bits(half2 v) {
    uint32_t u;
    __builtin_memcpy(&u, &v, 4);
    return u;
}
__device__ __forceinline__ half2 bits_half2(uint32_t u) {
    half2 v;
    __builtin_memcpy(&v, &u, 4);
    return v;
}

// c + a.x*b.x + a.y*b.y in float (the packed dot product instruction, not clamped).
__device__ __forceinline__ float dot2(half2 a, half2 b, float c) {
    return __builtin_amdgcn_fdot2(static_cast<__half2_raw>(a).data, static_cast<__half2_raw>(b).data, c, false);
}

// c[0..1] += v as a pair of halves, by compare-and-swap on the 32-bit word that holds them.
__device__ __forceinline__ void atomic_add_half2(half* c, half2 v) {
    uint32_t* p = reinterpret_cast<uint32_t*>(c);
    uint32_t old = *p;
    uint32_t assumed;
    do {
        assumed = old;
        const uint32_t next = half2_bits(__hadd2(bits_half2(assumed), v));
        old = atomicCAS(p, assumed, next);
    } while (assumed != old);
}

}  // namespace qformat
