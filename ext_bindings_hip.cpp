// Module entry: the 51 exported functions in their fixed order, each documented by its own name.
// Arguments are positional only (no argument names are registered).
#include <torch/extension.h>

#include <type_traits>
#include <utility>

#include "cpp/profiling.h"
#include "ext_api.h"
#include "ext_common.h"

void dump_profile_results() { profile_results(); }

void ext_check_interrupt() {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

namespace {

// Device errors belong to the call that caused them and never reach another one. A launch error
// that a call leaves as the thread's last error (and, in the cpu build, a kernel fault) becomes that
// call's RuntimeError; whatever is pending when a call starts is discarded first, and a call that
// fails drops its own errors along with it.
#if defined(KORVANE_CPU_DEVICE)
// PyTorch reads CPU tensors directly and has no stream to order against, so in the cpu build every
// exported function returns only after the work it enqueued has finished. A kernel fault (an
// exception or a divergent wave operation inside a kernel) surfaces here as a RuntimeError.
inline void wait_device_work() {
    hipDeviceSynchronize();
    const char* text = nullptr;
    if (cpu_device::take_fault(&text)) {
        (void)hipGetLastError();  // the fault's launch-failure code, reported here
        throw std::runtime_error(std::string("device fault: ") + text);
    }
}
inline void drain_device_work() noexcept {
    hipDeviceSynchronize();
    cpu_device::take_fault(nullptr);
}
#else
inline void wait_device_work() {}
inline void drain_device_work() noexcept {}
#endif

inline void discard_device_errors() noexcept {
    drain_device_work();
    (void)hipGetLastError();
}
inline void finish_device_work() {
    wait_device_work();
    const hipError_t e = hipGetLastError();
    if (e != hipSuccess) throw std::runtime_error(std::string("device error: ") + hipGetErrorString(e));
}

template <auto F> struct Exported;
template <class R, class... A, R (*F)(A...)> struct Exported<F> {
    static R call(A... args) {
        (void)hipGetLastError();
        try {
            if constexpr (std::is_void_v<R>) {
                F(std::forward<A>(args)...);
                finish_device_work();
            } else {
                R result = F(std::forward<A>(args)...);
                finish_device_work();
                return result;
            }
        } catch (...) {
            discard_device_errors();
            throw;
        }
    }
};

}  // namespace

#define EXPORT(name) m.def(#name, &Exported<&name>::call, #name)

PYBIND11_MODULE(korvane_ext, m) {
    EXPORT(pack_rows_4);
    EXPORT(pack_columns);
    EXPORT(quantize);
    EXPORT(quantize_err);
    EXPORT(quantize_range);
    EXPORT(quantize_range_inplace);
    EXPORT(sim_anneal);
    EXPORT(apply_rep_penalty);
    EXPORT(sample_basic);
    EXPORT(logit_filter_exclusive);
    EXPORT(fast_fill_cpu_ones_bool);
    EXPORT(fast_fadd_cpu);
    EXPORT(fast_copy_cpu);
    EXPORT(dump_profile_results);
    EXPORT(safetensors_open);
    EXPORT(safetensors_close);
    EXPORT(safetensors_load);
    EXPORT(safetensors_pinned_buffer);
    EXPORT(safetensors_free_pinned_buffer);
    EXPORT(make_q_matrix);
    EXPORT(free_q_matrix);
    EXPORT(reconstruct);
    EXPORT(gemm_half_q_half);
    EXPORT(matrix_fp16_to_q4);
    EXPORT(matrix_q4_to_fp16);
    EXPORT(make_q_attn);
    EXPORT(free_q_attn);
    EXPORT(q_attn_forward_1);
    EXPORT(q_attn_forward_2);
    EXPORT(q_attn_set_loras);
    EXPORT(make_q_mlp);
    EXPORT(free_q_mlp);
    EXPORT(make_q_moe_mlp);
    EXPORT(free_q_moe_mlp);
    EXPORT(q_mlp_forward_);
    EXPORT(q_mlp_set_loras);
    EXPORT(q_moe_mlp_forward_);
    EXPORT(fp16_to_fp8);
    EXPORT(fp8_to_fp16);
    EXPORT(fp16_to_q4_kv);
    EXPORT(q4_to_fp16_kv);
    EXPORT(had_paley);
    EXPORT(had_paley2);
    EXPORT(gemm_half_half_half);
    EXPORT(rms_norm);
    EXPORT(rms_norm_);
    EXPORT(layer_norm);
    EXPORT(layer_norm_);
    EXPORT(head_norm);
    EXPORT(head_norm_);
    EXPORT(rope_);
}
