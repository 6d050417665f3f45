// hipBLAS stand-in for the CPU device: hipblasHgemm enqueued on the handle's stream, computed in
// float by OpenBLAS and rounded once to half.
#pragma once

#include <cstdint>

#include "cpu_device/hip_runtime.h"

typedef uint16_t hipblasHalf;
namespace cpu_device { struct BlasHandle; }
typedef cpu_device::BlasHandle* hipblasHandle_t;

enum hipblasStatus_t {
    HIPBLAS_STATUS_SUCCESS = 0,
    HIPBLAS_STATUS_NOT_INITIALIZED = 1,
    HIPBLAS_STATUS_ALLOC_FAILED = 2,
    HIPBLAS_STATUS_INVALID_VALUE = 3,
    HIPBLAS_STATUS_EXECUTION_FAILED = 6,
};
enum hipblasOperation_t { HIPBLAS_OP_N = 111, HIPBLAS_OP_T = 112, HIPBLAS_OP_C = 113 };

hipblasStatus_t hipblasCreate(hipblasHandle_t* handle);
hipblasStatus_t hipblasDestroy(hipblasHandle_t handle);
hipblasStatus_t hipblasSetStream(hipblasHandle_t handle, hipStream_t stream);
hipblasStatus_t hipblasGetStream(hipblasHandle_t handle, hipStream_t* stream);

// Column-major C (m x n) = alpha * op(A) * op(B) + beta * C.
hipblasStatus_t hipblasHgemm(hipblasHandle_t handle, hipblasOperation_t transa, hipblasOperation_t transb, int m,
                             int n, int k, const hipblasHalf* alpha, const hipblasHalf* A, int lda,
                             const hipblasHalf* B, int ldb, const hipblasHalf* beta, hipblasHalf* C, int ldc);
