// The small vector types of the GPU code (uint4 loads, float2 pairs, dim3 geometry).
#pragma once

#include <cstdint>

// A single number converts implicitly and sizes left out become 1, so dim3(64) is 64 x 1 x 1 and
// the product of the fields is still 64.
struct dim3 {
    uint32_t x, y, z;
    constexpr dim3(uint32_t x_ = 1, uint32_t y_ = 1, uint32_t z_ = 1) : x(x_), y(y_), z(z_) {}
};

#define KORVANE_VEC2(T, N) struct N##2 { T x, y; }; \
    inline N##2 make_##N##2(T x, T y) { return N##2{x, y}; }
// Aligned to its full size, up to 16 bytes: uchar4 to 4, short4 to 8, float4 to 16. The
// two-element types keep the alignment of T.
#define KORVANE_VEC4(T, N) struct alignas(4 * sizeof(T) <= 16 ? 4 * sizeof(T) : 16) N##4 { T x, y, z, w; }; \
    inline N##4 make_##N##4(T x, T y, T z, T w) { return N##4{x, y, z, w}; }
KORVANE_VEC2(float, float)
KORVANE_VEC4(float, float)
KORVANE_VEC2(int, int)
KORVANE_VEC4(int, int)
KORVANE_VEC2(unsigned int, uint)
KORVANE_VEC4(unsigned int, uint)
KORVANE_VEC2(unsigned short, ushort)
KORVANE_VEC4(unsigned short, ushort)
KORVANE_VEC2(short, short)
KORVANE_VEC4(short, short)
KORVANE_VEC2(unsigned char, uchar)
KORVANE_VEC4(unsigned char, uchar)
KORVANE_VEC2(char, char)
KORVANE_VEC4(char, char)
#undef KORVANE_VEC2
#undef KORVANE_VEC4
