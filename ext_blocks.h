// What the layer-block exports share: buffer checks, the check that a block's matrices are still
// the ones it was made with, the scratch-size rule of the quantized GEMM, and adapter installation
// (all entries checked before any table changes, the installed tensors kept alive).
#pragma once

#include <algorithm>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "ext_api.h"
#include "ext_common.h"
#include "hip/lora.h"
#include "hip/q_matrix.h"

// The position rule of rotary embedding (ext_rope_hip.cpp), shared by rope_ and the attention block:
// refuses (messages starting with `fn`) positions beyond the tables' `table_rows` rows or outside int
// for `batch_size` entries of tokens 0 .. last_token, from past_len and the optional per-entry offsets
// (which hold at least batch_size entries).
void check_rope_positions(const char* fn, int past_len, const at::Tensor& offsets, int64_t batch_size,
                          int64_t last_token, int64_t table_rows);

namespace ext_blocks {

// A half buffer that kernels read or write through a raw pointer: on the device, contiguous and
// holding at least `needed` elements. Aligned to 16 bytes: the blocks' kernels access pairs of
// halves as 32-bit words and the bias add of their matrices works on 16-byte units.
inline void check_buffer(const at::Tensor& t, const char* name, int64_t needed) {
    check_dtype(t, name, at::kHalf);
    check_tensor(t, TensorArg(name).aligned(16));
    TORCH_CHECK(t.numel() >= needed, name, " is too small: ", t.numel(), " elements, needs ", needed);
}

// A block keeps raw pointers to its matrices. Freeing a matrix before its block breaks the
// contract; every call that reads the matrices first checks that each is still the live object the
// block was made with (same address and same serial number: another matrix made later at a freed
// one's address does not pass), so that such a call is refused instead of reading freed memory or
// another matrix's sizes.
template <class Block> inline void check_matrices_live(uintptr_t block, const char* cls) {
    auto& live = ext_handles::live();
    for (const ext_handles::Use& u : handle_entry<Block>(block, cls).uses) {
        auto it = live.find(u.address);
        TORCH_CHECK(it != live.end() && *it->second.type == typeid(QMatrix) && it->second.serial == u.serial, cls,
                    ": a matrix of this block has been freed (free a block before the matrices it uses)");
    }
}

// The scratch buffer a block passes to every quantized GEMM must hold a whole matrix whenever the
// GEMM may take its reconstruct path for that matrix.
inline void check_temp_dq(const at::Tensor& temp_dq, const QMatrix* m, const char* proj) {
    if (is_absent(temp_dq)) return;  // each matrix then uses its own, checked when it was made
    const int64_t r = (m->max_dq_rows / 128) * 128;
    if (r >= m->height)
        TORCH_CHECK(temp_dq.numel() >= (int64_t)m->height * m->width, "temp_dq is too small for ", proj, ": ",
                    temp_dq.numel(), " elements, needs ", (int64_t)m->height * m->width);
}

struct LoraSlot {
    const char* name;  // projection name, as in the argument names
    LoraMap* a;
    LoraMap* b;
    const QMatrix* base;  // null: a projection the block does not have (its adapters never apply)
    LoraTable* table;
};

// Checks every entry of every projection before changing anything; then replaces all tables. The
// installed adapter tensors stay referenced by the block's registry entry while installed, so that
// they cannot be freed under the tables.
template <class Block> inline int set_loras(uintptr_t handle, const char* cls, std::vector<LoraSlot>& slots) {
    ext_handles::Entry& entry = handle_entry<Block>(handle, cls);
    for (const LoraSlot& s : slots) {
        for (auto& [id, a] : *s.a) {
            auto it = s.b->find(id);
            TORCH_CHECK(it != s.b->end(), s.name, "_lora_b has no tensor for adapter ", (uint64_t)id);
            const at::Tensor& b = it->second;
            std::string an = std::string(s.name) + "_lora_a[" + std::to_string((uint64_t)id) + "]";
            std::string bn = std::string(s.name) + "_lora_b[" + std::to_string((uint64_t)id) + "]";
            TORCH_CHECK(a.dim() == 2, an, " must be 2-dimensional (height x rank)");
            TORCH_CHECK(b.dim() == 2, bn, " must be 2-dimensional (rank x width)");
            check_dtype(a, an.c_str(), at::kHalf);
            check_dtype(b, bn.c_str(), at::kHalf);
            check_device_tensor(a, an.c_str());
            check_device_tensor(b, bn.c_str());
            TORCH_CHECK(b.size(0) == a.size(1), bn, " has ", b.size(0), " rows, the adapter's rank is ", a.size(1));
            if (s.base) {
                TORCH_CHECK(a.size(0) == s.base->height, an, " has ", a.size(0), " rows, the projection has ",
                            s.base->height, " input features");
                TORCH_CHECK(b.size(1) == s.base->width, bn, " has ", b.size(1), " columns, the projection has ",
                            s.base->width, " output features");
            }
        }
    }
    for (LoraSlot& s : slots) s.table->clear();
    std::vector<at::Tensor> kept;
    int max_rank = 0;
    for (LoraSlot& s : slots) {
        for (auto& [id, a] : *s.a) {
            at::Tensor& b = s.b->at(id);
            const int rank = (int)a.size(-1);
            max_rank = std::max(max_rank, rank);
            (*s.table)[(uint64_t)id] = LoraAdapter{reinterpret_cast<half*>(a.data_ptr()),
                                                   reinterpret_cast<half*>(b.data_ptr()), rank};
            kept.push_back(a);
            kept.push_back(b);
        }
    }
    entry.adapters = std::move(kept);
    return max_rank;
}

// loras_temp must hold rows x the largest rank among the adapters a call applies.
inline void check_loras_temp(const at::Tensor& loras_temp, int max_rank, int64_t rows) {
    if (max_rank == 0 || rows == 0) return;
    TORCH_CHECK(!is_absent(loras_temp), "loras_temp is required when adapters apply");
    check_buffer(loras_temp, "loras_temp", rows * max_rank);
}

}  // namespace ext_blocks
