// AVX2 build of the sampling routines (the same source as the baseline build, compiled for AVX2
// without FMA so that both give identical results), and the AVX2 softmax with its polynomial exp.
//
// Every header is included before the target region: inline functions of the standard library or
// of other headers must not be compiled for AVX2 in this unit, or the linker could pick that copy
// for callers that run on processors without it.
#include "cpp/sampling.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <utility>
#include <vector>

// GCC takes the target pragma; clang (hipcc, amdclang) ignores it and needs its attribute pragma,
// which gives every function declared in the region, lambdas and templates included, the same target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace sampling_avx2 {
static const char build_name[] = "avx2";
#include "cpp/sampling_routines.h"
}  // namespace sampling_avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const SamplingRoutines& sampling_avx2_build() { return sampling_avx2::routines; }

// ---- the vectorised exponential (single-precision Cephes method) ------------------------------------
// The AVX2 softmax runs only on processors with FMA as well (vector_softmax_supported): its
// multiply-adds are fused, each rounded once, so it agrees with the scalar softmax to rounding.
#define AVX2_FN __attribute__((target("avx2,fma")))

AVX2_FN static inline __m256 exp256_ps(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    x = _mm256_min_ps(x, _mm256_set1_ps(88.3762626647949f));
    x = _mm256_max_ps(x, _mm256_set1_ps(-88.3762626647949f));

    // n = floor(x * log2(e) + 0.5)
    __m256 fx = _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));

    // r = x - n * ln 2, with ln 2 in two parts
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
    __m256 z = _mm256_mul_ps(x, x);

    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
    y = _mm256_fmadd_ps(y, z, x);
    y = _mm256_add_ps(y, one);

    // 2^n through the exponent field; n + 127 is 0 at the lower clamp, which gives 0.
    __m256i n = _mm256_add_epi32(_mm256_cvttps_epi32(fx), _mm256_set1_epi32(127));
    n = _mm256_max_epi32(n, _mm256_setzero_si256());
    __m256 pow2n = _mm256_castsi256_ps(_mm256_slli_epi32(n, 23));
    return _mm256_mul_ps(y, pow2n);
}

AVX2_FN void exp256_ps_eval(const float* x, float* y) { _mm256_storeu_ps(y, exp256_ps(_mm256_loadu_ps(x))); }

// Softmax over the padded length with aligned 8-float blocks. Excluded tokens and the padding take
// the floor value and come out 0 (exp256_ps underflows to 0). The masked copy of the logits that
// the exponent pass reads is formed in registers instead of being stored first; the values are the
// same.
template <bool AllAllowed>
AVX2_FN static inline __m256 masked_logits8(const float* logits, const uint8_t* filter, __m256 floor8) {
    if (AllAllowed) return _mm256_loadu_ps(logits);
    __m128i f8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(filter));
    __m256i allowed = _mm256_cmpgt_epi32(_mm256_cvtepu8_epi32(f8), _mm256_setzero_si256());
    return _mm256_blendv_ps(floor8, _mm256_loadu_ps(logits), _mm256_castsi256_ps(allowed));
}

// The exponent pass: every block's weight stored to output and added, in block order, to the
// 8-lane sum. Blocks below `whole` are read straight from logits and filter, the rest from output.
// The 4-block steps only give the processor independent exponentials to overlap.
template <bool AllAllowed, class Weight>
AVX2_FN static inline __m256 weigh_blocks(const float* logits, const uint8_t* filter, __m256 floor8, int whole,
                                          int padded, float* output, Weight weight) {
    __m256 sum8 = _mm256_setzero_ps();
    int j = 0;
    for (; j + 32 <= whole; j += 32) {
        __m256 e0 = weight(masked_logits8<AllAllowed>(logits + j, filter + j, floor8));
        __m256 e1 = weight(masked_logits8<AllAllowed>(logits + j + 8, filter + j + 8, floor8));
        __m256 e2 = weight(masked_logits8<AllAllowed>(logits + j + 16, filter + j + 16, floor8));
        __m256 e3 = weight(masked_logits8<AllAllowed>(logits + j + 24, filter + j + 24, floor8));
        _mm256_store_ps(output + j, e0);
        _mm256_store_ps(output + j + 8, e1);
        _mm256_store_ps(output + j + 16, e2);
        _mm256_store_ps(output + j + 24, e3);
        sum8 = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(sum8, e0), e1), e2), e3);
    }
    for (; j < whole; j += 8) {
        __m256 e = weight(masked_logits8<AllAllowed>(logits + j, filter + j, floor8));
        _mm256_store_ps(output + j, e);
        sum8 = _mm256_add_ps(sum8, e);
    }
    for (; j < padded; j += 8) {
        __m256 e = weight(_mm256_load_ps(output + j));
        _mm256_store_ps(output + j, e);
        sum8 = _mm256_add_ps(sum8, e);
    }
    return sum8;
}

template <bool AllAllowed>
AVX2_FN static float softmax_weights(int vocab_size, float temperature, const float* logits,
                                     const bool* logits_filter, float exponent, float* output) {
    const int padded = softmax_padded_length(vocab_size);
    const int whole = vocab_size / 8 * 8;  // blocks read straight from logits; the rest goes through output
    const float itemp = 1.0f / temperature;
    const __m256 floor8 = _mm256_set1_ps(softmax_floor);
    const uint8_t* filter = reinterpret_cast<const uint8_t*>(logits_filter);

    // Maximum over the allowed logits (like fmaxf: a NaN logit leaves the maximum alone).
    // Four running maxima hide the latency of the max; the maximum does not depend on the grouping.
    __m256 m0 = floor8, m1 = floor8, m2 = floor8, m3 = floor8;
    int i = 0;
    for (; i + 32 <= whole; i += 32) {
        m0 = _mm256_max_ps(masked_logits8<AllAllowed>(logits + i, filter + i, floor8), m0);
        m1 = _mm256_max_ps(masked_logits8<AllAllowed>(logits + i + 8, filter + i + 8, floor8), m1);
        m2 = _mm256_max_ps(masked_logits8<AllAllowed>(logits + i + 16, filter + i + 16, floor8), m2);
        m3 = _mm256_max_ps(masked_logits8<AllAllowed>(logits + i + 24, filter + i + 24, floor8), m3);
    }
    for (; i < whole; i += 8) m0 = _mm256_max_ps(masked_logits8<AllAllowed>(logits + i, filter + i, floor8), m0);
    __m256 max8 = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
    float lanes[8];
    _mm256_storeu_ps(lanes, max8);
    float maxl = softmax_floor;
    for (int l = 0; l < 8; l++) maxl = fmaxf(lanes[l], maxl);
    for (i = whole; i < vocab_size; i++) {
        if (filter[i]) {
            maxl = fmaxf(logits[i], maxl);
            output[i] = logits[i];
        } else {
            output[i] = softmax_floor;
        }
    }
    for (i = vocab_size; i < padded; i++) output[i] = softmax_floor;

    const __m256 maxl8 = _mm256_set1_ps(maxl);
    const __m256 itemp8 = _mm256_set1_ps(itemp);
    __m256 sum8 = _mm256_setzero_ps();
    float scalar_sum = 0.0f;
    // The 8-lane sum takes the blocks in order, so the rounding is that of one loop.
    if (exponent == 2.0f) {
        const __m256 sign = _mm256_set1_ps(-0.0f);
        auto weight = [&](__m256 l) AVX2_FN {
            __m256 x = _mm256_sub_ps(l, maxl8);
            return exp256_ps(_mm256_mul_ps(_mm256_xor_ps(_mm256_mul_ps(x, x), sign), itemp8));
        };
        sum8 = weigh_blocks<AllAllowed>(logits, filter, floor8, whole, padded, output, weight);
    } else if (exponent == 1.0f) {
        auto weight = [&](__m256 l) AVX2_FN { return exp256_ps(_mm256_mul_ps(_mm256_sub_ps(l, maxl8), itemp8)); };
        sum8 = weigh_blocks<AllAllowed>(logits, filter, floor8, whole, padded, output, weight);
    } else {
        for (int j = 0; j < whole; j += 8) _mm256_store_ps(output + j, masked_logits8<AllAllowed>(logits + j, filter + j, floor8));
        for (int j = 0; j < padded; j++) {
            float x = output[j] - maxl;
            float e = expf(-powf(fabsf(x), exponent) * itemp);
            output[j] = e;
            scalar_sum += e;
        }
    }
    _mm256_storeu_ps(lanes, sum8);
    float esum = 0.0f;
    for (int l = 0; l < 8; l++) esum += lanes[l];
    esum += scalar_sum;

    return 1.0f / esum;
}

// A row without excluded tokens (the usual case) skips the masking; one fast byte search decides.
AVX2_FN float softmax_cpu_avx2_weights(int vocab_size, float temperature, const float* logits,
                                       const bool* logits_filter, float exponent, float* output) {
    if (vocab_size > 0 && std::memchr(logits_filter, 0, (size_t)vocab_size) == nullptr)
        return softmax_weights<true>(vocab_size, temperature, logits, logits_filter, exponent, output);
    return softmax_weights<false>(vocab_size, temperature, logits, logits_filter, exponent, output);
}

AVX2_FN void softmax_cpu_avx2(int vocab_size, float temperature, const float* logits, const bool* logits_filter,
                              float exponent, float* output) {
    const int padded = softmax_padded_length(vocab_size);
    const __m256 isum8 =
        _mm256_set1_ps(softmax_cpu_avx2_weights(vocab_size, temperature, logits, logits_filter, exponent, output));
    for (int j = 0; j < padded; j += 8) _mm256_store_ps(output + j, _mm256_mul_ps(_mm256_load_ps(output + j), isum8));
}

// The row check of logit_row_is_sound. Rows without any NaN (the usual case) take the quick way: one
// unordered compare per 8 logits, filter unread, then the first allowed finite logit is searched for
// (almost always at once). A row with a NaN somewhere takes the full test, 32 positions per step:
// the NaN and finite tests of 32 logits and the allowed flags of their 32 bytes as three bit masks.
AVX2_FN static bool logit_row_is_sound_masked(int vocab_size, const float* logits, const uint8_t* allowed) {
    const __m256 inf = _mm256_set1_ps(INFINITY);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    uint32_t nan = 0, finite = 0;
    int i = 0;
    for (; i + 32 <= vocab_size; i += 32) {
        __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(allowed + i));
        uint32_t ok = ~(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(f, _mm256_setzero_si256()));
        uint32_t n = 0, fin = 0;
        for (int b = 0; b < 4; b++) {
            __m256 x = _mm256_loadu_ps(logits + i + 8 * b);
            n |= (uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(x, x, _CMP_UNORD_Q)) << (8 * b);
            fin |= (uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(_mm256_and_ps(x, abs_mask), inf, _CMP_LT_OQ)) << (8 * b);
        }
        nan |= n & ok;
        finite |= fin & ok;
    }
    for (; i < vocab_size; i++) {
        float x = logits[i];
        if (!allowed[i]) continue;
        nan |= x != x;
        finite |= std::fabs(x) < INFINITY;
    }
    return !nan && finite;
}

AVX2_FN bool logit_row_is_sound_avx2(int vocab_size, const float* logits, const bool* logits_filter) {
    const uint8_t* allowed = reinterpret_cast<const uint8_t*>(logits_filter);
    __m256 u0 = _mm256_setzero_ps(), u1 = u0, u2 = u0, u3 = u0;
    int i = 0;
    for (; i + 32 <= vocab_size; i += 32) {
        __m256 x0 = _mm256_loadu_ps(logits + i), x1 = _mm256_loadu_ps(logits + i + 8);
        __m256 x2 = _mm256_loadu_ps(logits + i + 16), x3 = _mm256_loadu_ps(logits + i + 24);
        u0 = _mm256_or_ps(u0, _mm256_cmp_ps(x0, x0, _CMP_UNORD_Q));
        u1 = _mm256_or_ps(u1, _mm256_cmp_ps(x1, x1, _CMP_UNORD_Q));
        u2 = _mm256_or_ps(u2, _mm256_cmp_ps(x2, x2, _CMP_UNORD_Q));
        u3 = _mm256_or_ps(u3, _mm256_cmp_ps(x3, x3, _CMP_UNORD_Q));
    }
    bool any_nan = _mm256_movemask_ps(_mm256_or_ps(_mm256_or_ps(u0, u1), _mm256_or_ps(u2, u3))) != 0;
    for (; i < vocab_size; i++) any_nan |= logits[i] != logits[i];
    if (any_nan) return logit_row_is_sound_masked(vocab_size, logits, allowed);
    for (i = 0; i < vocab_size; i++)
        if (allowed[i] && std::fabs(logits[i]) < INFINITY) return true;
    return false;
}
