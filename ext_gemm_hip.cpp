// Quantized and half-precision GEMM.
#include "ext_api.h"
#include "ext_common.h"
#include "hip/h_gemm.h"
#include "hip/q_gemm.h"
#include "hip/q_matrix.h"

void gemm_half_q_half(at::Tensor a, uintptr_t b, at::Tensor c, bool force_cuda) {
    check_dtype(a, "a", at::kHalf);
    check_dtype(c, "c", at::kHalf);
    check_shapes(a, 0, c, 0, "a", "c");
    QMatrix* qm = handle_get<QMatrix>(b, "QMatrix");
    TORCH_CHECK(a.dim() > 1 && qm->height == a.size(1), "a and b have incompatible shapes");
    TORCH_CHECK(c.dim() > 1 && qm->width == c.size(1), "b and c have incompatible shapes");
    // The kernels walk a and c as dense row-major matrices.
    TORCH_CHECK(a.dim() == 2 && c.dim() == 2, "a and c must be 2-dimensional");
    check_device_tensor(a, "a");
    // The fused kernels add pairs of halves into c as 32-bit words; the bias add works on 16-byte
    // units of 8 halves.
    check_tensor(c, TensorArg("c").aligned(qm->cuda_bias ? 16 : 4));

    const ExtDeviceGuard device_guard(at::device_of(a));
    hipblasHandle_t handle = ext_blas_handle();
    gemm_half_q_half_cuda(handle, reinterpret_cast<const half*>(a.data_ptr()), qm,
                          reinterpret_cast<half*>(c.data_ptr()), (int)c.size(0), (int)c.size(1), (int)a.size(1),
                          true, nullptr, force_cuda, nullptr, 0, false);
}

void gemm_half_half_half(at::Tensor a, at::Tensor b, at::Tensor c, float alpha, float beta, bool force_cublas) {
    const ExtDeviceGuard device_guard(at::device_of(a));
    check_dtype(a, "a", at::kHalf);
    check_dtype(c, "c", at::kHalf);
    TORCH_CHECK(a.dim() == 2 && b.dim() == 2 && c.dim() == 2, "a, b and c must be 2-dimensional");
    check_shapes(a, 0, c, 0, "a", "c");
    check_shapes(a, 1, b, 0, "a", "b");
    check_shapes(b, 1, c, 1, "b", "c");
    // b is read as halves through a raw pointer: any other element type would be read out of bounds.
    check_dtype(b, "b", at::kHalf);
    check_device_tensor(a, "a");
    check_device_tensor(b, "b");
    check_device_tensor(c, "c");

    hipblasHandle_t handle = ext_blas_handle();
    int size_m = (int)c.size(0), size_n = (int)c.size(1), size_k = (int)a.size(1);
    const half* pa = reinterpret_cast<const half*>(a.data_ptr());
    const half* pb = reinterpret_cast<const half*>(b.data_ptr());
    half* pc = reinterpret_cast<half*>(c.data_ptr());
    if (force_cublas)
        h_gemm_cublas(handle, size_m, size_n, size_k, pa, pb, pc, alpha, beta);
    else
        h_gemm_cuda(handle, size_m, size_n, size_k, pa, pb, pc, alpha, beta);
}
