// Placeholder for the functions of this area that are not built yet: each refuses every call.
#include "ext_api.h"
#include "ext_common.h"

void rms_norm(at::Tensor x, at::Tensor w, at::Tensor y, float epsilon) {
    TORCH_CHECK(false, "rms_norm is not built yet");
}

void rms_norm_(at::Tensor x, at::Tensor w, float epsilon) {
    TORCH_CHECK(false, "rms_norm_ is not built yet");
}

void layer_norm(at::Tensor x, at::Tensor w, at::Tensor b, at::Tensor y, float epsilon) {
    TORCH_CHECK(false, "layer_norm is not built yet");
}

void layer_norm_(at::Tensor x, at::Tensor w, at::Tensor b, float epsilon) {
    TORCH_CHECK(false, "layer_norm_ is not built yet");
}

void head_norm(at::Tensor x, at::Tensor w, at::Tensor b, at::Tensor y, float epsilon) {
    TORCH_CHECK(false, "head_norm is not built yet");
}

void head_norm_(at::Tensor x, at::Tensor w, at::Tensor b, float epsilon) {
    TORCH_CHECK(false, "head_norm_ is not built yet");
}
