// Attention block: construction, the two forwards and adapter installation.
#include <algorithm>
#include <vector>

#include "ext_api.h"
#include "ext_common.h"
#include "hip/q_attn.h"
#include "hip/q_matrix.h"
#include "ext_blocks.h"

using namespace ext_blocks;


// Builds attention block objects from tensors and matrix handles, and runs or changes them through
// the handle it gives out. Construction checks what stays fixed for the life of a block, then
// registers the object together with the tensors and matrices it points to. The later calls look
// the block up, make sure its matrices are still live, and only then check their own buffers
// against the sizes stored in the block. The first forward sizes its buffers by q_proj, k_proj and
// v_proj, the second by o_proj, and the caller supplies attn_output between them.
uintptr_t make_q_attn(at::Tensor layernorm, at::Tensor layernorm_bias, bool layernorm_is_rms, float norm_epsilon,
                      uintptr_t q_q_proj, uintptr_t q_k_proj, uintptr_t q_v_proj, uintptr_t q_o_proj,
                      at::Tensor temp_state, at::Tensor temp_dq, int max_rows, int hidden_size, int num_heads,
                      int num_kv_heads, int head_dim, int max_seq_len, bool has_residual, bool neox_style,
                      at::Tensor q_norm, at::Tensor k_norm) {
    // A meta tensor for layernorm means a block without a norm: its pointer is stored as null, and
    // temp_state is then neither checked nor measured.
    const bool has_norm = !is_absent(layernorm);
    check_dtype_opt(layernorm, "layernorm", at::kHalf);
    if (has_norm) {
        TORCH_CHECK(layernorm.dim() == 1, "layernorm must be 1-dimensional");
        // A zero handle skips only this comparison. The unconditional lookups further down refuse
        // it, with or without a norm.
        if (q_q_proj)
            TORCH_CHECK(handle_get<QMatrix>(q_q_proj, "QMatrix")->height == layernorm.size(0), "q_proj is wrong shape");
        if (q_k_proj)
            TORCH_CHECK(handle_get<QMatrix>(q_k_proj, "QMatrix")->height == layernorm.size(0), "k_proj is wrong shape");
        if (q_v_proj)
            TORCH_CHECK(handle_get<QMatrix>(q_v_proj, "QMatrix")->height == layernorm.size(0), "v_proj is wrong shape");
        // A QMatrix takes height values per row and gives width values (gemm_half_q_half checks
        // them so). o_proj therefore meets the hidden size with its width, where the other three
        // meet it with their height.
        TORCH_CHECK(handle_get<QMatrix>(q_o_proj, "QMatrix")->width == layernorm.size(0), "o_proj is wrong shape");
    }

    // Every forward uses all four matrices and writes through the sizes given here: refuse what would
    // make a kernel read or write outside a buffer.
    QMatrix* q_proj = handle_get<QMatrix>(q_q_proj, "QMatrix");
    QMatrix* k_proj = handle_get<QMatrix>(q_k_proj, "QMatrix");
    QMatrix* v_proj = handle_get<QMatrix>(q_v_proj, "QMatrix");
    QMatrix* o_proj = handle_get<QMatrix>(q_o_proj, "QMatrix");
    TORCH_CHECK(max_rows >= 0 && hidden_size > 0 && num_heads > 0 && num_kv_heads > 0 && head_dim > 0 &&
                    head_dim % 2 == 0,
                "make_q_attn: max_rows must be >= 0, hidden_size, num_heads, num_kv_heads positive and head_dim "
                "positive and even");
    TORCH_CHECK(q_proj->height == hidden_size, "q_proj is wrong shape");
    TORCH_CHECK(k_proj->height == hidden_size, "k_proj is wrong shape");
    TORCH_CHECK(v_proj->height == hidden_size, "v_proj is wrong shape");
    TORCH_CHECK(o_proj->width == hidden_size, "o_proj is wrong shape");
    // The product is formed in 64 bits so that large factors cannot wrap round to a matching
    // width. With 32 heads, 8 key-value heads and head_dim 128, q_proj must be 4096 wide and
    // k_proj 1024.
    TORCH_CHECK((int64_t)q_proj->width == (int64_t)num_heads * head_dim,
                "q_proj is wrong shape: its width must be num_heads * head_dim");
    TORCH_CHECK((int64_t)k_proj->width == (int64_t)num_kv_heads * head_dim,
                "k_proj is wrong shape: its width must be num_kv_heads * head_dim");
    if (has_norm) {
        check_buffer(layernorm, "layernorm", hidden_size);
        // The count passed is 0 because the space needed depends on the rows of each call;
        // q_attn_forward_1 compares that with temp_state_size.
        check_buffer(temp_state, "temp_state", 0);
    }
    // The bias is read only by a layer norm; with an RMS norm (or none) it is ignored.
    if (has_norm && !layernorm_is_rms && !is_absent(layernorm_bias))
        check_buffer(layernorm_bias, "layernorm_bias", hidden_size);
    // q_norm spans all heads together, num_heads * head_dim values, not the values of a single
    // head.
    if (!is_absent(q_norm)) check_buffer(q_norm, "q_norm", (int64_t)num_heads * head_dim);
    if (!is_absent(k_norm)) check_buffer(k_norm, "k_norm", (int64_t)num_kv_heads * head_dim);
    // One temp_dq serves all four matrices, so it has to pass the check against each of them.
    if (!is_absent(temp_dq)) {
        check_buffer(temp_dq, "temp_dq", 0);
        check_temp_dq(temp_dq, q_proj, "q_proj");
        check_temp_dq(temp_dq, k_proj, "k_proj");
        check_temp_dq(temp_dq, v_proj, "v_proj");
        check_temp_dq(temp_dq, o_proj, "o_proj");
    }

    QAttn* attn = new QAttn(ptr_or_null<half>(layernorm), ptr_or_null<half>(layernorm_bias), layernorm_is_rms,
                            norm_epsilon, q_proj, k_proj, v_proj, o_proj, ptr_or_null<half>(temp_state),
                            ptr_or_null<half>(temp_dq), max_rows, hidden_size, num_heads, num_kv_heads, head_dim,
                            max_seq_len, has_residual, neox_style, ptr_or_null<half>(q_norm),
                            ptr_or_null<half>(k_norm));
    // The block receives only a pointer to temp_state, so the element count is stored beside it
    // for the forward's check. Without a norm the count is 0 and is not consulted.
    attn->temp_state_size = has_norm ? temp_state.numel() : 0;
    // The tensors are kept alive by the registry entry, but the matrices are only noted by address
    // and serial. A matrix can still be freed while the block exists, which is why the later calls
    // begin with check_matrices_live.
    return handle_register(attn,
                           ext_handles::present({layernorm, layernorm_bias, temp_state, temp_dq, q_norm, k_norm}),
                           {q_q_proj, q_k_proj, q_v_proj, q_o_proj});
}

void free_q_attn(uintptr_t handle) { handle_free<QAttn>(handle, "QAttn"); }

void q_attn_forward_1(uintptr_t q_attn, at::Tensor x, int batch_size, int q_len, int past_len, at::Tensor past_lens,
                      at::Tensor q_temp, at::Tensor k_temp, at::Tensor v_temp, at::Tensor sin, at::Tensor cos,
                      const std::vector<uintptr_t>& loras, at::Tensor loras_temp) {
    check_dtype(x, "x", at::kHalf);
    check_dtype_opt(past_lens, "past_lens", at::kInt);

    QAttn* attn = handle_get<QAttn>(q_attn, "QAttn");
    // This must precede the width reads below, which follow the block's pointers into the
    // matrices; a matrix freed since construction would be read as dead memory.
    check_matrices_live<QAttn>(q_attn, "QAttn");
    TORCH_CHECK(batch_size >= 0 && q_len >= 0, "batch_size and q_len must not be negative");
    // The cast comes before the multiplication: 50000 entries of 50000 tokens make 2500000000
    // rows, which a 32-bit int cannot hold.
    const int64_t rows = (int64_t)batch_size * q_len;
    // Only a block with a norm is held to this limit. Ten rows with hidden_size 4096 need 40960
    // elements in temp_state.
    if (attn->layernorm)
        TORCH_CHECK(rows * attn->hidden_size <= attn->temp_state_size, "temp_state is too small for ", rows,
                    " rows");
    check_buffer(x, "x", rows * attn->hidden_size);
    check_buffer(q_temp, "q_temp", rows * attn->q_proj->width);
    check_buffer(k_temp, "k_temp", rows * attn->k_proj->width);
    check_buffer(v_temp, "v_temp", rows * attn->v_proj->width);
    check_buffer(sin, "sin", 0);
    check_buffer(cos, "cos", 0);
    // With head_dim values per position, numel() / head_dim is the number of positions in the
    // table: 2048 x 128 elements give 2048. The position check below uses that as its bound.
    TORCH_CHECK(sin.dim() >= 1 && sin.size(-1) == attn->head_dim, "sin table does not match head_dim");
    TORCH_CHECK(cos.dim() >= 1 && cos.size(-1) == attn->head_dim, "cos table does not match head_dim");
    // The bound is computed from sin alone, so cos must have the same element count for it to hold
    // there too.
    TORCH_CHECK(sin.numel() == cos.numel(), "sin and cos have incompatible shapes");
    // A past_len of -1 refers to the per-entry values in past_lens, so it has no meaning when that
    // tensor is absent.
    if (is_absent(past_lens)) {
        TORCH_CHECK(past_len != -1, "past_len -1 needs past_lens");
    } else {
        check_device_tensor(past_lens, "past_lens");
        TORCH_CHECK(past_lens.numel() >= batch_size, "past_lens needs one entry per batch entry");
    }
    // The positions rotary embedding reaches (this reads past_lens on the host).
    if (rows > 0)
        check_rope_positions("q_attn_forward_1", past_len, past_lens, batch_size, q_len - 1,
                             sin.numel() / attn->head_dim);
    // The three projections share one loras_temp, so the highest rank among them sets its size:
    // ranks 8, 16 and 0 give 16.
    int max_rank = std::max(std::max(lora_max_applied_rank(attn->q_proj_lora, loras),
                                     lora_max_applied_rank(attn->k_proj_lora, loras)),
                            lora_max_applied_rank(attn->v_proj_lora, loras));
    check_loras_temp(loras_temp, max_rank, rows);

    // The guard has to exist before the handle is fetched, because ext_blas_handle picks the
    // handle of the current device.
    const ExtDeviceGuard device_guard(at::device_of(x));
    hipblasHandle_t handle = ext_blas_handle();
    attn->forward_cuda_1(handle, ptr_or_null<half>(x), batch_size, q_len, past_len, ptr_or_null<int32_t>(past_lens),
                         ptr_or_null<half>(q_temp), ptr_or_null<half>(k_temp), ptr_or_null<half>(v_temp),
                         ptr_or_null<half>(sin), ptr_or_null<half>(cos), loras, ptr_or_null<half>(loras_temp));
}

void q_attn_forward_2(uintptr_t q_attn, at::Tensor x, at::Tensor attn_output, int batch_size, int q_len,
                      const std::vector<uintptr_t>& loras, at::Tensor loras_temp) {
    check_dtype(x, "x", at::kHalf);

    QAttn* attn = handle_get<QAttn>(q_attn, "QAttn");
    check_matrices_live<QAttn>(q_attn, "QAttn");
    TORCH_CHECK(batch_size >= 0 && q_len >= 0, "batch_size and q_len must not be negative");
    const int64_t rows = (int64_t)batch_size * q_len;
    // x is sized by o_proj's width, its output side, and attn_output by its height, its input
    // side.
    check_buffer(x, "x", rows * attn->o_proj->width);
    check_buffer(attn_output, "attn_output", rows * attn->o_proj->height);
    // Only o_proj's adapters count here, so this call may need a smaller loras_temp than the first
    // forward.
    check_loras_temp(loras_temp, lora_max_applied_rank(attn->o_proj_lora, loras), rows);

    const ExtDeviceGuard device_guard(at::device_of(x));
    hipblasHandle_t handle = ext_blas_handle();
    // forward_cuda_2 takes attn_output before x, the reverse of this function's parameters. Both
    // are half pointers, so the compiler would not notice a swap.
    attn->forward_cuda_2(handle, ptr_or_null<half>(attn_output), ptr_or_null<half>(x), batch_size, q_len, loras,
                         ptr_or_null<half>(loras_temp));
}

int q_attn_set_loras(uintptr_t q_attn, LoraMap& q_proj_lora_a, LoraMap& q_proj_lora_b, LoraMap& k_proj_lora_a,
                     LoraMap& k_proj_lora_b, LoraMap& v_proj_lora_a, LoraMap& v_proj_lora_b,
                     LoraMap& o_proj_lora_a, LoraMap& o_proj_lora_b) {
    QAttn* attn = handle_get<QAttn>(q_attn, "QAttn");
    check_matrices_live<QAttn>(q_attn, "QAttn");
    // Each slot ties a projection's name and its two incoming maps to its matrix and to the
    // address of the block's own adapter map, so that set_loras can treat the four projections
    // alike and write into the block.
    std::vector<LoraSlot> slots = {
        {"q_proj", &q_proj_lora_a, &q_proj_lora_b, attn->q_proj, &attn->q_proj_lora},
        {"k_proj", &k_proj_lora_a, &k_proj_lora_b, attn->k_proj, &attn->k_proj_lora},
        {"v_proj", &v_proj_lora_a, &v_proj_lora_b, attn->v_proj, &attn->v_proj_lora},
        {"o_proj", &o_proj_lora_a, &o_proj_lora_b, attn->o_proj, &attn->o_proj_lora},
    };
    return set_loras<QAttn>(q_attn, "QAttn", slots);
}
