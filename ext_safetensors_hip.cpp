// Direct tensor-file reader: open, close, load into a tensor, and the pinned staging buffer.
//
// Path choice: a target on the CPU takes the CPU path (memcpy from the page cache), any other
// target takes the GPU path (asynchronous copies on the null stream, with its device made
// current). In the cpu build device tensors are CPU tensors, so Python always reaches the CPU
// path there; the GPU path is driven by the native tests through STFile::load with device memory
// of the CPU device.
#include "ext_api.h"
#include "ext_common.h"

#include "cpp/safetensors_hip.h"

uintptr_t safetensors_open(const char* filename) {
    TORCH_CHECK(filename != nullptr, "safetensors_open: filename must be a string, not None");
    return handle_register(new STFile(filename));
}

void safetensors_close(uintptr_t handle) { handle_free<STFile>(handle, "STFile"); }

void safetensors_load(uintptr_t handle, at::Tensor target, size_t offset, size_t length) {
    STFile* file = handle_get<STFile>(handle, "STFile");
    bool on_cpu = target.device().is_cpu();
    TORCH_CHECK(on_cpu || ext_on_device(target), "target must be a CPU or GPU tensor");
    check_contiguous(target, "target");
    size_t target_bytes = (size_t)target.numel() * target.element_size();
    ExtDeviceGuard guard(on_cpu ? c10::nullopt : c10::optional<at::Device>(target.device()));
    file->load(target_bytes ? target.data_ptr() : nullptr, target_bytes, offset, length, !on_cpu);
}

void safetensors_pinned_buffer() { st_pinned_buffer(); }

void safetensors_free_pinned_buffer() { st_free_pinned_buffer(); }
