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

// ---- the vectorised exponential --------------------------------------------------------------------
// The AVX2 softmax runs only on processors with FMA as well (vector_softmax_supported): its
// multiply-adds are fused, each rounded once, so it agrees with the scalar softmax to rounding.
#define AVX2_FN __attribute__((target("avx2,fma")))

// e^x on 8 lanes. n = x·log2(e) rounded to the nearest integer by adding 1.5·2^23 + 127, which leaves
// n + 127 in the low mantissa bits; r = x − n·ln 2 with ln 2 in two parts (the first product is
// exact); e^r by a polynomial of degree 6 fitted for relative error on [−ln2/2, ln2/2] (below 8e-8
// here, about 1.2 units in the last place at most with the rounding of the evaluation); times 2^n,
// whose bits are those mantissa bits moved into the exponent field. x is raised to −88 at least:
// from about −87.68 down n is −127, whose 2^n is 0, so every such x (−inf included) gives exactly 0.
// With `Upper` x is also lowered to 88.3762626647949 at most, which is where a NaN goes too; without
// it the caller guarantees x is not NaN and not above 88.
template <bool Upper> AVX2_FN static inline __m256 exp_lanes(__m256 x) {
    if (Upper) x = _mm256_min_ps(x, _mm256_set1_ps(88.3762626647949f));
    x = _mm256_max_ps(x, _mm256_set1_ps(-88.0f));
    const __m256 magic = _mm256_set1_ps(12582912.0f + 127.0f);
    __m256 k = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), magic);
    __m256 n = _mm256_sub_ps(k, magic);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 y = _mm256_set1_ps(1.3814616844758168e-3f);
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(8.368709999705726e-3f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(4.166838730342745e-2f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.666652068794682e-1f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(4.9999993451912406e-1f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.0f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.0f));
    __m256 pow2n = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_castps_si256(k), 23));
    return _mm256_mul_ps(y, pow2n);
}

AVX2_FN static inline __m256 exp256_ps(__m256 x) { return exp_lanes<true>(x); }

// 2^t on 8 lanes for the softmax of a sound row, whose weights are formed directly in base 2 (the
// argument is (l − maxl) · itemp · log2(e), rounded once): n = t rounded to the nearest integer (as in
// exp_lanes), f = t − n exactly, 2^f by a polynomial of degree 5 fitted for relative error on
// [−1/2, 1/2] (below 1e-7; at most 2 units in the last place with the rounding of the evaluation,
// measured over [−126, 0]), times 2^n. t is raised to −127 at least, where 2^n is 0: every t at or
// below about −126.5 (−inf included) gives exactly 0. t must not be NaN, nor above 127.
AVX2_FN static inline __m256 exp2_lanes(__m256 t) {
    t = _mm256_max_ps(t, _mm256_set1_ps(-127.0f));
    const __m256 magic = _mm256_set1_ps(12582912.0f + 127.0f);
    __m256 k = _mm256_add_ps(t, magic);
    __m256 f = _mm256_sub_ps(t, _mm256_sub_ps(k, magic));
    __m256 y = _mm256_set1_ps(1.3264727648225269e-3f);
    y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(9.671512676543547e-3f));
    y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(5.550733741652436e-2f));
    y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(2.4022242084572176e-1f));
    y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(6.9314697760046762e-1f));
    y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(1.0f));
    __m256 pow2n = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_castps_si256(k), 23));
    return _mm256_mul_ps(y, pow2n);
}

AVX2_FN void exp256_ps_eval(const float* x, float* y) { _mm256_storeu_ps(y, exp256_ps(_mm256_loadu_ps(x))); }

// ---- the vectorised softmax ---------------------------------------------------------------------------
// The row is taken in groups of 32 logits (four blocks of 8) over the padded length: whole groups
// straight from the logits, the last partial group (if any) from a copy holding the masked tail and
// the floor value beyond it. Excluded tokens and the padding take the floor value and come out 0.
template <bool AllAllowed>
AVX2_FN static inline __m256 masked_logits8(const float* logits, const uint8_t* filter, __m256 floor8) {
    if (AllAllowed) return _mm256_loadu_ps(logits);
    __m128i f8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(filter));
    __m256i allowed = _mm256_cmpgt_epi32(_mm256_cvtepu8_epi32(f8), _mm256_setzero_si256());
    return _mm256_blendv_ps(floor8, _mm256_loadu_ps(logits), _mm256_castsi256_ps(allowed));
}

namespace {

struct SoftmaxRow {
    int vocab_size, whole_groups, padded;
    const float* logits;
    const uint8_t* filter;
    alignas(32) float tail[32];  // the last partial group: masked logits, then the floor value
    float maxl = softmax_floor;  // the largest allowed logit (NaNs left out, like fmaxf)
    bool nan = false;            // an allowed logit is NaN

    SoftmaxRow(int vocab_size, const float* logits, const bool* filter)
        : vocab_size(vocab_size), whole_groups(vocab_size / 32), padded(softmax_padded_length(vocab_size)),
          logits(logits), filter(reinterpret_cast<const uint8_t*>(filter)) {}
    bool has_tail() const { return padded > whole_groups * 32; }
    // Neither a NaN nor an infinite maximum, and the maximum above the floor, so it is an allowed
    // finite logit: the row has a distribution, and every weight's argument lies in [−inf, 0].
    bool certainly_sound() const { return !nan && maxl > softmax_floor && maxl < INFINITY; }
};

}  // namespace

// The maximum pass, with the NaN test of the allowed logits: one unordered compare covers two blocks.
// Four running maxima hide the latency of the max; the maximum does not depend on the grouping.
template <bool AllAllowed> AVX2_FN static void row_maximum(SoftmaxRow& row) {
    const __m256 floor8 = _mm256_set1_ps(softmax_floor);
    const float* lg = row.logits;
    const uint8_t* f = row.filter;
    __m256 m0 = floor8, m1 = floor8, m2 = floor8, m3 = floor8, u = _mm256_setzero_ps();
    for (int g = 0; g < row.whole_groups; g++) {
        const int j = 32 * g;
        __m256 x0 = masked_logits8<AllAllowed>(lg + j, f + j, floor8);
        __m256 x1 = masked_logits8<AllAllowed>(lg + j + 8, f + j + 8, floor8);
        __m256 x2 = masked_logits8<AllAllowed>(lg + j + 16, f + j + 16, floor8);
        __m256 x3 = masked_logits8<AllAllowed>(lg + j + 24, f + j + 24, floor8);
        m0 = _mm256_max_ps(x0, m0);
        m1 = _mm256_max_ps(x1, m1);
        m2 = _mm256_max_ps(x2, m2);
        m3 = _mm256_max_ps(x3, m3);
        u = _mm256_or_ps(u, _mm256_or_ps(_mm256_cmp_ps(x0, x1, _CMP_UNORD_Q), _mm256_cmp_ps(x2, x3, _CMP_UNORD_Q)));
    }
    __m256 max8 = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, max8);
    float maxl = softmax_floor;
    for (int l = 0; l < 8; l++) maxl = fmaxf(lanes[l], maxl);
    bool nan = _mm256_movemask_ps(u) != 0;
    if (row.has_tail()) {
        const int base = row.whole_groups * 32;
        for (int i = 0; i < 32; i++) {
            float x = softmax_floor;
            if (base + i < row.vocab_size && f[base + i]) {
                x = lg[base + i];
                maxl = fmaxf(x, maxl);
                nan |= x != x;
            }
            row.tail[i] = x;
        }
    }
    row.maxl = maxl;
    row.nan = nan;
}

namespace {

// What the weight pass keeps of a row when only its top k matter: the first top_k positions, then
// every position whose weight exceeds `low`, a lower bound of the k-th largest weight at the
// positions before it. A position at or below that bound can never enter the top-k heap (its scaled
// weight cannot exceed the scaled k-th largest, which the heap's smallest is at that moment), so the
// heap run over the kept positions alone, in position order, ends exactly as over the whole row.
// The kept weights and positions go to the front of the candidate list (never ahead of the pass);
// `pool` holds kept weights from which `low` is raised to the k-th largest now and then.
struct TopKKeep {
    float* probs;
    int* ids;
    int top_k;
    int count = 0;
    float low = -1.0f;  // below every weight: everything is kept until the bound is first computed
    float* pool;
    int pool_size = 0, pool_capacity;
    TopKKeep(float* probs, int* ids, int top_k, float* pool, int pool_capacity)
        : probs(probs), ids(ids), top_k(top_k), pool(pool), pool_capacity(pool_capacity) {}
    AVX2_FN void keep(float e, int position) {
        probs[count] = e;
        ids[count] = position;
        count++;
        pool[pool_size++] = e;
        if (pool_size == pool_capacity) {
            std::nth_element(pool, pool + (top_k - 1), pool + pool_size, std::greater<float>());
            low = pool[top_k - 1];
            pool_size = top_k;
        }
    }
};

}  // namespace

// The weight pass: every group's four blocks weighed, their sum ((e0 + e1) + (e2 + e3)) added to the
// 8-lane sum in group order. With Keep the weights are offered to the TopKKeep (a group whose block sum
// exceeds its bound in no lane holds no weight above it: weights are not negative), otherwise they are
// stored to `output` over the padded length.
template <bool AllAllowed, bool Keep, class Weight>
AVX2_FN static inline __m256 weigh_groups(const SoftmaxRow& row, Weight weight, float* output, TopKKeep* keep) {
    const __m256 floor8 = _mm256_set1_ps(softmax_floor);
    __m256 sum8 = _mm256_setzero_ps();
    // `valid`: the lanes that are positions of the row (the padding is never kept).
    auto group = [&](const float* lg, const uint8_t* f, bool from_logits, int j, uint32_t valid) AVX2_FN {
        __m256 x0, x1, x2, x3;
        if (from_logits) {
            x0 = masked_logits8<AllAllowed>(lg, f, floor8);
            x1 = masked_logits8<AllAllowed>(lg + 8, f + 8, floor8);
            x2 = masked_logits8<AllAllowed>(lg + 16, f + 16, floor8);
            x3 = masked_logits8<AllAllowed>(lg + 24, f + 24, floor8);
        } else {
            x0 = _mm256_load_ps(lg);
            x1 = _mm256_load_ps(lg + 8);
            x2 = _mm256_load_ps(lg + 16);
            x3 = _mm256_load_ps(lg + 24);
        }
        __m256 e0 = weight(x0), e1 = weight(x1), e2 = weight(x2), e3 = weight(x3);
        __m256 t = _mm256_add_ps(_mm256_add_ps(e0, e1), _mm256_add_ps(e2, e3));
        sum8 = _mm256_add_ps(sum8, t);
        if (!Keep) {
            _mm256_store_ps(output + j, e0);
            _mm256_store_ps(output + j + 8, e1);
            _mm256_store_ps(output + j + 16, e2);
            _mm256_store_ps(output + j + 24, e3);
            return;
        }
        __m256 low8 = _mm256_set1_ps(keep->low);
        if (_mm256_movemask_ps(_mm256_cmp_ps(t, low8, _CMP_GT_OQ)) == 0) return;
        uint32_t lanes = (uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(e0, low8, _CMP_GT_OQ)) |
                         (uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(e1, low8, _CMP_GT_OQ)) << 8 |
                         (uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(e2, low8, _CMP_GT_OQ)) << 16 |
                         (uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(e3, low8, _CMP_GT_OQ)) << 24;
        lanes &= valid;
        alignas(32) float e[32];
        _mm256_store_ps(e, e0);
        _mm256_store_ps(e + 8, e1);
        _mm256_store_ps(e + 16, e2);
        _mm256_store_ps(e + 24, e3);
        while (lanes) {
            int l = __builtin_ctz(lanes);
            lanes &= lanes - 1;
            // The bound may have risen since the lanes were chosen; keeping more is harmless.
            keep->keep(e[l], j + l);
        }
    };
    for (int g = 0; g < row.whole_groups; g++) group(row.logits + 32 * g, row.filter + 32 * g, true, 32 * g, ~0u);
    if (row.has_tail()) {
        const int j = 32 * row.whole_groups;
        group(row.tail, nullptr, false, j, (1u << (row.vocab_size - j)) - 1);
    }
    return sum8;
}

// The weights of the exponents 1 and 2 (the only ones the driver uses) into the weight pass.
// Exponent 1 on a sound row (no NaN, finite maximum: every argument in [−inf, 0]) is weighed in base
// 2, with c = itemp · log2(e) rounded once (as itemp itself is: a change of the temperature in its
// last place), as 2^(l · c − maxl · c) in one fused step when maxl · c is finite (the rounding of
// maxl · c shifts every argument alike, which the normalisation cancels), else as 2^((l − maxl) · c).
// Exponent 2 (smoothing, whose arguments are large) keeps the argument of the scalar softmax,
// −(l − maxl)² · itemp, and the natural-base exp_lanes. `Upper` (rows that may hold NaN or infinite
// logits) keeps exp_lanes with both clamps.
template <bool AllAllowed, bool Keep, bool Upper>
AVX2_FN static __m256 weigh_row(const SoftmaxRow& row, float itemp, float exponent, float* output, TopKKeep* keep) {
    const __m256 maxl8 = _mm256_set1_ps(row.maxl);
    const __m256 itemp8 = _mm256_set1_ps(itemp);
    if (exponent == 2.0f) {
        const __m256 sign = _mm256_set1_ps(-0.0f);
        auto weight = [&](__m256 l) AVX2_FN {
            __m256 x = _mm256_sub_ps(l, maxl8);
            return exp_lanes<Upper>(_mm256_mul_ps(_mm256_xor_ps(_mm256_mul_ps(x, x), sign), itemp8));
        };
        return weigh_groups<AllAllowed, Keep>(row, weight, output, keep);
    }
    if (Upper) {
        auto weight = [&](__m256 l) AVX2_FN { return exp_lanes<true>(_mm256_mul_ps(_mm256_sub_ps(l, maxl8), itemp8)); };
        return weigh_groups<AllAllowed, Keep>(row, weight, output, keep);
    }
    const float c = itemp * 1.44269504088896341f;
    const __m256 c8 = _mm256_set1_ps(c);
    const float offset = row.maxl * c;
    if (std::fabs(offset) < INFINITY) {
        const __m256 neg_offset8 = _mm256_set1_ps(-offset);
        auto weight = [&](__m256 l) AVX2_FN { return exp2_lanes(_mm256_fmadd_ps(l, c8, neg_offset8)); };
        return weigh_groups<AllAllowed, Keep>(row, weight, output, keep);
    }
    auto weight = [&](__m256 l) AVX2_FN { return exp2_lanes(_mm256_mul_ps(_mm256_sub_ps(l, maxl8), c8)); };
    return weigh_groups<AllAllowed, Keep>(row, weight, output, keep);
}

AVX2_FN static inline float lane_sum(__m256 sum8) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum8);
    float esum = 0.0f;
    for (int l = 0; l < 8; l++) esum += lanes[l];
    return esum;
}

// Leaves the unscaled weights in `output` (padded length) and returns 1 / their sum.
template <bool AllAllowed>
AVX2_FN static float softmax_weights(SoftmaxRow& row, float temperature, float exponent, float* output) {
    row_maximum<AllAllowed>(row);
    const float itemp = 1.0f / temperature;
    if (exponent == 1.0f || exponent == 2.0f) {
        __m256 sum8 = row.certainly_sound() ? weigh_row<AllAllowed, false, false>(row, itemp, exponent, output, nullptr)
                                            : weigh_row<AllAllowed, false, true>(row, itemp, exponent, output, nullptr);
        return 1.0f / lane_sum(sum8);
    }
    // Any other exponent, one value at a time.
    const __m256 floor8 = _mm256_set1_ps(softmax_floor);
    for (int g = 0; g < row.whole_groups; g++)
        for (int b = 0; b < 4; b++) {
            const int j = 32 * g + 8 * b;
            _mm256_store_ps(output + j, masked_logits8<AllAllowed>(row.logits + j, row.filter + j, floor8));
        }
    if (row.has_tail()) std::memcpy(output + 32 * row.whole_groups, row.tail, sizeof(row.tail));
    float esum = 0.0f;
    for (int j = 0; j < row.padded; j++) {
        float e = expf(-powf(fabsf(output[j] - row.maxl), exponent) * itemp);
        output[j] = e;
        esum += e;
    }
    return 1.0f / esum;
}

// A row without excluded tokens (the usual case) skips the masking; one fast byte search decides.
static bool all_allowed(int vocab_size, const bool* logits_filter) {
    return vocab_size > 0 && std::memchr(logits_filter, 0, (size_t)vocab_size) == nullptr;
}

AVX2_FN bool softmax_cpu_avx2_checked(int vocab_size, float temperature, const float* logits,
                                      const bool* logits_filter, float exponent, float* output) {
    SoftmaxRow row(vocab_size, logits, logits_filter);
    const float isum = all_allowed(vocab_size, logits_filter) ? softmax_weights<true>(row, temperature, exponent, output)
                                                                : softmax_weights<false>(row, temperature, exponent, output);
    const __m256 isum8 = _mm256_set1_ps(isum);
    for (int j = 0; j < row.padded; j += 8) _mm256_store_ps(output + j, _mm256_mul_ps(_mm256_load_ps(output + j), isum8));
    return row.certainly_sound();
}

AVX2_FN void softmax_cpu_avx2(int vocab_size, float temperature, const float* logits, const bool* logits_filter,
                              float exponent, float* output) {
    softmax_cpu_avx2_checked(vocab_size, temperature, logits, logits_filter, exponent, output);
}

template <bool AllAllowed>
AVX2_FN static int softmax_top_k_row(const SamplingRoutines& r, SoftmaxRow& row, float temperature, float exponent,
                                     int top_k, float* temp_probs, int* temp_indices) {
    row_maximum<AllAllowed>(row);
    if (!row.certainly_sound()) return 0;
    float pool[2 * top_k_heap_threshold + 64];
    TopKKeep keep(temp_probs, temp_indices, top_k, pool, 2 * top_k + 64);
    const float scale = 1.0f / lane_sum(weigh_row<AllAllowed, true, false>(row, 1.0f / temperature, exponent, nullptr, &keep));
    // Weights of a sound row lie in [0, 1] and the maximum's is about 1: the scale is finite and
    // positive, so scaling keeps the order of the weights (ties may appear, as in the stages).
    if (!(scale > 0.0f && scale < INFINITY)) return 0;
    return r.top_k_scaled(keep.count, temp_probs, temp_indices, top_k, scale);
}

AVX2_FN int softmax_top_k_avx2(const SamplingRoutines& r, int vocab_size, float temperature, const float* logits,
                               const bool* logits_filter, float exponent, int top_k, float* temp_probs,
                               int* temp_indices) {
    if (!(exponent == 1.0f || exponent == 2.0f) || top_k < 1 || top_k > top_k_heap_threshold || top_k >= vocab_size)
        return 0;
    SoftmaxRow row(vocab_size, logits, logits_filter);
    if (all_allowed(vocab_size, logits_filter))
        return softmax_top_k_row<true>(r, row, temperature, exponent, top_k, temp_probs, temp_indices);
    return softmax_top_k_row<false>(r, row, temperature, exponent, top_k, temp_probs, temp_indices);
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
