// Placeholder for the functions of this area that are not built yet: each refuses every call.
#include "ext_api.h"
#include "ext_common.h"

void quantize(at::Tensor input, at::Tensor output, at::Tensor scale, at::Tensor out_q, float qzero, float maxq) {
    TORCH_CHECK(false, "quantize is not built yet");
}

void quantize_err(at::Tensor input, at::Tensor output, at::Tensor scale, float qzero, float maxq, float err_norm,
                  float min_p, float max_p, int p_grid) {
    TORCH_CHECK(false, "quantize_err is not built yet");
}

void quantize_range(at::Tensor quant, at::Tensor scale, at::Tensor out_q, float qzero, float maxq,
                    at::Tensor hessian_inv, at::Tensor weights, at::Tensor error, int a, int b) {
    TORCH_CHECK(false, "quantize_range is not built yet");
}

void quantize_range_inplace(at::Tensor weights, at::Tensor scale, at::Tensor out_q, float qzero, float maxq, int a,
                            int b) {
    TORCH_CHECK(false, "quantize_range_inplace is not built yet");
}

AnnealResult sim_anneal(const AnnealSlots& slots, uint64_t max_cost, float initial_temp, float cooling_factor,
                        float min_temp, int iterations, float norm) {
    TORCH_CHECK(false, "sim_anneal is not built yet");
}
