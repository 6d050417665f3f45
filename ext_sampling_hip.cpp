// Placeholder for the functions of this area that are not built yet: each refuses every call.
#include "ext_api.h"
#include "ext_common.h"

void apply_rep_penalty(at::Tensor sequence, float penalty_max, int sustain, int decay, float alpha_frequency,
                       float alpha_presence, at::Tensor logits) {
    TORCH_CHECK(false, "apply_rep_penalty is not built yet");
}

std::vector<float> sample_basic(at::Tensor logits, float temperature, int top_k, float top_p, float top_a,
                                float min_p, float tfs, float typical, float random, at::Tensor output_tokens,
                                at::Tensor output_probs, at::Tensor output_kprobs, at::Tensor output_ktokens,
                                at::Tensor logit_filter, bool mirostat, std::vector<float>& mirostat_mu,
                                float mirostat_tau, float mirostat_eta, float post_temperature, float min_temp,
                                float max_temp, float temp_exponent, float smoothing_factor, float skew) {
    TORCH_CHECK(false, "sample_basic is not built yet");
}

void logit_filter_exclusive(at::Tensor filter, const std::vector<std::vector<int>>& exclusive_lists) {
    TORCH_CHECK(false, "logit_filter_exclusive is not built yet");
}

void fast_fill_cpu_ones_bool(at::Tensor tensor) {
    TORCH_CHECK(false, "fast_fill_cpu_ones_bool is not built yet");
}

void fast_fadd_cpu(at::Tensor a, at::Tensor b) {
    TORCH_CHECK(false, "fast_fadd_cpu is not built yet");
}

void fast_copy_cpu(at::Tensor a, at::Tensor b) {
    TORCH_CHECK(false, "fast_copy_cpu is not built yet");
}
