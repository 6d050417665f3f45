// Placeholder for the functions of this area that are not built yet: each refuses every call.
#include "ext_api.h"
#include "ext_common.h"

void rope_(at::Tensor x, at::Tensor sin, at::Tensor cos, int past_len, int num_heads, int head_dim,
           at::Tensor offsets, bool neox_style) {
    TORCH_CHECK(false, "rope_ is not built yet");
}
