// Placeholder for the functions of this area that are not built yet: each refuses every call.
#include "ext_api.h"
#include "ext_common.h"

uintptr_t make_q_mlp(at::Tensor layernorm, at::Tensor layernorm_bias, bool layernorm_is_rms, float norm_epsilon,
                     uintptr_t q_gate, uintptr_t q_up, uintptr_t q_down, at::Tensor temp_state, at::Tensor temp_a,
                     at::Tensor temp_b, at::Tensor temp_dq, int max_rows, bool act_gelu, bool has_residual) {
    TORCH_CHECK(false, "make_q_mlp is not built yet");
}

void free_q_mlp(uintptr_t handle) {
    TORCH_CHECK(false, "free_q_mlp is not built yet");
}

uintptr_t make_q_moe_mlp(at::Tensor layernorm, at::Tensor layernorm_bias, bool layernorm_is_rms, float norm_epsilon,
                         at::Tensor gate, int num_experts, int num_experts_per_token,
                         const std::vector<uintptr_t>& w1, const std::vector<uintptr_t>& w2,
                         const std::vector<uintptr_t>& w3, at::Tensor temp_state, at::Tensor temp_gathered_state,
                         at::Tensor temp_a, at::Tensor temp_b, at::Tensor temp_logits, at::Tensor temp_dq,
                         int max_rows, bool act_gelu) {
    TORCH_CHECK(false, "make_q_moe_mlp is not built yet");
}

void free_q_moe_mlp(uintptr_t handle) {
    TORCH_CHECK(false, "free_q_moe_mlp is not built yet");
}

void q_mlp_forward_(uintptr_t q_mlp, at::Tensor x, const std::vector<uintptr_t>& loras, at::Tensor loras_temp) {
    TORCH_CHECK(false, "q_mlp_forward_ is not built yet");
}

int q_mlp_set_loras(uintptr_t q_mlp, LoraMap& gate_proj_lora_a, LoraMap& gate_proj_lora_b, LoraMap& up_proj_lora_a,
                    LoraMap& up_proj_lora_b, LoraMap& down_proj_lora_a, LoraMap& down_proj_lora_b) {
    TORCH_CHECK(false, "q_mlp_set_loras is not built yet");
}

void q_moe_mlp_forward_(uintptr_t q_moe_mlp, at::Tensor x) {
    TORCH_CHECK(false, "q_moe_mlp_forward_ is not built yet");
}
