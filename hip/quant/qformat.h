// How the kernels read the packed weights after the load-time shuffle.
//
// Stored order (as the packer writes it): within each band of b-bit rows, the codes of a column
// come in runs of 32 consecutive storage rows (the last run of a band may be shorter); the n codes
// of a run form a little-endian bit stream of ceil(n*b/32) words, code i at stream bits b*i onward,
// word k of the run in packed row (run start + k) of the same column.
//
// Internal order (what shuffle_kernel writes and every reading kernel expects): the same runs and
// the same words, but the codes of a run are stored in reverse, code i at stream position n-1-i.
// A matrix whose shuffle ran twice reads back in stored order, which the tests detect.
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

// Position of storage row r (inside a band of `bits` bits that starts at row0, ends at row1 and
// whose packed rows begin at packed0) in the internal order: the packed row of its first bit and
// the bit offset within that word.
__device__ __forceinline__ void code_position(int bits, int row0, int row1, int packed0, int r, int& word_row,
                                              int& bit) {
    const int run = (r - row0) >> 5;
    const int run_start = row0 + (run << 5);
    const int n = min(32, row1 - run_start);
    const int p = (n - 1 - (r - run_start)) * bits;  // reversed within the run
    word_row = packed0 + run * bits + (p >> 5);
    bit = p & 31;
}

// The b-bit code of storage row r, column col (internal order).
__device__ __forceinline__ uint32_t read_code(const uint32_t* __restrict__ w, int size_n, int col, int bits, int row0,
                                              int row1, int packed0, int r) {
    int word_row, bit;
    code_position(bits, row0, row1, packed0, r, word_row, bit);
    const uint32_t* p = w + (size_t)word_row * size_n + col;
    uint32_t v = p[0] >> bit;
    if (bit + bits > 32) v |= p[size_n] << (32 - bit);
    return v & ((1u << bits) - 1u);
}

// Four codes of storage row r in columns col .. col+3.
__device__ __forceinline__ void read_code4(const uint32_t* __restrict__ w, int size_n, int col, int bits, int row0,
                                           int row1, int packed0, int r, uint32_t q[4]) {
    int word_row, bit;
    code_position(bits, row0, row1, packed0, r, word_row, bit);
    const uint32_t* p = w + (size_t)word_row * size_n + col;
    const uint32_t mask = (1u << bits) - 1u;
    const bool straddles = bit + bits > 32;
#pragma unroll
    for (int j = 0; j < 4; ++j) {
        uint32_t v = p[j] >> bit;
        if (straddles) v |= p[size_n + j] << (32 - bit);
        q[j] = v & mask;
    }
}

// Reads the four codes of consecutive storage rows of one band for columns col .. col+3, loading
// each packed word once while the rows stay in it (a word holds 32/b codes of a run).
struct CodeReader4 {
    const uint32_t* base;  // column col of the matrix
    int size_n;
    int lo_row = -1, hi_row = -1;
    uint32_t lo[4] = {}, hi[4] = {};  // words of rows lo_row and hi_row (none loaded yet)

    __device__ __forceinline__ CodeReader4(const uint32_t* __restrict__ w, int size_n_, int col)
        : base(w + col), size_n(size_n_) {}

    __device__ __forceinline__ void read(int bits, int row0, int row1, int packed0, int r, uint32_t q[4]) {
        int word_row, bit;
        code_position(bits, row0, row1, packed0, r, word_row, bit);
        if (word_row != lo_row) {
            if (word_row == hi_row) {
#pragma unroll
                for (int j = 0; j < 4; ++j) lo[j] = hi[j];
            } else {
                const uint32_t* p = base + (size_t)word_row * size_n;
#pragma unroll
                for (int j = 0; j < 4; ++j) lo[j] = p[j];
            }
            lo_row = word_row;
        }
        const uint32_t mask = (1u << bits) - 1u;
        if (bit + bits > 32) {
            if (hi_row != word_row + 1) {
                const uint32_t* p = base + (size_t)(word_row + 1) * size_n;
#pragma unroll
                for (int j = 0; j < 4; ++j) hi[j] = p[j];
                hi_row = word_row + 1;
            }
#pragma unroll
            for (int j = 0; j < 4; ++j) q[j] = ((lo[j] >> bit) | (hi[j] << (32 - bit))) & mask;
        } else {
#pragma unroll
            for (int j = 0; j < 4; ++j) q[j] = (lo[j] >> bit) & mask;
        }
    }
};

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
