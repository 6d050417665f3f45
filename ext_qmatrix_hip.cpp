// Placeholder for the functions of this area that are not built yet: each refuses every call.
#include "ext_api.h"
#include "ext_common.h"

void pack_rows_4(at::Tensor input, at::Tensor output) {
    TORCH_CHECK(false, "pack_rows_4 is not built yet");
}

void pack_columns(at::Tensor input, at::Tensor output, int bits) {
    TORCH_CHECK(false, "pack_columns is not built yet");
}

uintptr_t make_q_matrix(at::Tensor q_weight, at::Tensor q_perm, at::Tensor q_invperm, at::Tensor q_scale,
                        at::Tensor q_scale_max, at::Tensor q_groups, at::Tensor q_group_map,
                        at::Tensor gptq_qzeros, at::Tensor gptq_scales, at::Tensor gptq_g_idx, at::Tensor bias,
                        at::Tensor temp_dq, int max_dq_rows) {
    TORCH_CHECK(false, "make_q_matrix is not built yet");
}

void free_q_matrix(uintptr_t handle) {
    TORCH_CHECK(false, "free_q_matrix is not built yet");
}

void reconstruct(uintptr_t q_handle, at::Tensor output) {
    TORCH_CHECK(false, "reconstruct is not built yet");
}
