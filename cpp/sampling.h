// Token sampling on the CPU: softmax with temperature and mask, repetition penalty, the candidate
// filters, the mirostat controller, post-softmax temperature and the multinomial draw, plus the
// per-row driver that chains them.
//
// A candidate list is two parallel arrays, probabilities (float) and token ids (int), whose first
// `num_candidates` positions are live. Every routine works in place on them and never reads or
// writes past the live count it is given.
//
// Most routines exist in two builds of one source (cpp/sampling_routines.h): a baseline x86-64
// build and an AVX2 build. One build is chosen when the module is loaded, by the processor's AVX2
// flag, and used for the life of the process; both compute bit-identical results (no fused
// multiply-add, no reassociation). The softmax has in addition a hand-vectorised AVX2 version
// (`softmax_cpu_avx2`, polynomial exponentials with fused multiply-adds) that the dispatch prefers
// on processors with AVX2 and FMA, and a one-pass form of softmax and top-k built on it
// (`softmax_top_k_avx2`); they agree with the scalar softmax to within single-precision rounding but
// not bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- constants -----------------------------------------------------------------------------------
constexpr float sampling_pre_partition_floor = 1e-8f;  // pre_sort_descending
constexpr int top_k_heap_threshold = 500;               // top_k_cpu: heap up to here, partial sort above
constexpr float top_p_floor = 1e-6f;                    // top_p_cpu ignores candidates below this
constexpr float typical_epsilon = 1e-10f;               // typical_cpu: log(p + eps)
constexpr float softmax_floor = -1e38f;                 // stands for an absent logit

// Length the vectorised softmax writes: vocab_size rounded up to a multiple of 32.
inline int softmax_padded_length(int vocab_size) { return (vocab_size + 31) / 32 * 32; }

// ---- the two builds ----------------------------------------------------------------------------------
struct SamplingRoutines {
    const char* name;  // "baseline" or "avx2"
    void (*normalize_cpu)(int num_candidates, float* probs);
    int (*pre_sort_descending)(int num_candidates, float* arr, int* idx);
    void (*quicksort_desc)(float* arr, int* idx, int low, int high, int max_index);
    void (*quicksort_asc)(float* arr, int* idx, int low, int high, int max_index);
    int (*sort_descending)(int num_candidates, float* temp_probs, int* temp_indices, int max_index);
    int (*keep_threshold)(int num_candidates, float* temp_probs, int* temp_indices, float threshold);
    int (*top_k_cpu)(int num_candidates, float* temp_probs, int* temp_indices, int top_k);
    int (*top_p_cpu)(int num_candidates, float* temp_probs, int* temp_indices, float top_p);
    int (*min_p_cpu)(int num_candidates, float* temp_probs, int* temp_indices, float min_p);
    int (*tfs_cpu)(int num_candidates, float* temp_probs, int* temp_indices, float tfs);
    int (*typical_cpu)(int num_candidates, float* temp_probs, int* temp_indices, float typical);
    int (*mirostat_pre_cpu)(int num_candidates, float* temp_probs, int* temp_indices, float mirostat_mu,
                            float mirostat_tau, float mirostat_eta);
    int (*post_softmax_temperature)(int num_candidates, float* temp_probs, int* temp_indices, float temperature,
                                    float min_temp, float max_temp, float temp_exponent);
    int (*multinomial_cpu)(int num_candidates, float* temp_probs, int* temp_indices, float random);
    void (*softmax_cpu_nonavx2)(int vocab_size, float temperature, const float* logits, const bool* logits_filter,
                                float exponent, float* output);
    void (*apply_rep_penalty_cpu)(int vocab_size, const uint64_t* sequence, float penalty_max, int sustain,
                                  int decay, float alpha_frequency, float alpha_presence, int seq_len,
                                  float* logits);
    int (*top_k_scaled)(int num_candidates, float* temp_probs, int* temp_indices, int top_k, float scale);
    bool (*logit_row_is_sound)(int vocab_size, const float* logits, const bool* logits_filter);
};

const SamplingRoutines& sampling_baseline_build();
// The AVX2 build; calling into it on a processor without AVX2 is illegal.
const SamplingRoutines& sampling_avx2_build();
// The build chosen at load time.
const SamplingRoutines& sampling_routines();

// The processor's AVX2 flag (CPUID), asked once and cached in `avx2_check` / `avx2_supported`.
bool is_avx2_supported();
// AVX2 and FMA both (CPUID): the condition for the vectorised softmax, the fused softmax/top-k
// path and the vectorised row check, whose code uses fused multiply-adds.
bool vector_softmax_supported();

// ---- routines, through the chosen build -----------------------------------------------------------
void normalize_cpu(int num_candidates, float* probs);
int pre_sort_descending(int num_candidates, float* arr, int* idx);
int sort_descending(int num_candidates, float* temp_probs, int* temp_indices, int max_index);
int keep_threshold(int num_candidates, float* temp_probs, int* temp_indices, float threshold);
int top_k_cpu(int num_candidates, float* temp_probs, int* temp_indices, int top_k);
int top_p_cpu(int num_candidates, float* temp_probs, int* temp_indices, float top_p);
int top_a_cpu(int num_candidates, float* temp_probs, int* temp_indices, float top_a);  // one build
int min_p_cpu(int num_candidates, float* temp_probs, int* temp_indices, float min_p);
int tfs_cpu(int num_candidates, float* temp_probs, int* temp_indices, float tfs);
int typical_cpu(int num_candidates, float* temp_probs, int* temp_indices, float typical);
int mirostat_pre_cpu(int num_candidates, float* temp_probs, int* temp_indices, float mirostat_mu, float mirostat_tau,
                     float mirostat_eta);
float mirostat_post_cpu(int num_candidates, float* temp_probs, int* temp_indices, float mirostat_mu,
                        float mirostat_tau, float mirostat_eta);  // one build
int post_softmax_temperature(int num_candidates, float* temp_probs, int* temp_indices, float temperature,
                             float min_temp, float max_temp, float temp_exponent);
int multinomial_cpu(int num_candidates, float* temp_probs, int* temp_indices, float random);

// Softmax of one row: `output` must be 32-byte aligned and hold softmax_padded_length(vocab_size)
// floats (the AVX2 version writes all of them; entries past vocab_size mean nothing).
void softmax_cpu(int vocab_size, float temperature, const float* logits, const bool* logits_filter, float exponent,
                 float* output);
// AVX2 only (see the header comment); reached through softmax_cpu on AVX2 processors.
void softmax_cpu_avx2(int vocab_size, float temperature, const float* logits, const bool* logits_filter,
                      float exponent, float* output);
// softmax_cpu_avx2 that also tells whether the row is certainly sound: true when no allowed logit is
// NaN and the largest allowed one is finite and above the floor value. False says nothing either way
// (a row of allowed logits at or below the floor, or one with an infinite logit, may still be sound).
bool softmax_cpu_avx2_checked(int vocab_size, float temperature, const float* logits, const bool* logits_filter,
                              float exponent, float* output);
// Softmax, numbering and top-k of one row at once (AVX2 and FMA only): the same live candidates,
// order and values as softmax_cpu_avx2, setting position j of temp_indices to j, and r.top_k_cpu,
// but the row's weights are not stored: one pass finds the maximum, the next weighs the row and keeps
// only the positions that may still enter the top k. Returns top_k, or 0 when it cannot be sure of
// that: the row is not certainly sound (as softmax_cpu_avx2_checked), the exponent is neither 1 nor 2,
// or top_k is outside 1 to min(top_k_heap_threshold, vocab_size - 1); the list then means nothing.
int softmax_top_k_avx2(const SamplingRoutines& r, int vocab_size, float temperature, const float* logits,
                       const bool* logits_filter, float exponent, int top_k, float* temp_probs, int* temp_indices);
// The vectorised exponential on 8 values (AVX2 only), for tests.
void exp256_ps_eval(const float* x, float* y);

// Repetition penalty of one row (the chosen build). Token ids must be below vocab_size.
void apply_rep_penalty_cpu(int vocab_size, const uint64_t* sequence, float penalty_max, int sustain, int decay,
                           float alpha_frequency, float alpha_presence, int seq_len, float* logits);
// The process-wide repetition mask, grown to at least vocab_size bytes (never shrunk) and cleared.
// Throws std::bad_alloc when it cannot grow (the old mask stays).
uint8_t* rep_mask_acquire(int vocab_size);

// True when no allowed logit of the row is NaN and at least one is finite (the chosen build; one
// vectorised pass over the row).
bool logit_row_is_sound(int vocab_size, const float* logits, const bool* logits_filter);
// Its AVX2 version (AVX2 only), which the dispatch prefers on AVX2 processors.
bool logit_row_is_sound_avx2(int vocab_size, const float* logits, const bool* logits_filter);

// ---- the per-row driver ------------------------------------------------------------------------------
struct SampleSettings {
    int top_k;
    float top_p, top_a, min_p, tfs, typical;
    bool mirostat;
    float mirostat_tau, mirostat_eta;
    float post_temperature, min_temp, max_temp, temp_exponent;
    float skew;
    int num_probs;
    // Derived once per call by sample_prepare: the temperature every row uses and the softmax exponent.
    float row_temperature;
    float exponent;
};

// Applies the greedy rule (temperature below 0.01: top-k 1 at temperature 1) and smoothing
// (a positive smoothing factor: exponent 2 and temperature / smoothing_factor) to `s`.
void sample_prepare(SampleSettings& s, float temperature, float smoothing_factor);

// Softmax, the filter chain and, when a report or skew needs it, the descending sort of one row.
// `mu` is the row's mirostat state (read only here). Returns the live count, at least 1: a stage
// that would keep nothing leaves the most probable candidate of the list it was given alone.
int sample_row_candidates(const SampleSettings& s, int vocab_size, const float* logits, const bool* filter, float mu,
                          float* temp_probs, int* temp_indices);
// sample_row_candidates for a row that has not been checked, with the check folded into its passes
// where it can be: returns 0 (the list then means nothing) unless the row is certainly sound (no
// allowed logit NaN, at least one finite; see softmax_cpu_avx2_checked for the vectorised test, which
// may also say 0 for a sound row). A row it accepts comes out exactly as from sample_row_candidates.
int sample_row_candidates_checked(const SampleSettings& s, int vocab_size, const float* logits, const bool* filter,
                                  float mu, float* temp_probs, int* temp_indices);

// The random number of the draw: `random`, or powf(random, expf(-skew)) when skew is not 0.
float sample_draw_random(float random, float skew);

// The next row's random number from this row's (10 rounds of the mixing step).
float sample_next_random(float random);

// Ids for the report's empty slots: the `count` smallest ids, each not below the previous one plus
// one (starting at 0), that equal none of the `num_candidates` live token ids.
void sample_filler_ids(int num_candidates, const int* temp_indices, int count, int64_t* out);
