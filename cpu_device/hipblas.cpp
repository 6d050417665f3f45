// hipblasHgemm on OpenBLAS: operands widened to float, one sgemm, the result rounded once to half.
#include "cpu_device/hipblas.h"

#include <cblas.h>

#include <vector>

namespace cpu_device {
// Runs half-precision matrix products as host jobs in stream order: the handle holds just the
// target stream, and hipblasHgemm checks its arguments, then queues a job that widens the operands
// to packed float copies, multiplies them and rounds back into C. The stream is read when a
// product is queued, so changing it affects later calls only.
struct BlasHandle {
    hipStream_t stream = nullptr;
};
}  // namespace cpu_device

hipblasStatus_t hipblasCreate(hipblasHandle_t* handle) {
    if (!handle) return HIPBLAS_STATUS_INVALID_VALUE;
    *handle = new cpu_device::BlasHandle();
    return HIPBLAS_STATUS_SUCCESS;
}
hipblasStatus_t hipblasDestroy(hipblasHandle_t handle) {
    if (!handle) return HIPBLAS_STATUS_NOT_INITIALIZED;
    // Drains only the stream set at this moment, not one the handle used earlier.
    hipStreamSynchronize(handle->stream);
    delete handle;
    return HIPBLAS_STATUS_SUCCESS;
}
hipblasStatus_t hipblasSetStream(hipblasHandle_t handle, hipStream_t stream) {
    if (!handle) return HIPBLAS_STATUS_NOT_INITIALIZED;
    handle->stream = stream;
    return HIPBLAS_STATUS_SUCCESS;
}
hipblasStatus_t hipblasGetStream(hipblasHandle_t handle, hipStream_t* stream) {
    if (!handle) return HIPBLAS_STATUS_NOT_INITIALIZED;
    if (!stream) return HIPBLAS_STATUS_INVALID_VALUE;
    *stream = handle->stream;
    return HIPBLAS_STATUS_SUCCESS;
}

namespace {
// Drops the padding between columns: with rows = 3 and ld = 5, element r = 1, c = 2 moves from
// src[11] to dst[7].
void widen(const hipblasHalf* src, int rows, int cols, int ld, std::vector<float>& dst) {
    // column-major rows x cols with leading dimension ld -> packed column-major
    dst.resize((size_t)rows * cols);
    for (int c = 0; c < cols; ++c)
        for (int r = 0; r < rows; ++r) dst[(size_t)c * rows + r] = cpu_device::h2f(src[(size_t)c * ld + r]);
}
}  // namespace

hipblasStatus_t hipblasHgemm(hipblasHandle_t handle, hipblasOperation_t transa, hipblasOperation_t transb, int m,
                             int n, int k, const hipblasHalf* alpha, const hipblasHalf* A, int lda,
                             const hipblasHalf* B, int ldb, const hipblasHalf* beta, hipblasHalf* C, int ldc) {
    if (!handle) return HIPBLAS_STATUS_NOT_INITIALIZED;
    if (m < 0 || n < 0 || k < 0 || !alpha || !beta) return HIPBLAS_STATUS_INVALID_VALUE;
    if (transa == HIPBLAS_OP_C || transb == HIPBLAS_OP_C) return HIPBLAS_STATUS_INVALID_VALUE;
    bool ta = transa == HIPBLAS_OP_T, tb = transb == HIPBLAS_OP_T;
    // Leading dimensions are checked against the rows as stored, so a transposed A with m = 2, k =
    // 3 needs lda >= 3.
    if (lda < (ta ? k : m) || ldb < (tb ? n : k) || ldc < m || lda < 1 || ldb < 1 || ldc < 1)
        return HIPBLAS_STATUS_INVALID_VALUE;
    if (m == 0 || n == 0) return HIPBLAS_STATUS_SUCCESS;
    // The job captures these values but only the pointers A, B and C, so the matrices must stay
    // valid until it has run.
    float fa = cpu_device::h2f(*alpha), fb = cpu_device::h2f(*beta);  // scalars read at enqueue (host pointers)
    auto job = [=] {
        std::vector<float> a, b, c;
        widen(A, ta ? k : m, ta ? m : k, lda, a);
        widen(B, tb ? n : k, tb ? k : n, ldb, b);
        widen(C, m, n, ldc, c);
        // With k = 0 the product is empty and C is only scaled; a zero beta stores 0 outright, so
        // old NaNs or infinities do not survive.
        if (k > 0)
            cblas_sgemm(CblasColMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, m, n, k, fa,
                        a.data(), ta ? k : m, b.data(), tb ? n : k, fb, c.data(), m);
        else
            for (float& v : c) v = fb == 0.0f ? 0.0f : v * fb;
        // Writes m rows per column, leaving C's padding up to ldc untouched.
        for (int col = 0; col < n; ++col)
            for (int r = 0; r < m; ++r) C[(size_t)col * ldc + r] = cpu_device::f2h_rn(c[(size_t)col * m + r]);
    };
    cpu_device::enqueue_host(handle->stream, job);
    return HIPBLAS_STATUS_SUCCESS;
}
