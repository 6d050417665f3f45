// Placeholder for the functions of this area that are not built yet: each refuses every call.
#include "ext_api.h"
#include "ext_common.h"

void had_paley(at::Tensor h) {
    TORCH_CHECK(false, "had_paley is not built yet");
}

void had_paley2(at::Tensor h) {
    TORCH_CHECK(false, "had_paley2 is not built yet");
}
