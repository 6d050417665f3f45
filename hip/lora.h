// LoRA adapters: the per-projection adapter table and the launcher that adds the adapters named by
// one forward call into a projection's output: output += (input · A) · B for each listed id.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "hip/platform.h"

// One installed adapter: A is (height of the projection) x rank, B is rank x (width of the
// projection), both dense row-major half matrices owned by the caller.
struct LoraAdapter {
    half* a;
    half* b;
    int rank;
};

// Adapter id -> adapter. Owns its nodes only, never the weights.
using LoraTable = std::unordered_map<uint64_t, LoraAdapter>;

// For each id of `loras` in list order that `adapters` holds: loras_temp = input · A, then
// output += loras_temp · B, both through h_gemm_cuda. Ids the table lacks are skipped; an id listed
// twice is applied twice. `input` is rows x height, `output` rows x width, `loras_temp` holds at
// least rows x rank halves. Enqueues only.
void apply_loras_cuda(hipblasHandle_t cublas_handle, const LoraTable& adapters, const std::vector<uintptr_t>& loras,
                      int height, int width, const half* input, half* output, half* loras_temp, int rows);

// The same with the projection's sizes taken from its quantized matrix (only height and width are
// read). A template so that this header needs only the matrix's declaration.
template <class Matrix>
inline void apply_loras_cuda(hipblasHandle_t cublas_handle, const LoraTable& adapters,
                             const std::vector<uintptr_t>& loras, const Matrix* base, const half* input, half* output,
                             half* loras_temp, int rows) {
    apply_loras_cuda(cublas_handle, adapters, loras, base->height, base->width, input, output, loras_temp, rows);
}

// The largest rank among the adapters of `adapters` that `loras` names (0 when none applies): the
// number of halves per row that `loras_temp` must hold for a call with this list.
int lora_max_applied_rank(const LoraTable& adapters, const std::vector<uintptr_t>& loras);
