// The exported functions of korvane_ext, as the binding layer registers them (ext_bindings_hip.cpp).
// Each is defined in the ext_<area> unit of its area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <ATen/core/Tensor.h>

using LoraMap = std::unordered_map<uintptr_t, at::Tensor>;
using AnnealSlots = std::vector<std::vector<std::tuple<uint64_t, float>>>;
using AnnealResult = std::tuple<std::vector<std::tuple<uint64_t, float>>, std::vector<int>, float, uint64_t, float>;

// ext_qmatrix_hip.cpp: bit packing, quantized matrices
void pack_rows_4(at::Tensor input, at::Tensor output);
// The binding takes each function's address as a template argument, so an overload of an exported
// name would make EXPORT ambiguous, and a default argument written here would not reach Python
// callers.
void pack_columns(at::Tensor input, at::Tensor output, int bits);

// ext_quant_hip.cpp: quantization steps, bit-allocation search
void quantize(at::Tensor input, at::Tensor output, at::Tensor scale, at::Tensor out_q, float qzero, float maxq);
void quantize_err(at::Tensor input, at::Tensor output, at::Tensor scale, float qzero, float maxq, float err_norm,
                  float min_p, float max_p, int p_grid);
void quantize_range(at::Tensor quant, at::Tensor scale, at::Tensor out_q, float qzero, float maxq,
                    at::Tensor hessian_inv, at::Tensor weights, at::Tensor error, int a, int b);
void quantize_range_inplace(at::Tensor weights, at::Tensor scale, at::Tensor out_q, float qzero, float maxq, int a,
                            int b);
AnnealResult sim_anneal(const AnnealSlots& slots, uint64_t max_cost, float initial_temp, float cooling_factor,
                        float min_temp, int iterations, float norm);

// ext_sampling_hip.cpp: token sampling and logit utilities
void apply_rep_penalty(at::Tensor sequence, float penalty_max, int sustain, int decay, float alpha_frequency,
                       float alpha_presence, at::Tensor logits);
// pybind11 copies the Python list behind mirostat_mu into a temporary vector, so writing to that
// parameter does not change the caller's list. Numbers go back through the returned vector, or
// through the output tensors, whose handles share storage with the caller's.
std::vector<float> sample_basic(at::Tensor logits, float temperature, int top_k, float top_p, float top_a,
                                float min_p, float tfs, float typical, float random, at::Tensor output_tokens,
                                at::Tensor output_probs, at::Tensor output_kprobs, at::Tensor output_ktokens,
                                at::Tensor logit_filter, bool mirostat, std::vector<float>& mirostat_mu,
                                float mirostat_tau, float mirostat_eta, float post_temperature, float min_temp,
                                float max_temp, float temp_exponent, float smoothing_factor, float skew);
void logit_filter_exclusive(at::Tensor filter, const std::vector<std::vector<int>>& exclusive_lists);
void fast_fill_cpu_ones_bool(at::Tensor tensor);
void fast_fadd_cpu(at::Tensor a, at::Tensor b);
void fast_copy_cpu(at::Tensor a, at::Tensor b);

// ext_bindings_hip.cpp: diagnostics
void dump_profile_results();

// ext_safetensors_hip.cpp: direct tensor-file reader
uintptr_t safetensors_open(const char* filename);
// The handle is a plain integer in Python, so dropping it releases nothing; each successful open
// needs its own close.
void safetensors_close(uintptr_t handle);
// offset and length are unsigned, so pybind11 rejects a negative Python integer before the
// function runs.
void safetensors_load(uintptr_t handle, at::Tensor target, size_t offset, size_t length);
void safetensors_pinned_buffer();
void safetensors_free_pinned_buffer();

// ext_qmatrix_hip.cpp
uintptr_t make_q_matrix(at::Tensor q_weight, at::Tensor q_perm, at::Tensor q_invperm, at::Tensor q_scale,
                        at::Tensor q_scale_max, at::Tensor q_groups, at::Tensor q_group_map,
                        at::Tensor gptq_qzeros, at::Tensor gptq_scales, at::Tensor gptq_g_idx, at::Tensor bias,
                        at::Tensor temp_dq, int max_dq_rows);
// Blocks made from this matrix hold its address without owning it, so free them first. Once the
// matrix is gone, the liveness check in ext_blocks.h makes calls on such a block fail with an
// error.
void free_q_matrix(uintptr_t handle);
void reconstruct(uintptr_t q_handle, at::Tensor output);

// ext_gemm_hip.cpp: quantized and half-precision GEMM
void gemm_half_q_half(at::Tensor a, uintptr_t b, at::Tensor c, bool force_cuda);
void gemm_half_half_half(at::Tensor a, at::Tensor b, at::Tensor c, float alpha, float beta, bool force_cublas);

// ext_cache_hip.cpp: KV-cache and whole-matrix conversions
void matrix_fp16_to_q4(at::Tensor in, at::Tensor out, at::Tensor scales);
// Takes scales before out, while matrix_fp16_to_q4 takes out before scales. All of them are
// tensors passed by position, so the compiler cannot catch a swap.
void matrix_q4_to_fp16(at::Tensor in, at::Tensor scales, at::Tensor out);
// offset and width count cache positions (dimension 1), not values, and batch_size may be smaller
// than the cache's first dimension: offset 10 with width 2 converts positions 10 and 11 of the
// first batch_size entries.
void fp16_to_fp8(at::Tensor in_tensor, at::Tensor out_tensor, int batch_size, int offset, int width);
void fp8_to_fp16(at::Tensor in_tensor, at::Tensor out_tensor, int batch_size, int offset, int width);
// Both scales tensors are outputs here and are needed again, at the same offsets, to expand the
// window.
void fp16_to_q4_kv(at::Tensor k_in, at::Tensor k_out, at::Tensor k_scales, at::Tensor v_in, at::Tensor v_out,
                   at::Tensor v_scales, int batch_size, int offset, int width);
// Keeps the parameter order of fp16_to_q4_kv, but the scales are now inputs, and the packed
// tensors are k_in and v_in.
void q4_to_fp16_kv(at::Tensor k_in, at::Tensor k_out, at::Tensor k_scales, at::Tensor v_in, at::Tensor v_out,
                   at::Tensor v_scales, int batch_size, int offset, int width);

// ext_qattn_hip.cpp: attention block
uintptr_t make_q_attn(at::Tensor layernorm, at::Tensor layernorm_bias, bool layernorm_is_rms, float norm_epsilon,
                      uintptr_t q_q_proj, uintptr_t q_k_proj, uintptr_t q_v_proj, uintptr_t q_o_proj,
                      at::Tensor temp_state, at::Tensor temp_dq, int max_rows, int hidden_size, int num_heads,
                      int num_kv_heads, int head_dim, int max_seq_len, bool has_residual, bool neox_style,
                      at::Tensor q_norm, at::Tensor k_norm);
void free_q_attn(uintptr_t handle);
// Rotary positions must stay inside the sin and cos tables. With 2048 table rows and no past_lens,
// past_len 2000 leaves room for a q_len of 48, whose last token sits at 2047; a q_len of 49 goes
// beyond the tables.
void q_attn_forward_1(uintptr_t q_attn, at::Tensor x, int batch_size, int q_len, int past_len, at::Tensor past_lens,
                      at::Tensor q_temp, at::Tensor k_temp, at::Tensor v_temp, at::Tensor sin, at::Tensor cos,
                      const std::vector<uintptr_t>& loras, at::Tensor loras_temp);
// Takes attn_output from the caller, so the attention result has to be ready between forward_1 and
// this call.
void q_attn_forward_2(uintptr_t q_attn, at::Tensor x, at::Tensor attn_output, int batch_size, int q_len,
                      const std::vector<uintptr_t>& loras, at::Tensor loras_temp);
// Replaces the whole adapter set instead of adding to it, so empty maps remove every adapter. Each
// id in an _a map needs a partner in the matching _b map; a _b entry without one is ignored.
// Returns the largest installed rank, which is 16 for adapters of rank 8 and 16, and 0 for none.
int q_attn_set_loras(uintptr_t q_attn, LoraMap& q_proj_lora_a, LoraMap& q_proj_lora_b, LoraMap& k_proj_lora_a,
                     LoraMap& k_proj_lora_b, LoraMap& v_proj_lora_a, LoraMap& v_proj_lora_b,
                     LoraMap& o_proj_lora_a, LoraMap& o_proj_lora_b);

// ext_qmlp_hip.cpp: MLP and mixture-of-experts blocks
uintptr_t make_q_mlp(at::Tensor layernorm, at::Tensor layernorm_bias, bool layernorm_is_rms, float norm_epsilon,
                     uintptr_t q_gate, uintptr_t q_up, uintptr_t q_down, at::Tensor temp_state, at::Tensor temp_a,
                     at::Tensor temp_b, at::Tensor temp_dq, int max_rows, bool act_gelu, bool has_residual);
void free_q_mlp(uintptr_t handle);
// temp_dq may be absent; otherwise it must hold a whole matrix when that matrix's max_dq_rows,
// rounded down to a multiple of 128, reaches its height. For height 4096, a limit of 4096 requires
// 4096 x width elements, while 4000 rounds down to 3968 and sets no size requirement.
uintptr_t make_q_moe_mlp(at::Tensor layernorm, at::Tensor layernorm_bias, bool layernorm_is_rms, float norm_epsilon,
                         at::Tensor gate, int num_experts, int num_experts_per_token,
                         const std::vector<uintptr_t>& w1, const std::vector<uintptr_t>& w2,
                         const std::vector<uintptr_t>& w3, at::Tensor temp_state, at::Tensor temp_gathered_state,
                         at::Tensor temp_a, at::Tensor temp_b, at::Tensor temp_logits, at::Tensor temp_dq,
                         int max_rows, bool act_gelu);
void free_q_moe_mlp(uintptr_t handle);
// loras_temp needs rows times the largest applied rank in half elements, so 512 rows at rank 16
// take 8192. It may be absent when no adapter applies.
void q_mlp_forward_(uintptr_t q_mlp, at::Tensor x, const std::vector<uintptr_t>& loras, at::Tensor loras_temp);
int q_mlp_set_loras(uintptr_t q_mlp, LoraMap& gate_proj_lora_a, LoraMap& gate_proj_lora_b, LoraMap& up_proj_lora_a,
                    LoraMap& up_proj_lora_b, LoraMap& down_proj_lora_a, LoraMap& down_proj_lora_b);
// Has no adapter parameters, and there is no set_loras export for this block type, so adapters
// cannot be applied to it through this interface.
void q_moe_mlp_forward_(uintptr_t q_moe_mlp, at::Tensor x);

// ext_hadamard.cpp: Hadamard matrices
void had_paley(at::Tensor h);
void had_paley2(at::Tensor h);

// ext_norm_hip.cpp: normalization
void rms_norm(at::Tensor x, at::Tensor w, at::Tensor y, float epsilon);
// The trailing underscore follows PyTorch's in-place convention: there is no y, and the result
// replaces the contents of x. Keep a copy if the input is needed afterwards.
void rms_norm_(at::Tensor x, at::Tensor w, float epsilon);
void layer_norm(at::Tensor x, at::Tensor w, at::Tensor b, at::Tensor y, float epsilon);
void layer_norm_(at::Tensor x, at::Tensor w, at::Tensor b, float epsilon);
void head_norm(at::Tensor x, at::Tensor w, at::Tensor b, at::Tensor y, float epsilon);
void head_norm_(at::Tensor x, at::Tensor w, at::Tensor b, float epsilon);

// ext_rope_hip.cpp: rotary position embedding
void rope_(at::Tensor x, at::Tensor sin, at::Tensor cos, int past_len, int num_heads, int head_dim,
           at::Tensor offsets, bool neox_style);
