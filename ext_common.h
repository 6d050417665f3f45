// What every exported function shares: argument checks with their fixed messages, absent (meta)
// tensors, the device guard, the hipBLAS handle, and the registry of live object handles.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include <ATen/core/Tensor.h>
#include <ATen/DeviceGuard.h>
#include <c10/util/Exception.h>

#include "hip/platform.h"

#if !defined(KORVANE_CPU_DEVICE)
#include <ATen/cuda/CUDAContext.h>
#include <ATen/hip/impl/HIPGuardImplMasqueradingAsCUDA.h>
#endif

// ---- device guard and hipBLAS handle ----------------------------------------------------------
#if defined(KORVANE_CPU_DEVICE)
// One CPU device: nothing to switch. CPU tensors stand in for device tensors.
struct ExtDeviceGuard {
    explicit ExtDeviceGuard(c10::optional<at::Device>) {}
};
inline hipblasHandle_t ext_blas_handle() {
    static hipblasHandle_t handle = [] { hipblasHandle_t h = nullptr; hipblasCreate(&h); return h; }();
    return handle;
}
inline bool ext_on_device(const at::Tensor& t) { return t.device().is_cpu(); }
// Before a host-library tensor operation (ATen) reads or writes what queued kernels touch: on the GPU
// both run in stream order; here PyTorch works on the calling thread, so the device's queue drains.
inline void ext_order_host_op() { hipDeviceSynchronize(); }
#else
using ExtDeviceGuard = c10::hip::OptionalHIPGuardMasqueradingAsCUDA;
// ROCm PyTorch hands out its BLAS handle under the CUDA name; on AMD a hipBLAS handle is that same
// library handle, so it is passed through as an opaque pointer.
inline hipblasHandle_t ext_blas_handle() {
    return reinterpret_cast<hipblasHandle_t>(at::cuda::getCurrentCUDABlasHandle());
}
inline bool ext_on_device(const at::Tensor& t) { return t.device().is_cuda(); }
inline void ext_order_host_op() {}
#endif

// ---- absent tensors ---------------------------------------------------------------------------
inline bool is_absent(const at::Tensor& t) { return t.device().is_meta(); }

// The data pointer of a tensor, or null when it is absent.
template <class T> inline T* ptr_or_null(const at::Tensor& t) {
    return is_absent(t) ? nullptr : reinterpret_cast<T*>(t.data_ptr());
}

// ---- element-type and shape checks (the two message forms) -------------------------------------
inline const char* scalar_type_name(at::ScalarType t) {
    switch (t) {
        case at::kHalf: return "kHalf";
        case at::kFloat: return "kFloat";
        case at::kInt: return "kInt";
        case at::kShort: return "kShort";
        case at::kLong: return "kLong";
        case at::kBool: return "kBool";
        case at::kByte: return "kByte";
        default: return "unsupported";
    }
}

// "<name> is incorrect datatype, must be <type>". `type_name` overrides the enumerator name where a
// function's message spells it another way (unsigned bytes are "kByte" in some, "kUInt8" in others).
inline void check_dtype(const at::Tensor& t, const char* name, at::ScalarType type, const char* type_name = nullptr) {
    TORCH_CHECK(t.scalar_type() == type, name, " is incorrect datatype, must be ",
                type_name ? type_name : scalar_type_name(type));
}
inline void check_dtype_opt(const at::Tensor& t, const char* name, at::ScalarType type,
                            const char* type_name = nullptr) {
    if (!is_absent(t)) check_dtype(t, name, type, type_name);
}

// "<x> and <y> have incompatible shapes" unless x.size(dx) == y.size(dy) * scale.
inline void check_shapes(const at::Tensor& x, int dx, const at::Tensor& y, int dy, const char* x_name,
                         const char* y_name, int64_t scale = 1) {
    TORCH_CHECK(x.dim() > dx && y.dim() > dy && x.size(dx) == y.size(dy) * scale, x_name, " and ", y_name,
                " have incompatible shapes");
}
// Optional form: skipped when `optional` (one of the two tensors) is absent.
inline void check_shapes_opt(const at::Tensor& x, int dx, const at::Tensor& y, int dy, const char* x_name,
                             const char* y_name, const at::Tensor& optional, int64_t scale = 1) {
    if (!is_absent(optional)) check_shapes(x, dx, y, dy, x_name, y_name, scale);
}

// Tensors that native code walks through a raw pointer without strides.
inline void check_contiguous(const at::Tensor& t, const char* name) {
    TORCH_CHECK(t.is_contiguous(), name, " must be contiguous");
}
// A tensor that kernels read or write: contiguous and on the device (in the cpu build, a CPU tensor).
inline void check_device_tensor(const at::Tensor& t, const char* name) {
    TORCH_CHECK(ext_on_device(t), name, " must be a tensor on the GPU device");
    check_contiguous(t, name);
}
inline void check_device_tensor_opt(const at::Tensor& t, const char* name) {
    if (!is_absent(t)) check_device_tensor(t, name);
}
// A tensor that host code reads or writes through a raw pointer.
inline void check_cpu_tensor(const at::Tensor& t, const char* name) {
    TORCH_CHECK(t.device().is_cpu() && t.is_contiguous(), name, " must be a contiguous CPU tensor");
}

// ---- object handles ---------------------------------------------------------------------------
// Handles are the objects' addresses. The registry remembers which addresses are live objects of
// which class, so that a stale, foreign or double-freed handle is refused with a clear error
// instead of being dereferenced.
namespace ext_handles {
inline std::unordered_map<uintptr_t, const std::type_info*>& live() {
    static auto* registry = new std::unordered_map<uintptr_t, const std::type_info*>();
    return *registry;
}
}  // namespace ext_handles

template <class T> inline uintptr_t handle_register(T* object) {
    uintptr_t h = reinterpret_cast<uintptr_t>(object);
    ext_handles::live()[h] = &typeid(T);
    return h;
}

// The live object of class T behind a handle; `cls` names the class in the message.
template <class T> inline T* handle_get(uintptr_t handle, const char* cls) {
    auto& live = ext_handles::live();
    auto it = live.find(handle);
    TORCH_CHECK(handle != 0 && it != live.end() && *it->second == typeid(T), "invalid ", cls, " handle: ", handle,
                " is not a live ", cls, " object");
    return reinterpret_cast<T*>(handle);
}

// Unregisters and returns the object for its release function to delete; 0 gives null.
template <class T> inline T* handle_release(uintptr_t handle, const char* cls) {
    if (handle == 0) return nullptr;
    T* object = handle_get<T>(handle, cls);
    ext_handles::live().erase(handle);
    return object;
}
