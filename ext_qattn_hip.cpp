// Placeholder for the functions of this area that are not built yet: each refuses every call.
#include "ext_api.h"
#include "ext_common.h"

uintptr_t make_q_attn(at::Tensor layernorm, at::Tensor layernorm_bias, bool layernorm_is_rms, float norm_epsilon,
                      uintptr_t q_q_proj, uintptr_t q_k_proj, uintptr_t q_v_proj, uintptr_t q_o_proj,
                      at::Tensor temp_state, at::Tensor temp_dq, int max_rows, int hidden_size, int num_heads,
                      int num_kv_heads, int head_dim, int max_seq_len, bool has_residual, bool neox_style,
                      at::Tensor q_norm, at::Tensor k_norm) {
    TORCH_CHECK(false, "make_q_attn is not built yet");
}

void free_q_attn(uintptr_t handle) {
    TORCH_CHECK(false, "free_q_attn is not built yet");
}

void q_attn_forward_1(uintptr_t q_attn, at::Tensor x, int batch_size, int q_len, int past_len, at::Tensor past_lens,
                      at::Tensor q_temp, at::Tensor k_temp, at::Tensor v_temp, at::Tensor sin, at::Tensor cos,
                      const std::vector<uintptr_t>& loras, at::Tensor loras_temp) {
    TORCH_CHECK(false, "q_attn_forward_1 is not built yet");
}

void q_attn_forward_2(uintptr_t q_attn, at::Tensor x, at::Tensor attn_output, int batch_size, int q_len,
                      const std::vector<uintptr_t>& loras, at::Tensor loras_temp) {
    TORCH_CHECK(false, "q_attn_forward_2 is not built yet");
}

int q_attn_set_loras(uintptr_t q_attn, LoraMap& q_proj_lora_a, LoraMap& q_proj_lora_b, LoraMap& k_proj_lora_a,
                     LoraMap& k_proj_lora_b, LoraMap& v_proj_lora_a, LoraMap& v_proj_lora_b,
                     LoraMap& o_proj_lora_a, LoraMap& o_proj_lora_b) {
    TORCH_CHECK(false, "q_attn_set_loras is not built yet");
}
