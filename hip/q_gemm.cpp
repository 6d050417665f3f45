#include "hip/q_gemm.h"

#include <algorithm>

#include "hip/h_add.h"
#include "hip/kernel_select.h"
#include "hip/q_gemm_kernel.h"
#include "hip/q_matrix.h"

#define DIVIDE(x, size) (((x) + (size) - 1) / (size))

#define GPTQ_BLOCK_KN_SIZE 128
#define GPTQ_BLOCK_M_SIZE_MAX 4
#define GPTQ_COLUMNS_PER_GROUP (4 * GPTQ_BLOCK_KN_SIZE)

#define FUSED_MAX_ROWS 32
#define DQ_ROW_GRANULE 128

// ---- autotuning ------------------------------------------------------------------------------

std::map<uint64_t, AT_Result> at_results;

uint64_t at_key(int device, int m, int k, int n) {
    // Sign-extended and combined without masks, as the table has always been keyed.
    return ((uint64_t)(int64_t)device << 48) | ((uint64_t)(int64_t)m << 32) | ((uint64_t)(int64_t)n << 16) |
           (uint64_t)(int64_t)k;
}

AT_Result* at_get(int device, int m, int k, int n) { return &at_results[at_key(device, m, k, n)]; }

AT_Result* at_get_top(int device, int k, int n) {
    for (int m = 4; m >= 1; --m) {
        auto it = at_results.find(at_key(device, m, k, n));
        if (it != at_results.end()) return &it->second;
    }
    return nullptr;
}

float iqm(std::vector<float>& values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const size_t lo = n / 4, hi = 3 * n / 4;
    float sum = 0.0f;
    for (size_t i = lo; i < hi; ++i) sum += values[i];
    return sum / (float)(hi - lo);
}

void at_select(AT_Result* result) {
    const float t32 = iqm(result->timings_32);
    const float t64 = iqm(result->timings_64);
    result->blocksize = t32 < t64 ? 32 : 64;  // a tie or a NaN keeps 64
    result->timings_32.clear();
    result->timings_64.clear();
}

int at_get_fallback_blocksize(int device, int m, int k, int n) { return std::max(k, n) < 12000 ? 32 : 64; }

int at_blocksize(int device, int size_m, int size_k, int size_n, AT_Result** timed) {
    *timed = nullptr;
    if (size_m <= 4) {
        AT_Result* entry = at_get(device, size_m, size_k, size_n);
        if (entry->blocksize) return entry->blocksize;
        if (entry->timings_32.size() + entry->timings_64.size() == 2 * AT_TIMINGS_PER_SIZE) {
            at_select(entry);
            return entry->blocksize;
        }
        *timed = entry;
        return entry->timings_32.size() >= entry->timings_64.size() ? 64 : 32;
    }
    // Larger batches only read decisions; an undecided entry for more rows hides one for fewer.
    AT_Result* top = at_get_top(device, size_k, size_n);
    if (top && top->blocksize) return top->blocksize;
    return at_get_fallback_blocksize(device, size_m, size_k, size_n);
}

void at_timed_launch(AT_Result* result, int blocksize, const std::function<void()>& launch) {
    // Statuses of the event calls are not checked: a failed timing only records a poor value.
    hipEvent_t start, stop;
    (void)hipEventCreate(&start);
    (void)hipEventCreate(&stop);
    (void)hipEventRecord(start, 0);
    launch();
    (void)hipEventRecord(stop, 0);
    (void)hipEventSynchronize(stop);
    float ms = 0.0f;
    (void)hipEventElapsedTime(&ms, start, stop);
    (void)hipEventDestroy(start);
    (void)hipEventDestroy(stop);
    if (blocksize == 64) result->timings_64.push_back(ms);
    if (blocksize == 32) result->timings_32.push_back(ms);
}

// ---- fused path ------------------------------------------------------------------------------

// The inner dimension is split over the grid's z slices, which add their partial sums into c in no
// fixed order. A clearing product with more than one slice therefore empties c in a launch of its
// own first (rows that routing weights leave out as the kernels leave them); a single slice stores
// its results itself.
static void clear_before(half* c, int size_m, int size_n, const dim3& grid, bool clear, const half* r_weights,
                         int r_weights_stride, bool weighted_output) {
    if (clear && grid.z > 1) gemm_q_clear_cuda(c, size_m, size_n, r_weights, r_weights_stride, weighted_output);
}

void gemm_half_q_half_cuda_part(const half* a, QMatrix* b, half* c, int size_m, int size_n, int size_k,
                                int m_count, bool clear, const half* r_weights, const int r_weights_stride,
                                bool weighted_output) {
    if (b->is_gptq) {
        fp_gemm_half_q_half_gptq_kernel kernel =
            pick_gemm_half_q_half_gptq_kernel(GPTQ_BLOCK_M_SIZE_MAX, r_weights != nullptr, weighted_output);
        if (!kernel) return;

        dim3 block_dim(GPTQ_BLOCK_KN_SIZE, 1, 1);
        dim3 grid_dim(DIVIDE(size_n, GPTQ_COLUMNS_PER_GROUP), DIVIDE(size_m, GPTQ_BLOCK_M_SIZE_MAX),
                      DIVIDE(size_k, GPTQ_BLOCK_KN_SIZE));
        clear_before(c, size_m, size_n, grid_dim, clear, r_weights, r_weights_stride, weighted_output);
        hipLaunchKernelGGL(kernel, grid_dim, block_dim, 0, 0, a, b->cuda_q_weight, b->cuda_gptq_qzeros,
                           b->cuda_gptq_scales, c, size_m, size_n, size_k, b->groups, b->gptq_groupsize,
                           b->cuda_q_perm, b->rows_4, clear, r_weights, r_weights_stride);
        return;
    }

    AT_Result* timed = nullptr;
    const int blocksize = at_blocksize(b->device, size_m, size_k, size_n, &timed);

    fp_gemm_half_q_half_kernel kernel =
        pick_gemm_half_q_half_kernel(m_count, b->kernel_p, r_weights != nullptr, weighted_output, blocksize);
    if (!kernel) return;

    dim3 block_dim(blocksize, 1, 1);
    dim3 grid_dim(DIVIDE(size_n, 4 * blocksize), DIVIDE(size_m, m_count), DIVIDE(size_k, blocksize));
    clear_before(c, size_m, size_n, grid_dim, clear, r_weights, r_weights_stride, weighted_output);

    auto launch = [&]() {
        hipLaunchKernelGGL(kernel, grid_dim, block_dim, 0, 0, a, b->cuda_q_weight, b->cuda_q_scale,
                           b->cuda_q_scale_max, c, size_m, size_n, size_k, b->groups, b->cuda_q_group_map,
                           b->cuda_q_perm, b->rows_8, b->rows_6, b->rows_5, b->rows_4, b->rows_3, b->rows_2, clear,
                           r_weights, r_weights_stride);
    };
    if (timed)
        at_timed_launch(timed, blocksize, launch);
    else
        launch();
}

// ---- dispatch --------------------------------------------------------------------------------

void gemm_half_q_half_cuda(void* cublas_handle, const half* a, QMatrix* b, half* c, int size_m, int size_n,
                           int size_k, bool clear, half* temp_dq, bool force_cuda, const half* r_weights,
                           const int r_weights_stride, bool weighted_output) {
    if (size_m <= 0 || size_n <= 0) return;

    const int max_chunk_rows = b->max_dq_rows / DQ_ROW_GRANULE * DQ_ROW_GRANULE;
    half* scratch = temp_dq ? temp_dq : b->temp_dq;

    // Without any scratch buffer the matrix cannot be reconstructed: the fused kernel serves the call.
    bool fused = size_m <= FUSED_MAX_ROWS || force_cuda || max_chunk_rows < size_k || !scratch;

    if (size_k <= 0) {
        // An empty inner dimension: a * W is zero.
        if (clear) (void)hipMemsetAsync(c, 0, (size_t)size_m * size_n * sizeof(half), 0);
    } else if (fused) {
        gemm_half_q_half_cuda_part(a, b, c, size_m, size_n, size_k, std::min(size_m, 4), clear, r_weights,
                                   r_weights_stride, weighted_output);
    } else {
        const int chunk = (b->max_dq_rows >= -127 && b->max_dq_rows <= 127) ? size_k : max_chunk_rows;
        const half one = __float2half_rn(1.0f), zero = __float2half_rn(0.0f);
        for (int g = 0; g < size_k; g += chunk) {
            const int l = std::min(g + chunk, size_k);
            b->reconstruct(scratch, g, l);
            const half beta = (g == 0 && clear) ? zero : one;
            // Row-major c = a[:, g:l] * scratch + beta c is column-major c^T = scratch^T a[:, g:l]^T + beta c^T.
            (void)hipblasHgemm((hipblasHandle_t)cublas_handle, HIPBLAS_OP_N, HIPBLAS_OP_N, size_n, size_m, l - g,
                         reinterpret_cast<const hipblasHalf*>(&one), reinterpret_cast<const hipblasHalf*>(scratch),
                         size_n, reinterpret_cast<const hipblasHalf*>(a + g), size_k,
                         reinterpret_cast<const hipblasHalf*>(&beta), reinterpret_cast<hipblasHalf*>(c), size_n);
        }
    }

    if (b->cuda_bias) cuda_vector_add_(c, b->cuda_bias, size_m, size_n);
}
