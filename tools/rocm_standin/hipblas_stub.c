/* Link stand-in for the hipBLAS entry points the rocm build references, compiled as C so that it
 * exports the library's unmangled names (tools/rocm_host_check.py links against it with
 * -Wl,--no-undefined). Nothing here is ever run: every function reports that it is not supported. */
#include <hipblas/hipblas.h>

hipblasStatus_t hipblasCreate(hipblasHandle_t* handle) {
    if (handle) *handle = 0;
    return HIPBLAS_STATUS_NOT_SUPPORTED;
}
hipblasStatus_t hipblasDestroy(hipblasHandle_t handle) {
    (void)handle;
    return HIPBLAS_STATUS_NOT_SUPPORTED;
}
hipblasStatus_t hipblasSetStream(hipblasHandle_t handle, hipStream_t streamId) {
    (void)handle;
    (void)streamId;
    return HIPBLAS_STATUS_NOT_SUPPORTED;
}
hipblasStatus_t hipblasGetStream(hipblasHandle_t handle, hipStream_t* streamId) {
    (void)handle;
    if (streamId) *streamId = 0;
    return HIPBLAS_STATUS_NOT_SUPPORTED;
}
hipblasStatus_t hipblasHgemm(hipblasHandle_t handle, hipblasOperation_t transa, hipblasOperation_t transb, int m,
                             int n, int k, const hipblasHalf* alpha, const hipblasHalf* AP, int lda,
                             const hipblasHalf* BP, int ldb, const hipblasHalf* beta, hipblasHalf* CP, int ldc) {
    (void)handle; (void)transa; (void)transb; (void)m; (void)n; (void)k; (void)alpha; (void)AP; (void)lda;
    (void)BP; (void)ldb; (void)beta; (void)CP; (void)ldc;
    return HIPBLAS_STATUS_NOT_SUPPORTED;
}
