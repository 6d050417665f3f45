// The CPU device: the subset of the HIP runtime that this module's kernels and launchers use,
// executed on the host.
//
// A launch runs its work-groups on a pool of worker threads; the work-items of a group run as
// fibers on one worker (never migrating), `__shared__` is per worker thread, barriers and wave-32
// operations switch between the fibers of a group. The null stream is an in-order queue drained by
// its own thread, so launches and asynchronous copies return at once as on the device.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cpu_device/half.h"
#include "cpu_device/vector_types.h"

// ---- qualifiers -------------------------------------------------------------------------------
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
#define __constant__
#define __shared__ static thread_local

// The compiler's scheduling barrier (no instruction is moved across it): it orders nothing that a
// program can observe, so here it does nothing.
inline void __builtin_amdgcn_sched_barrier(int) {}

// ---- errors -----------------------------------------------------------------------------------
enum hipError_t {
    hipSuccess = 0,
    hipErrorInvalidValue = 1,
    hipErrorOutOfMemory = 2,
    hipErrorNotInitialized = 3,
    hipErrorInvalidConfiguration = 9,
    hipErrorInvalidDevicePointer = 17,
    hipErrorHostMemoryAlreadyRegistered = 712,
    hipErrorHostMemoryNotRegistered = 713,
    hipErrorInvalidDevice = 101,
    hipErrorInvalidHandle = 400,
    hipErrorNotReady = 600,
    hipErrorLaunchFailure = 719,
    hipErrorUnknown = 999,
};
#define hipErrorMemoryAllocation hipErrorOutOfMemory

const char* hipGetErrorString(hipError_t e);
const char* hipGetErrorName(hipError_t e);
hipError_t hipGetLastError();
hipError_t hipPeekAtLastError();

// ---- device, memory ---------------------------------------------------------------------------
enum hipMemcpyKind {
    hipMemcpyHostToHost = 0,
    hipMemcpyHostToDevice = 1,
    hipMemcpyDeviceToHost = 2,
    hipMemcpyDeviceToDevice = 3,
    hipMemcpyDefault = 4,
};
#define hipHostMallocDefault 0x0u
#define hipHostMallocPortable 0x1u
#define hipHostRegisterDefault 0x0u

struct hipDeviceProp_t {
    char name[256];
    size_t totalGlobalMem;
    size_t sharedMemPerBlock;
    int warpSize;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int multiProcessorCount;
    char gcnArchName[256];
};

hipError_t hipGetDeviceCount(int* count);
hipError_t hipGetDevice(int* device);
hipError_t hipSetDevice(int device);
hipError_t hipGetDeviceProperties(hipDeviceProp_t* prop, int device);
hipError_t hipDeviceSynchronize();
hipError_t hipDeviceReset();
hipError_t hipMalloc(void** ptr, size_t size);
template <class T> hipError_t hipMalloc(T** ptr, size_t size) { return hipMalloc((void**)ptr, size); }
hipError_t hipFree(void* ptr);
hipError_t hipHostMalloc(void** ptr, size_t size, unsigned flags = 0);
template <class T> hipError_t hipHostMalloc(T** ptr, size_t size, unsigned flags = 0) {
    return hipHostMalloc((void**)ptr, size, flags);
}
hipError_t hipHostFree(void* ptr);
// Page-locks host memory the caller allocated (counted against the pinned limit like hipHostMalloc).
hipError_t hipHostRegister(void* ptr, size_t size, unsigned flags);
hipError_t hipHostUnregister(void* ptr);
hipError_t hipMemGetInfo(size_t* free, size_t* total);

// ---- streams, events --------------------------------------------------------------------------
namespace cpu_device { struct Stream; struct Event; }
typedef cpu_device::Stream* hipStream_t;
typedef cpu_device::Event* hipEvent_t;
typedef void (*hipStreamCallback_t)(hipStream_t stream, hipError_t status, void* user_data);

hipError_t hipStreamCreate(hipStream_t* stream);
hipError_t hipStreamDestroy(hipStream_t stream);
hipError_t hipStreamSynchronize(hipStream_t stream);
hipError_t hipStreamAddCallback(hipStream_t stream, hipStreamCallback_t cb, void* user_data, unsigned flags);
hipError_t hipMemcpy(void* dst, const void* src, size_t n, hipMemcpyKind kind);
hipError_t hipMemcpyAsync(void* dst, const void* src, size_t n, hipMemcpyKind kind, hipStream_t stream = nullptr);
hipError_t hipMemset(void* dst, int value, size_t n);
hipError_t hipMemsetAsync(void* dst, int value, size_t n, hipStream_t stream = nullptr);
hipError_t hipEventCreate(hipEvent_t* event);
hipError_t hipEventDestroy(hipEvent_t event);
hipError_t hipEventRecord(hipEvent_t event, hipStream_t stream = nullptr);
hipError_t hipEventSynchronize(hipEvent_t event);
hipError_t hipEventQuery(hipEvent_t event);
hipError_t hipEventElapsedTime(float* ms, hipEvent_t start, hipEvent_t stop);

// ---- the CPU device's own controls (no HIP counterpart) ---------------------------------------
namespace cpu_device {

// Device and pinned memory limits in bytes (0: unlimited). The variables
// KORVANE_CPU_DEVICE_MEMORY_LIMIT and KORVANE_CPU_PINNED_MEMORY_LIMIT set them too; they are read
// at every allocation so that a test can change them while the process runs.
void set_memory_limit(size_t bytes);
void set_pinned_limit(size_t bytes);
size_t device_bytes_in_use();
size_t pinned_bytes_in_use();
// Bytes of the pinned block holding `ptr` that the kernel backs with 2 MiB pages (blocks of 2 MiB
// or more ask for them; 0: plain pages, or no such block).
size_t pinned_huge_page_bytes(const void* ptr);

// Worker threads that run work-groups (default: the machine's cores; KORVANE_CPU_DEVICE_WORKERS).
void set_workers(int n);
int workers();

// The text of the last fault raised by a kernel (exception, divergence), for diagnostics.
const char* last_fault_text();
// Clears a pending kernel fault and returns whether there was one (with its text in `text`).
bool take_fault(const char** text);

// Thrown inside a kernel body by device-side checks; becomes a launch failure.
struct DeviceFault {
    const char* what;
};

// ---- kernel execution ---------------------------------------------------------------------
struct WorkItem;
struct GroupState;

struct BlockInfo {
    dim3 block_idx, block_dim, grid_dim;
};
extern thread_local BlockInfo tl_block;
extern thread_local WorkItem* tl_item;

struct WorkItem {
    dim3 tid;
    unsigned linear;
    // wave operation in flight
    int wave_kind;
    int wave_width;
    int wave_arg;
    unsigned wave_count;
    uint64_t wave_value;
    uint64_t wave_result;
    int state;
    void* fiber;       // suspended fiber of this item
    void* sched;       // the scheduler's continuation while the item runs
};

enum WaveKind { WAVE_SHFL = 1, WAVE_SHFL_UP, WAVE_SHFL_DOWN, WAVE_SHFL_XOR, WAVE_BALLOT, WAVE_ANY, WAVE_ALL };

void barrier();
uint64_t wave_op(int kind, uint64_t value, int arg, int width);

using KernelBody = std::function<void()>;
// Enqueues a launch on the stream after checking the device's launch limits; a configuration
// outside them sets the calling thread's last error and runs nothing.
void enqueue_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, KernelBody body);
// Enqueues host work that runs on the stream's thread in stream order (library calls such as GEMM).
void enqueue_host(hipStream_t stream, std::function<void()> job);

template <class... P, class... A>
void launch_ggl(void (*kernel)(P...), dim3 grid, dim3 block, size_t shmem, hipStream_t stream, A&&... args) {
    // Arguments are converted to the kernel's parameter types and copied now, as the device does.
    auto packed = std::make_shared<std::tuple<std::decay_t<P>...>>(std::forward<A>(args)...);
    enqueue_launch(grid, block, shmem, stream, [kernel, packed]() { std::apply(kernel, *packed); });
}

template <class T> inline uint64_t to_bits64(T v) {
    static_assert(sizeof(T) <= 8, "wave operations move at most 64 bits");
    uint64_t u = 0; std::memcpy(&u, &v, sizeof(T)); return u;
}
template <class T> inline T from_bits64(uint64_t u) { T v; std::memcpy(&v, &u, sizeof(T)); return v; }

}  // namespace cpu_device

#define hipLaunchKernelGGL(...) ::cpu_device::launch_ggl(__VA_ARGS__)

// Read through out-of-line accessors: a fiber must never keep a thread-local address across a switch.
namespace cpu_device {
const dim3& thread_idx();
const dim3& block_idx();
const dim3& block_dim();
const dim3& grid_dim();
unsigned lane_id();
}  // namespace cpu_device
#define threadIdx (::cpu_device::thread_idx())
#define blockIdx (::cpu_device::block_idx())
#define blockDim (::cpu_device::block_dim())
#define gridDim (::cpu_device::grid_dim())
static constexpr int warpSize = 32;

inline void __syncthreads() { ::cpu_device::barrier(); }
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_block() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline unsigned __lane_id() { return ::cpu_device::lane_id(); }

template <class T> inline T __shfl(T v, int src_lane, int width = warpSize) {
    return cpu_device::from_bits64<T>(cpu_device::wave_op(cpu_device::WAVE_SHFL, cpu_device::to_bits64(v), src_lane, width));
}
template <class T> inline T __shfl_up(T v, unsigned delta, int width = warpSize) {
    return cpu_device::from_bits64<T>(cpu_device::wave_op(cpu_device::WAVE_SHFL_UP, cpu_device::to_bits64(v), (int)delta, width));
}
template <class T> inline T __shfl_down(T v, unsigned delta, int width = warpSize) {
    return cpu_device::from_bits64<T>(cpu_device::wave_op(cpu_device::WAVE_SHFL_DOWN, cpu_device::to_bits64(v), (int)delta, width));
}
template <class T> inline T __shfl_xor(T v, int mask, int width = warpSize) {
    return cpu_device::from_bits64<T>(cpu_device::wave_op(cpu_device::WAVE_SHFL_XOR, cpu_device::to_bits64(v), mask, width));
}
inline unsigned long long __ballot(int pred) { return cpu_device::wave_op(cpu_device::WAVE_BALLOT, pred != 0, 0, warpSize); }
inline int __any(int pred) { return (int)cpu_device::wave_op(cpu_device::WAVE_ANY, pred != 0, 0, warpSize); }
inline int __all(int pred) { return (int)cpu_device::wave_op(cpu_device::WAVE_ALL, pred != 0, 0, warpSize); }
// The value of the wave's first live lane (v_readfirstlane_b32), which the device compiler then
// keeps in a scalar register. Like the other wave operations, every live lane of the wave calls it.
inline int __builtin_amdgcn_readfirstlane(int v) { return __shfl(v, __builtin_ffsll((long long)__ballot(1)) - 1); }

// ---- atomics (real atomics across workers) ----------------------------------------------------
template <class T> inline T __korvane_atomic_add(T* p, T v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline int atomicAdd(int* p, int v) { return __korvane_atomic_add(p, v); }
inline unsigned atomicAdd(unsigned* p, unsigned v) { return __korvane_atomic_add(p, v); }
inline unsigned long long atomicAdd(unsigned long long* p, unsigned long long v) { return __korvane_atomic_add(p, v); }
inline float atomicAdd(float* p, float v) {
    uint32_t* u = reinterpret_cast<uint32_t*>(p);
    uint32_t old = __atomic_load_n(u, __ATOMIC_SEQ_CST);
    while (true) {
        uint32_t next = cpu_device::float_bits(cpu_device::bits_float(old) + v);
        if (__atomic_compare_exchange_n(u, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return cpu_device::bits_float(old);
    }
}
inline int atomicSub(int* p, int v) { return __atomic_fetch_sub(p, v, __ATOMIC_SEQ_CST); }
inline unsigned atomicSub(unsigned* p, unsigned v) { return __atomic_fetch_sub(p, v, __ATOMIC_SEQ_CST); }
template <class T> inline T __korvane_cas(T* p, T compare, T val) {
    __atomic_compare_exchange_n(p, &compare, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return compare;  // the old value, whether or not it was replaced
}
inline int atomicCAS(int* p, int c, int v) { return __korvane_cas(p, c, v); }
inline unsigned atomicCAS(unsigned* p, unsigned c, unsigned v) { return __korvane_cas(p, c, v); }
inline unsigned long long atomicCAS(unsigned long long* p, unsigned long long c, unsigned long long v) {
    return __korvane_cas(p, c, v);
}
inline int atomicExch(int* p, int v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline unsigned atomicExch(unsigned* p, unsigned v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline float atomicExch(float* p, float v) {
    return cpu_device::bits_float(__atomic_exchange_n(reinterpret_cast<uint32_t*>(p), cpu_device::float_bits(v), __ATOMIC_SEQ_CST));
}
template <class T, class Pick> inline T __korvane_atomic_pick(T* p, T v, Pick pick) {
    T old = __atomic_load_n(p, __ATOMIC_SEQ_CST);
    while (!__atomic_compare_exchange_n(p, &old, pick(old, v), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {}
    return old;
}
inline int atomicMax(int* p, int v) { return __korvane_atomic_pick(p, v, [](int a, int b) { return a > b ? a : b; }); }
inline unsigned atomicMax(unsigned* p, unsigned v) {
    return __korvane_atomic_pick(p, v, [](unsigned a, unsigned b) { return a > b ? a : b; });
}
inline int atomicMin(int* p, int v) { return __korvane_atomic_pick(p, v, [](int a, int b) { return a < b ? a : b; }); }
inline unsigned atomicMin(unsigned* p, unsigned v) {
    return __korvane_atomic_pick(p, v, [](unsigned a, unsigned b) { return a < b ? a : b; });
}
inline int atomicOr(int* p, int v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline unsigned atomicOr(unsigned* p, unsigned v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline int atomicAnd(int* p, int v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline unsigned atomicAnd(unsigned* p, unsigned v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }

// ---- device math that the GPU headers provide -------------------------------------------------
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline float min(float a, float b) { return fminf(a, b); }
inline float max(float a, float b) { return fmaxf(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double max(double a, double b) { return fmax(a, b); }
inline float __expf(float x) { return expf(x); }
inline float __logf(float x) { return logf(x); }
inline float __powf(float x, float y) { return powf(x, y); }
inline float __fdividef(float x, float y) { return x / y; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return sqrtf(x); }
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline float __saturatef(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz((unsigned)x); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned __brev(unsigned x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
    return (x >> 16) | (x << 16);
}
// The byte permute (v_perm_b32): byte i of the result is picked by byte i of `sel` from the eight
// bytes of hi:lo (0..3 the bytes of lo, 4..7 those of hi, lowest first); 12 gives 0x00 and 13 or
// more 0xff. Selectors 8..11 (a byte filled with a sign bit) are not provided.
inline uint32_t __builtin_amdgcn_perm(uint32_t hi, uint32_t lo, uint32_t sel) {
    const uint64_t in = ((uint64_t)hi << 32) | lo;
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t k = (sel >> (8 * i)) & 0xffu;
        uint32_t v;
        if (k < 8) v = (uint32_t)(in >> (8 * k)) & 0xffu;
        else if (k == 12) v = 0;
        else if (k >= 13) v = 0xffu;
        else throw std::logic_error("__builtin_amdgcn_perm: sign-fill selectors are not provided");
        out |= v << (8 * i);
    }
    return out;
}
inline float __int_as_float(int x) { float f; std::memcpy(&f, &x, 4); return f; }
inline int __float_as_int(float f) { int x; std::memcpy(&x, &f, 4); return x; }
inline float __uint_as_float(unsigned x) { float f; std::memcpy(&f, &x, 4); return f; }
inline unsigned __float_as_uint(float f) { unsigned x; std::memcpy(&x, &f, 4); return x; }
