// Placeholder for the functions of this area that are not built yet: each refuses every call.
#include "ext_api.h"
#include "ext_common.h"

uintptr_t safetensors_open(const char* filename) {
    TORCH_CHECK(false, "safetensors_open is not built yet");
}

void safetensors_close(uintptr_t handle) {
    TORCH_CHECK(false, "safetensors_close is not built yet");
}

void safetensors_load(uintptr_t handle, at::Tensor target, size_t offset, size_t length) {
    TORCH_CHECK(false, "safetensors_load is not built yet");
}

void safetensors_pinned_buffer() {
    TORCH_CHECK(false, "safetensors_pinned_buffer is not built yet");
}

void safetensors_free_pinned_buffer() {
    TORCH_CHECK(false, "safetensors_free_pinned_buffer is not built yet");
}
