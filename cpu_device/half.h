// IEEE 754 binary16 for the CPU device, under the names the GPU code uses.
//
// Every operation rounds exactly once, to nearest even, as the device does: add, sub, mul and div
// are computed in float (24 bits are enough for a correctly rounded binary16 result) and fma in
// double (the product of two halves is exact there) before one conversion to half. Subnormals are
// kept; the floating-point environment is never touched.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "cpu_device/vector_types.h"

namespace cpu_device {

inline uint32_t float_bits(float f) { uint32_t u; std::memcpy(&u, &f, 4); return u; }
inline float bits_float(uint32_t u) { float f; std::memcpy(&f, &u, 4); return f; }

// float -> binary16, round to nearest even.
inline uint16_t f2h_rn(float f) {
    uint32_t x = float_bits(f);
    uint16_t sign = (uint16_t)((x >> 16) & 0x8000u);
    x &= 0x7fffffffu;
    if (x >= 0x7f800000u) return sign | (x > 0x7f800000u ? 0x7e00u : 0x7c00u);
    if (x >= 0x477ff000u) return sign | 0x7c00u;            // >= 65520 rounds to infinity
    if (x < 0x38800000u) {                                  // below 2^-14: subnormal or zero
        // Adding 0.5 puts the binary16 subnormal quantum (2^-24) at float's ulp; the FPU rounds.
        float r = bits_float(x) + 0.5f;
        return sign | (uint16_t)(float_bits(r) - 0x3f000000u);
    }
    uint32_t odd = (x >> 13) & 1u;
    x += 0xc8000fffu + odd;                                 // rebias exponent, round half to even
    return sign | (uint16_t)(x >> 13);
}

// double -> binary16 with a single rounding (no detour through float).
inline uint16_t d2h_rn(double d) {
    uint64_t b; std::memcpy(&b, &d, 8);
    uint16_t sign = (uint16_t)((b >> 48) & 0x8000u);
    double a = std::fabs(d);
    if (std::isnan(d)) return sign | 0x7e00u;
    if (a >= 65520.0) return sign | 0x7c00u;
    if (a < 6.103515625e-05) {                              // 2^-14
        double q = std::nearbyint(a * 16777216.0);          // units of 2^-24, exact scaling
        return sign | (uint16_t)q;
    }
    int e; std::frexp(a, &e);                               // a = m * 2^e, m in [0.5, 1)
    int E = e - 1;
    double q = std::nearbyint(std::ldexp(a, 10 - E));       // in [1024, 2048]
    uint32_t mant = (uint32_t)q;
    if (mant == 2048u) { mant = 1024u; E++; }
    if (E > 15) return sign | 0x7c00u;
    return sign | (uint16_t)(((E + 15) << 10) | (mant - 1024u));
}

inline float h2f(uint16_t h) {
    uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1fu, mant = h & 0x3ffu;
    if (exp == 0x1f) return bits_float(sign | 0x7f800000u | (mant << 13));
    if (exp == 0) {
        float v = (float)mant * 5.9604644775390625e-08f;    // mant * 2^-24, exact
        return sign ? -v : v;
    }
    return bits_float(sign | ((exp + 112u) << 23) | (mant << 13));
}

// Directed roundings from float by explicit rules: truncate toward zero, then step away from zero
// when the rounding direction and the sign ask for it and the value was inexact.
inline uint16_t f2h_dir(float f, int mode /* 0 rz, 1 rd, 2 ru */) {
    if (std::isnan(f)) return 0x7e00u;
    uint16_t sign = std::signbit(f) ? 0x8000u : 0u;
    float a = std::fabs(f);
    uint16_t t;
    if (std::isinf(a)) t = 0x7c00u;
    else if (a >= 65504.0f) t = 0x7bffu;                    // largest finite, truncated
    else {
        uint16_t r = f2h_rn(a);
        t = h2f(r) > a ? (uint16_t)(r - 1) : r;             // truncate toward zero
    }
    bool inexact = !std::isinf(a) && h2f(t) != a;
    bool away = inexact && ((mode == 1 && sign) || (mode == 2 && !sign));
    if (away) t = (uint16_t)(t + 1);                        // next magnitude up (0x7bff + 1 = inf)
    return sign | t;
}

}  // namespace cpu_device

struct __half {
    uint16_t __x;
    __half() = default;
    constexpr __half(uint16_t raw, bool) : __x(raw) {}
    __half(float f) : __x(cpu_device::f2h_rn(f)) {}
    __half(double d) : __x(cpu_device::d2h_rn(d)) {}
    __half(int i) : __x(cpu_device::f2h_rn((float)i)) {}
    operator float() const { return cpu_device::h2f(__x); }
};

// Aligned to 4 bytes as on the device, so that a pair accessed at an odd half position is the
// misaligned access (and sanitizer report) it would be there.
struct alignas(4) __half2 {
    __half x, y;
    __half2() = default;
    __half2(__half a, __half b) : x(a), y(b) {}
};

typedef __half half;
typedef __half2 half2;

struct __half_raw { uint16_t x; };

namespace cpu_device {
inline __half mkh(uint16_t raw) { return __half(raw, true); }
inline __half hround(float f) { return mkh(f2h_rn(f)); }
inline float hf(__half h) { return h2f(h.__x); }
}  // namespace cpu_device

// Conversions.
inline __half __float2half(float f) { return cpu_device::hround(f); }
inline __half __float2half_rn(float f) { return cpu_device::hround(f); }
inline __half __float2half_rz(float f) { return cpu_device::mkh(cpu_device::f2h_dir(f, 0)); }
inline __half __float2half_rd(float f) { return cpu_device::mkh(cpu_device::f2h_dir(f, 1)); }
inline __half __float2half_ru(float f) { return cpu_device::mkh(cpu_device::f2h_dir(f, 2)); }
inline float __half2float(__half h) { return cpu_device::hf(h); }
inline __half __int2half_rn(int i) { return cpu_device::hround((float)i); }
inline __half __uint2half_rn(unsigned i) { return cpu_device::hround((float)i); }
inline __half __short2half_rn(short i) { return cpu_device::hround((float)i); }
namespace cpu_device {
// The device's float-to-int conversion: NaN gives 0, out-of-range values saturate.
inline int saturate_int(float f) {
    if (std::isnan(f)) return 0;
    if (f >= 2147483648.0f) return 2147483647;
    if (f < -2147483648.0f) return (-2147483647 - 1);
    return (int)f;
}
}  // namespace cpu_device
inline int __half2int_rn(__half h) { return cpu_device::saturate_int(std::nearbyint(cpu_device::hf(h))); }
inline int __half2int_rz(__half h) { return cpu_device::saturate_int(std::trunc(cpu_device::hf(h))); }
inline unsigned short __half_as_ushort(__half h) { return h.__x; }
inline short __half_as_short(__half h) { return (short)h.__x; }
inline __half __ushort_as_half(unsigned short u) { return cpu_device::mkh(u); }
inline __half __short_as_half(short s) { return cpu_device::mkh((uint16_t)s); }

// Scalar arithmetic: one rounding per operation.
inline __half __hadd(__half a, __half b) { return cpu_device::hround(cpu_device::hf(a) + cpu_device::hf(b)); }
inline __half __hsub(__half a, __half b) { return cpu_device::hround(cpu_device::hf(a) - cpu_device::hf(b)); }
inline __half __hmul(__half a, __half b) { return cpu_device::hround(cpu_device::hf(a) * cpu_device::hf(b)); }
inline __half __hdiv(__half a, __half b) { return cpu_device::hround(cpu_device::hf(a) / cpu_device::hf(b)); }
inline __half __hfma(__half a, __half b, __half c) {
    return cpu_device::mkh(cpu_device::d2h_rn((double)cpu_device::hf(a) * (double)cpu_device::hf(b) +
                                              (double)cpu_device::hf(c)));
}
inline __half __hneg(__half a) { return cpu_device::mkh((uint16_t)(a.__x ^ 0x8000u)); }
inline __half __habs(__half a) { return cpu_device::mkh((uint16_t)(a.__x & 0x7fffu)); }
inline __half __hmax(__half a, __half b) { return cpu_device::hf(a) < cpu_device::hf(b) ? b : a; }
inline __half __hmin(__half a, __half b) { return cpu_device::hf(b) < cpu_device::hf(a) ? b : a; }
inline bool __heq(__half a, __half b) { return cpu_device::hf(a) == cpu_device::hf(b); }
inline bool __hne(__half a, __half b) { return cpu_device::hf(a) != cpu_device::hf(b); }
inline bool __hlt(__half a, __half b) { return cpu_device::hf(a) < cpu_device::hf(b); }
inline bool __hle(__half a, __half b) { return cpu_device::hf(a) <= cpu_device::hf(b); }
inline bool __hgt(__half a, __half b) { return cpu_device::hf(a) > cpu_device::hf(b); }
inline bool __hge(__half a, __half b) { return cpu_device::hf(a) >= cpu_device::hf(b); }
inline bool __hisnan(__half a) { return (a.__x & 0x7fffu) > 0x7c00u; }
inline bool __hisinf(__half a) { return (a.__x & 0x7fffu) == 0x7c00u; }

inline __half operator+(__half a, __half b) { return __hadd(a, b); }
inline __half operator-(__half a, __half b) { return __hsub(a, b); }
inline __half operator*(__half a, __half b) { return __hmul(a, b); }
inline __half operator/(__half a, __half b) { return __hdiv(a, b); }
inline __half operator-(__half a) { return __hneg(a); }
inline __half& operator+=(__half& a, __half b) { return a = __hadd(a, b); }
inline __half& operator-=(__half& a, __half b) { return a = __hsub(a, b); }
inline __half& operator*=(__half& a, __half b) { return a = __hmul(a, b); }
inline __half& operator/=(__half& a, __half b) { return a = __hdiv(a, b); }
inline bool operator==(__half a, __half b) { return __heq(a, b); }
inline bool operator!=(__half a, __half b) { return __hne(a, b); }
inline bool operator<(__half a, __half b) { return __hlt(a, b); }
inline bool operator<=(__half a, __half b) { return __hle(a, b); }
inline bool operator>(__half a, __half b) { return __hgt(a, b); }
inline bool operator>=(__half a, __half b) { return __hge(a, b); }

// Pairs.
inline __half2 __halves2half2(__half a, __half b) { return __half2(a, b); }
inline __half2 __half2half2(__half a) { return __half2(a, a); }
inline __half2 make_half2(__half a, __half b) { return __half2(a, b); }
inline __half __low2half(__half2 a) { return a.x; }
inline __half __high2half(__half2 a) { return a.y; }
inline __half2 __low2half2(__half2 a) { return __half2(a.x, a.x); }
inline __half2 __high2half2(__half2 a) { return __half2(a.y, a.y); }
inline __half2 __lows2half2(__half2 a, __half2 b) { return __half2(a.x, b.x); }
inline __half2 __highs2half2(__half2 a, __half2 b) { return __half2(a.y, b.y); }
inline float __low2float(__half2 a) { return __half2float(a.x); }
inline float __high2float(__half2 a) { return __half2float(a.y); }
inline __half2 __float2half2_rn(float f) { __half h = __float2half_rn(f); return __half2(h, h); }
inline __half2 __floats2half2_rn(float a, float b) { return __half2(__float2half_rn(a), __float2half_rn(b)); }
inline float2 __half22float2(__half2 a) { return float2{__half2float(a.x), __half2float(a.y)}; }
inline __half2 __float22half2_rn(float2 f) { return __floats2half2_rn(f.x, f.y); }
inline __half2 __hadd2(__half2 a, __half2 b) { return __half2(__hadd(a.x, b.x), __hadd(a.y, b.y)); }
inline __half2 __hsub2(__half2 a, __half2 b) { return __half2(__hsub(a.x, b.x), __hsub(a.y, b.y)); }
inline __half2 __hmul2(__half2 a, __half2 b) { return __half2(__hmul(a.x, b.x), __hmul(a.y, b.y)); }
inline __half2 __h2div(__half2 a, __half2 b) { return __half2(__hdiv(a.x, b.x), __hdiv(a.y, b.y)); }
inline __half2 __hfma2(__half2 a, __half2 b, __half2 c) {
    return __half2(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y));
}
inline __half2 __hneg2(__half2 a) { return __half2(__hneg(a.x), __hneg(a.y)); }
inline __half2 __habs2(__half2 a) { return __half2(__habs(a.x), __habs(a.y)); }
inline __half2 __hmax2(__half2 a, __half2 b) { return __half2(__hmax(a.x, b.x), __hmax(a.y, b.y)); }
inline __half2 __hmin2(__half2 a, __half2 b) { return __half2(__hmin(a.x, b.x), __hmin(a.y, b.y)); }
inline __half2 operator+(__half2 a, __half2 b) { return __hadd2(a, b); }
inline __half2 operator-(__half2 a, __half2 b) { return __hsub2(a, b); }
inline __half2 operator*(__half2 a, __half2 b) { return __hmul2(a, b); }
inline __half2& operator+=(__half2& a, __half2 b) { return a = __hadd2(a, b); }
inline __half2& operator*=(__half2& a, __half2 b) { return a = __hmul2(a, b); }

// The device's raw view of a pair: `data` stands for its vector of two halves, which the device's
// builtins take.
struct __half2_raw {
    __half2 data;
    __half2_raw() = default;
    __half2_raw(__half2 v) : data(v) {}
};

// The packed dot product into float (v_dot2_f32_f16): c + a.x*b.x + a.y*b.y, accumulated in the
// order the instruction documents, the low pair first, each step rounded once to float. A product
// of two halves is exact in float (11 + 11 significant bits), so each step is one fused
// multiply-add. Only the non-clamping form is provided.
inline float __builtin_amdgcn_fdot2(__half2 a, __half2 b, float c, bool clamp) {
    if (clamp) throw std::logic_error("__builtin_amdgcn_fdot2: the clamping form is not provided");
    const float lo = std::fmaf(__half2float(a.x), __half2float(b.x), c);
    return std::fmaf(__half2float(a.y), __half2float(b.y), lo);
}
