// Baseline build of the sampling routines, the choice of build at load time, the routines that
// have one build only, the repetition mask and the per-row driver.
#include "cpp/sampling.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace sampling_baseline {
static const char build_name[] = "baseline";
#include "cpp/sampling_routines.h"
}  // namespace sampling_baseline

const SamplingRoutines& sampling_baseline_build() { return sampling_baseline::routines; }

// ---- AVX2 detection and the choice of build ---------------------------------------------------------
static bool avx2_check = false;
static bool avx2_supported = false;

bool is_avx2_supported() {
    if (!avx2_check) {
        __builtin_cpu_init();
        avx2_supported = __builtin_cpu_supports("avx2");
        avx2_check = true;
    }
    return avx2_supported;
}

// The vectorised softmax (and the row check) use AVX2 with fused multiply-adds: both flags.
bool vector_softmax_supported() {
    static const bool supported = is_avx2_supported() && __builtin_cpu_supports("fma");
    return supported;
}

// Fixed when the module is loaded (static initialisation of this unit), never changed afterwards.
static const SamplingRoutines* const chosen_build =
    is_avx2_supported() ? &sampling_avx2_build() : &sampling_baseline_build();

const SamplingRoutines& sampling_routines() { return *chosen_build; }

// ---- routines through the chosen build ---------------------------------------------------------------
void normalize_cpu(int n, float* probs) { chosen_build->normalize_cpu(n, probs); }
int pre_sort_descending(int n, float* arr, int* idx) { return chosen_build->pre_sort_descending(n, arr, idx); }
int sort_descending(int n, float* p, int* idx, int max_index) {
    return chosen_build->sort_descending(n, p, idx, max_index);
}
int keep_threshold(int n, float* p, int* idx, float threshold) {
    return chosen_build->keep_threshold(n, p, idx, threshold);
}
int top_k_cpu(int n, float* p, int* idx, int top_k) { return chosen_build->top_k_cpu(n, p, idx, top_k); }
int top_p_cpu(int n, float* p, int* idx, float top_p) { return chosen_build->top_p_cpu(n, p, idx, top_p); }
int min_p_cpu(int n, float* p, int* idx, float min_p) { return chosen_build->min_p_cpu(n, p, idx, min_p); }
int tfs_cpu(int n, float* p, int* idx, float tfs) { return chosen_build->tfs_cpu(n, p, idx, tfs); }
int typical_cpu(int n, float* p, int* idx, float typical) { return chosen_build->typical_cpu(n, p, idx, typical); }
int mirostat_pre_cpu(int n, float* p, int* idx, float mu, float tau, float eta) {
    return chosen_build->mirostat_pre_cpu(n, p, idx, mu, tau, eta);
}
int post_softmax_temperature(int n, float* p, int* idx, float temperature, float min_temp, float max_temp,
                             float temp_exponent) {
    return chosen_build->post_softmax_temperature(n, p, idx, temperature, min_temp, max_temp, temp_exponent);
}
int multinomial_cpu(int n, float* p, int* idx, float random) { return chosen_build->multinomial_cpu(n, p, idx, random); }
void apply_rep_penalty_cpu(int vocab_size, const uint64_t* sequence, float penalty_max, int sustain, int decay,
                           float alpha_frequency, float alpha_presence, int seq_len, float* logits) {
    chosen_build->apply_rep_penalty_cpu(vocab_size, sequence, penalty_max, sustain, decay, alpha_frequency,
                                        alpha_presence, seq_len, logits);
}

void softmax_cpu(int vocab_size, float temperature, const float* logits, const bool* logits_filter, float exponent,
                 float* output) {
    if (vector_softmax_supported())
        softmax_cpu_avx2(vocab_size, temperature, logits, logits_filter, exponent, output);
    else
        chosen_build->softmax_cpu_nonavx2(vocab_size, temperature, logits, logits_filter, exponent, output);
}

bool logit_row_is_sound(int vocab_size, const float* logits, const bool* logits_filter) {
    if (vector_softmax_supported()) return logit_row_is_sound_avx2(vocab_size, logits, logits_filter);
    return chosen_build->logit_row_is_sound(vocab_size, logits, logits_filter);
}

// ---- routines with one build -------------------------------------------------------------------------
int top_a_cpu(int n, float* p, int* idx, float top_a) {
    if (n <= 0) return n;
    float top = p[0];
    for (int i = 1; i < n; i++) top = p[i] > top ? p[i] : top;
    return chosen_build->keep_threshold(n, p, idx, (top_a * top) * top);
}

float mirostat_post_cpu(int n, float* p, int* idx, float mirostat_mu, float mirostat_tau, float mirostat_eta) {
    float mu = mirostat_mu == 0.0f ? 2.0f * mirostat_tau : mirostat_mu;
    return ((log2f(p[0]) + mirostat_tau) * mirostat_eta) + mu;
}

// ---- the repetition mask -------------------------------------------------------------------------------
static uint8_t* g_rep_mask = nullptr;
static int g_vocab_size = 0;

uint8_t* rep_mask_acquire(int vocab_size) {
    if (g_vocab_size < vocab_size) {
        uint8_t* grown = static_cast<uint8_t*>(std::malloc((size_t)vocab_size));
        if (!grown) throw std::bad_alloc();
        std::free(g_rep_mask);
        g_rep_mask = grown;
        g_vocab_size = vocab_size;
    }
    if (g_vocab_size > 0) std::memset(g_rep_mask, 0, (size_t)g_vocab_size);
    return g_rep_mask;
}

// ---- the per-row driver ------------------------------------------------------------------------------
void sample_prepare(SampleSettings& s, float temperature, float smoothing_factor) {
    if ((double)temperature < 0.01) {
        s.top_k = 1;
        temperature = 1.0f;
    }
    if (smoothing_factor > 0.0f) {
        s.exponent = 2.0f;
        s.row_temperature = temperature / smoothing_factor;
    } else {
        s.exponent = 1.0f;
        s.row_temperature = temperature;
    }
}

// A stage that left no candidate (top-p over a list whose every probability is below its floor, a
// threshold that nothing reaches because it is NaN, ...) would leave the draw without a candidate:
// keep instead the first most probable candidate of the list the stage was given. Every such stage
// leaves that list as a permutation of itself when it keeps nothing, so the candidate is there.
static int keep_at_least_one(const SamplingRoutines& r, int before, int after, float* probs, int* idx) {
    if (after > 0 || before <= 0) return after;
    r.top_k_cpu(before, probs, idx, 1);
    return 1;
}

// A fixed post-softmax temperature of 0, or one so small that even the most probable candidate's
// weight p^(1/t) underflows below the normal floats (the weights' sum would then have no finite
// reciprocal, and the normalized weights would be NaN).
static bool greedy_post_temperature(int nc, const float* probs, float temperature) {
    if (temperature == 0.0f) return true;
    if (temperature < 0.0f || temperature >= 1.0f) return false;
    float most = 0.0f;
    for (int i = 0; i < nc; i++) most = std::max(most, probs[i]);
    return most < 1.0f && powf(most, 1.0f / temperature) < FLT_MIN;
}

// The softmax and the top-k stage of a row. With `check`, returns 0 when the row is not certainly
// sound (nothing else is done then).
static int row_softmax_top_k(const SampleSettings& s, int vocab_size, const float* logits, const bool* filter,
                             bool check, float* temp_probs, int* temp_indices) {
    const SamplingRoutines& r = *chosen_build;
    const bool top_k_stage = s.top_k > 0 && s.top_k < vocab_size;
    if (top_k_stage && s.top_k <= top_k_heap_threshold && vector_softmax_supported()) {
        int nc = softmax_top_k_avx2(r, vocab_size, s.row_temperature, logits, filter, s.exponent, s.top_k, temp_probs,
                                    temp_indices);
        if (nc > 0) {
            r.normalize_cpu(nc, temp_probs);
            return nc;
        }
        // Not certainly sound (or an exponent the one-pass form does not take): the stages one by one.
    }
    if (check && !vector_softmax_supported() && !logit_row_is_sound(vocab_size, logits, filter)) return 0;
    if (vector_softmax_supported()) {
        bool sound = softmax_cpu_avx2_checked(vocab_size, s.row_temperature, logits, filter, s.exponent, temp_probs);
        if (check && !sound) return 0;
    } else {
        chosen_build->softmax_cpu_nonavx2(vocab_size, s.row_temperature, logits, filter, s.exponent, temp_probs);
    }
    for (int j = 0; j < vocab_size; j++) temp_indices[j] = j;
    int nc = vocab_size;
    if (top_k_stage) {
        nc = r.top_k_cpu(vocab_size, temp_probs, temp_indices, s.top_k);
        r.normalize_cpu(nc, temp_probs);
    }
    return nc;
}

static int row_candidates(const SampleSettings& s, int vocab_size, const float* logits, const bool* filter, float mu,
                          bool check, float* temp_probs, int* temp_indices) {
    const SamplingRoutines& r = *chosen_build;
    int nc = row_softmax_top_k(s, vocab_size, logits, filter, check, temp_probs, temp_indices);
    if (nc == 0) return 0;
    auto filter_stage = [&](int kept) {
        nc = keep_at_least_one(r, nc, kept, temp_probs, temp_indices);
        r.normalize_cpu(nc, temp_probs);
    };
    if (nc > 1 && s.top_p > 0.0f && s.top_p < 1.0f) filter_stage(r.top_p_cpu(nc, temp_probs, temp_indices, s.top_p));
    if (nc > 1 && s.top_a > 0.0f) filter_stage(top_a_cpu(nc, temp_probs, temp_indices, s.top_a));
    if (nc > 1 && s.min_p > 0.0f && s.min_p < 1.0f) filter_stage(r.min_p_cpu(nc, temp_probs, temp_indices, s.min_p));
    if (nc > 1 && s.tfs > 0.0f && s.tfs < 1.0f) filter_stage(r.tfs_cpu(nc, temp_probs, temp_indices, s.tfs));
    if (nc > 1 && s.typical > 0.0f && s.typical < 1.0f)
        filter_stage(r.typical_cpu(nc, temp_probs, temp_indices, s.typical));
    if (nc > 1 && s.mirostat)
        filter_stage(r.mirostat_pre_cpu(nc, temp_probs, temp_indices, mu, s.mirostat_tau, s.mirostat_eta));
    if (nc > 1 && !(s.max_temp > s.min_temp) && greedy_post_temperature(nc, temp_probs, s.post_temperature)) {
        // The limit of falling temperatures: all weight on the first most probable candidate.
        nc = r.top_k_cpu(nc, temp_probs, temp_indices, 1);
        temp_probs[0] = 1.0f;
    } else if (nc > 1 && (s.post_temperature != 1.0f || s.max_temp > s.min_temp))
        nc = r.post_softmax_temperature(nc, temp_probs, temp_indices, s.post_temperature, s.min_temp, s.max_temp,
                                        s.temp_exponent);

    if (s.num_probs != 0 || s.skew != 0.0f) {
        int kept = r.pre_sort_descending(nc, temp_probs, temp_indices);
        nc = keep_at_least_one(r, nc, kept, temp_probs, temp_indices);
        r.sort_descending(nc, temp_probs, temp_indices, s.num_probs);
    }
    return nc;
}

int sample_row_candidates(const SampleSettings& s, int vocab_size, const float* logits, const bool* filter, float mu,
                          float* temp_probs, int* temp_indices) {
    return row_candidates(s, vocab_size, logits, filter, mu, false, temp_probs, temp_indices);
}

int sample_row_candidates_checked(const SampleSettings& s, int vocab_size, const float* logits, const bool* filter,
                                  float mu, float* temp_probs, int* temp_indices) {
    return row_candidates(s, vocab_size, logits, filter, mu, true, temp_probs, temp_indices);
}

float sample_draw_random(float random, float skew) {
    return skew != 0.0f ? powf(random, expf(-skew)) : random;
}

float sample_next_random(float random) {
    float s = random, r = random;
    for (int k = 0; k < 10; k++) {
        float t = (float)((double)r + ((double)s + 1.337));
        float sq = t * t;
        r = (float)std::fmod((double)sq, 1.0);
    }
    return r;
}

void sample_filler_ids(int num_candidates, const int* temp_indices, int count, int64_t* out) {
    if (count <= 0) return;
    std::vector<int64_t> live(temp_indices, temp_indices + std::max(num_candidates, 0));
    std::sort(live.begin(), live.end());
    size_t k = 0;
    int64_t id = 0;
    for (int slot = 0; slot < count; slot++) {
        while (true) {
            while (k < live.size() && live[k] < id) k++;
            if (k < live.size() && live[k] == id)
                id++;
            else
                break;
        }
        out[slot] = id++;
    }
}
