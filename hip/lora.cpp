/*
 * Adds low-rank adapters to a projection's output in two products per adapter, going through a
 * narrow scratch matrix, and reports the scratch width that a list of ids needs.
 */
#include "hip/lora.h"

#include "hip/h_gemm.h"

void apply_loras_cuda(hipblasHandle_t cublas_handle, const LoraTable& adapters, const std::vector<uintptr_t>& loras,
                      int height, int width, const half* input, half* output, half* loras_temp, int rows) {
    if (rows <= 0 || adapters.empty()) return;
    for (uintptr_t id : loras) {
        auto it = adapters.find((uint64_t)id);
        if (it == adapters.end()) continue;
        const LoraAdapter& lora = it->second;
        if (lora.rank <= 0) continue;
        h_gemm_cuda(cublas_handle, rows, lora.rank, height, input, lora.a, loras_temp, 1.0f, 0.0f);
        // Adds to the output, while the product above overwrites loras_temp; that is why one
        // scratch buffer serves every adapter in turn.
        h_gemm_cuda(cublas_handle, rows, width, lora.rank, loras_temp, lora.b, output, 1.0f, 1.0f);
    }
}

int lora_max_applied_rank(const LoraTable& adapters, const std::vector<uintptr_t>& loras) {
    int max_rank = 0;
    for (uintptr_t id : loras) {
        auto it = adapters.find((uint64_t)id);
        if (it != adapters.end() && it->second.rank > max_rank) max_rank = it->second.rank;
    }
    return max_rank;
}
