// Placeholder for the functions of this area that are not built yet: each refuses every call.
#include "ext_api.h"
#include "ext_common.h"

void matrix_fp16_to_q4(at::Tensor in, at::Tensor out, at::Tensor scales) {
    TORCH_CHECK(false, "matrix_fp16_to_q4 is not built yet");
}

void matrix_q4_to_fp16(at::Tensor in, at::Tensor scales, at::Tensor out) {
    TORCH_CHECK(false, "matrix_q4_to_fp16 is not built yet");
}

void fp16_to_fp8(at::Tensor in_tensor, at::Tensor out_tensor, int batch_size, int offset, int width) {
    TORCH_CHECK(false, "fp16_to_fp8 is not built yet");
}

void fp8_to_fp16(at::Tensor in_tensor, at::Tensor out_tensor, int batch_size, int offset, int width) {
    TORCH_CHECK(false, "fp8_to_fp16 is not built yet");
}

void fp16_to_q4_kv(at::Tensor k_in, at::Tensor k_out, at::Tensor k_scales, at::Tensor v_in, at::Tensor v_out,
                   at::Tensor v_scales, int batch_size, int offset, int width) {
    TORCH_CHECK(false, "fp16_to_q4_kv is not built yet");
}

void q4_to_fp16_kv(at::Tensor k_in, at::Tensor k_out, at::Tensor k_scales, at::Tensor v_in, at::Tensor v_out,
                   at::Tensor v_scales, int batch_size, int offset, int width) {
    TORCH_CHECK(false, "q4_to_fp16_kv is not built yet");
}
