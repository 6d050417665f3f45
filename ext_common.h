// What every exported function shares: argument checks with their fixed messages, absent (meta)
// tensors, the device guard, the hipBLAS handle, and the registry of live object handles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/DeviceGuard.h>
#include <c10/util/Exception.h>

#include "hip/platform.h"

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
// A ROCm build of PyTorch presents its GPUs as CUDA devices and registers its HIP device guard for
// that device type, so c10's optional device guard switches the HIP device (and restores it) through
// that registration. No PyTorch-HIP header is needed, whatever the PyTorch release.
using ExtDeviceGuard = c10::OptionalDeviceGuard;
// One hipBLAS handle per device, made on first use on that device (the guard has made it current)
// and kept for the life of the process. It is bound to the null stream, where every kernel of this
// module is launched, so hipBLAS calls and kernels run in one order whatever stream PyTorch has
// made current.
inline hipblasHandle_t ext_blas_handle() {
    int device = -1;
    TORCH_CHECK(hipGetDevice(&device) == hipSuccess && device >= 0, "no current HIP device");
    static std::mutex mutex;
    static auto* handles = new std::unordered_map<int, hipblasHandle_t>();
    std::lock_guard<std::mutex> lock(mutex);
    hipblasHandle_t& handle = (*handles)[device];
    if (!handle) {
        hipblasHandle_t made = nullptr;
        TORCH_CHECK(hipblasCreate(&made) == HIPBLAS_STATUS_SUCCESS && made, "hipblasCreate failed on device ", device);
        if (hipblasSetStream(made, nullptr) != HIPBLAS_STATUS_SUCCESS) {
            hipblasDestroy(made);
            TORCH_CHECK(false, "hipblasSetStream failed on device ", device);
        }
        handle = made;
    }
    return handle;
}
inline bool ext_on_device(const at::Tensor& t) { return t.device().is_cuda(); }
inline void ext_order_host_op() {}
#endif

// ---- interrupts ---------------------------------------------------------------------------------
// Called by long native loops between steps: raises Python's pending exception (KeyboardInterrupt
// after Ctrl-C) by way of the binding layer when a signal is pending. Every export runs with the
// interpreter lock held, so Python's signal handlers may run here. Defined in ext_bindings_hip.cpp.
void ext_check_interrupt();
// The same for loops that enqueue device work step by step: in the cpu build the queue is drained
// first, so that such a loop does not run ahead of its work (the wait, not the loop, would be long).
inline void ext_check_interrupt_queued() {
    ext_order_host_op();
    ext_check_interrupt();
}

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

// ---- whole tensors: one description per tensor argument -----------------------------------------
// How native code uses a tensor argument, checked as a whole by check_tensor: where it lives, its
// full shape (every dimension, so that a trailing size 0 cannot pass as a tensor with data), the
// alignment its data must have for the kernels' paired and vector accesses, and whether its element
// count must fit the 32-bit int that launchers and hipBLAS index with. The element-type and shape
// relation checks with their fixed messages come first, in each function's own order.
constexpr int64_t kAnySize = -1;

// Tensors that native code walks through a raw pointer without strides.
inline void check_contiguous(const at::Tensor& t, const char* name) {
    TORCH_CHECK(t.is_contiguous(), name, " must be contiguous");
}

struct TensorArg {
    const char* name;
    bool host = false;          // read through a raw pointer by host code (a CPU tensor)
    bool optional = false;      // an absent (meta) tensor passes
    bool int_count = true;      // numel() <= INT32_MAX (device tensors)
    int64_t align = 0;          // bytes; the element size at least
    bool has_shape = false;     // sizes hold the full shape
    std::vector<int64_t> sizes; // per dimension, kAnySize: free

    explicit TensorArg(const char* n) : name(n) {}
    TensorArg& on_host() { host = true; int_count = false; return *this; }
    TensorArg& opt() { optional = true; return *this; }
    TensorArg& aligned(int64_t bytes) { align = bytes; return *this; }
    // The full shape: as many dimensions as sizes given, kAnySize for a free size.
    TensorArg& shape(std::initializer_list<int64_t> s) {
        has_shape = true;
        sizes.assign(s);
        return *this;
    }
};

inline std::string shape_text(const TensorArg& a) {
    std::string s = "(";
    for (size_t d = 0; d < a.sizes.size(); ++d) {
        if (d) s += ", ";
        s += a.sizes[d] == kAnySize ? std::string("*") : std::to_string(a.sizes[d]);
    }
    return s + (a.sizes.size() == 1 ? ",)" : ")");
}

// The data of a non-empty tensor starts at a multiple of `bytes` (and of its element size).
inline void check_aligned(const at::Tensor& t, const char* name, int64_t bytes = 0) {
    if (t.numel() == 0) return;
    const int64_t align = std::max<int64_t>(bytes, (int64_t)t.element_size());
    TORCH_CHECK(reinterpret_cast<uintptr_t>(t.data_ptr()) % (uintptr_t)align == 0, name, " must be aligned to ", align,
                " bytes, its data starts at an address that is not");
}

inline void check_tensor(const at::Tensor& t, const TensorArg& a) {
    if (a.optional && is_absent(t)) return;
    if (a.host) {
        TORCH_CHECK(t.device().is_cpu() && t.is_contiguous(), a.name, " must be a contiguous CPU tensor");
    } else {
        TORCH_CHECK(ext_on_device(t), a.name, " must be a tensor on the GPU device");
    }
    // A stride-0 (expanded) dimension is not contiguous either: its elements would share memory.
    check_contiguous(t, a.name);
    if (a.has_shape) {
        bool ok = t.dim() == (int64_t)a.sizes.size();
        for (size_t d = 0; ok && d < a.sizes.size(); ++d) ok = a.sizes[d] == kAnySize || t.size(d) == a.sizes[d];
        TORCH_CHECK(ok, a.name, " must have shape ", shape_text(a), ", it has shape ", t.sizes());
    }
    if (a.int_count) {
        TORCH_CHECK(t.numel() <= INT32_MAX, a.name, " has ", t.numel(),
                    " elements, more than the 32-bit sizes of the kernels reach (", INT32_MAX, ")");
        // An empty tensor may still have a size that an int cannot hold.
        for (int64_t d = 0; d < t.dim(); ++d)
            TORCH_CHECK(t.size(d) <= INT32_MAX, a.name, " has size ", t.size(d), " in dimension ", d,
                        ", more than the 32-bit sizes of the kernels reach (", INT32_MAX, ")");
    }
    check_aligned(t, a.name, a.align);
}

// A tensor that kernels read or write: contiguous, on the device (in the cpu build, a CPU tensor),
// aligned to its element size, with an element count that fits an int.
inline void check_device_tensor(const at::Tensor& t, const char* name) { check_tensor(t, TensorArg(name)); }
inline void check_device_tensor_opt(const at::Tensor& t, const char* name) {
    check_tensor(t, TensorArg(name).opt());
}
// A tensor that host code reads or writes through a raw pointer.
inline void check_cpu_tensor(const at::Tensor& t, const char* name) { check_tensor(t, TensorArg(name).on_host()); }

// ---- object handles ---------------------------------------------------------------------------
// Handles are the objects' addresses. The registry remembers which addresses are live objects of
// which class, so that a stale, foreign or double-freed handle is refused with a clear error
// instead of being dereferenced. Each entry also holds what the object needs to stay sound:
// - a serial number, unique over the process, so that an object made later at a freed object's
//   address is told apart from it;
// - a reference to every tensor the object keeps a pointer to, so that the memory cannot be freed
//   while the object lives even when Python drops its own references (released with the object);
// - for a layer block, the (address, serial) of every matrix it points to (checked before each
//   use, see ext_blocks.h) and the adapter tensors installed in it.
namespace ext_handles {
struct Use {
    uintptr_t address;
    uint64_t serial;
};
struct Entry {
    const std::type_info* type;
    uint64_t serial;
    std::vector<at::Tensor> kept;
    std::vector<Use> uses;
    std::vector<at::Tensor> adapters;
};
inline std::unordered_map<uintptr_t, Entry>& live() {
    static auto* registry = new std::unordered_map<uintptr_t, Entry>();
    return *registry;
}
inline uint64_t next_serial() {
    static uint64_t serial = 0;
    return ++serial;
}
// The tensors among `tensors` that hold memory (absent and undefined ones are left out).
inline std::vector<at::Tensor> present(std::initializer_list<at::Tensor> tensors) {
    std::vector<at::Tensor> kept;
    for (const at::Tensor& t : tensors)
        if (t.defined() && !is_absent(t)) kept.push_back(t);
    return kept;
}
}  // namespace ext_handles

// Registers a new object with the tensors it points to and, for a block, the handles of the
// matrices it points to (0 entries, such as an absent gate, are skipped).
template <class T>
inline uintptr_t handle_register(T* object, std::vector<at::Tensor> kept = {},
                                 const std::vector<uintptr_t>& uses = {}) {
    auto& live = ext_handles::live();
    ext_handles::Entry entry{&typeid(T), ext_handles::next_serial(), std::move(kept), {}, {}};
    for (uintptr_t u : uses)
        if (u) entry.uses.push_back({u, live.at(u).serial});
    const uintptr_t h = reinterpret_cast<uintptr_t>(object);
    live[h] = std::move(entry);
    return h;
}

// The registry entry of a live object of class T; `cls` names the class in the message.
template <class T> inline ext_handles::Entry& handle_entry(uintptr_t handle, const char* cls) {
    auto& live = ext_handles::live();
    auto it = live.find(handle);
    TORCH_CHECK(handle != 0 && it != live.end() && *it->second.type == typeid(T), "invalid ", cls, " handle: ",
                handle, " is not a live ", cls, " object");
    return it->second;
}

// The live object of class T behind a handle.
template <class T> inline T* handle_get(uintptr_t handle, const char* cls) {
    handle_entry<T>(handle, cls);
    return reinterpret_cast<T*>(handle);
}

// Deletes the object behind a handle, then releases its registry entry (and with it the tensors it
// held, which the destructor may still reach). 0 does nothing.
template <class T> inline void handle_free(uintptr_t handle, const char* cls) {
    if (handle == 0) return;
    T* object = handle_get<T>(handle, cls);
    auto entry = ext_handles::live().extract(handle);
    delete object;
}
