// Rotary position embedding.
#include <algorithm>
#include <climits>

#include "ext_api.h"
#include "ext_common.h"
#include "ext_blocks.h"
#include "hip/rope.h"

// Works out the highest table row that a token of the batch can reach and compares it with the
// table length. The caller must already have made sure that the batch is not empty and that
// offsets, when given, holds batch_size entries.
void check_rope_positions(const char* fn, int past_len, const at::Tensor& offsets, int64_t batch_size,
                          int64_t last_token, int64_t table_rows) {
    // The kernel forms base + token in int: every base and the last position must fit, and the last
    // table row any token reaches must exist.
    int64_t last_base;
    if (is_absent(offsets)) {
        last_base = past_len;
    } else {
        // Entries past the batch size are ignored, so a longer offsets tensor can't cause a
        // refusal.
        const at::Tensor used = offsets.view(-1).slice(0, 0, batch_size);
        // Reading the value back waits for the device when offsets lives on a GPU. Holding it in
        // 64 bits keeps the sums with past_len below from overflowing.
        const int64_t max_offset = used.max().item<int>();
        const int64_t min_offset = used.min().item<int>();
        // A past_len of -1 means that offsets alone give the bases, so there is no sum to test.
        // Otherwise an offset of 2147483000 with past_len 1000 gives 2147484000, above INT_MAX,
        // and is refused.
        TORCH_CHECK(past_len == -1 || (min_offset + past_len >= INT_MIN && max_offset + past_len <= INT_MAX), fn,
                    ": offsets plus past_len out of range");
        last_base = past_len == -1 ? std::max<int64_t>(max_offset, 0) : max_offset + past_len;
    }
    // With past_len 100, offsets {-3, 0} and last_token 9, the last base is 100 and the last
    // position 109, so the tables need 110 rows. The floor of 0 means that row 0 must exist even
    // when the sum is negative.
    const int64_t last_pos = std::max<int64_t>(0, last_base + last_token);
    TORCH_CHECK(last_pos < table_rows, fn, ": position ", last_pos, " is beyond the sin/cos tables of ", table_rows,
                " rows");
    // Not implied by the test above, since the tables themselves may have more than INT_MAX rows.
    TORCH_CHECK(last_pos <= INT_MAX, fn, ": positions out of range");
}

void rope_(at::Tensor x, at::Tensor sin, at::Tensor cos, int past_len, int num_heads, int head_dim,
           at::Tensor offsets, bool neox_style) {
    check_dtype(x, "x", at::kHalf);
    check_dtype(sin, "sin", at::kHalf);
    check_dtype(cos, "cos", at::kHalf);
    TORCH_CHECK(cos.dim() >= 1 && cos.size(-1) == head_dim, "cos table does not match head_dim");
    TORCH_CHECK(sin.dim() >= 1 && sin.size(-1) == head_dim, "sin table does not match head_dim");
    check_dtype_opt(offsets, "offsets", at::kInt);

    // What the kernel needs to stay inside the tensors.
    TORCH_CHECK(head_dim >= 2 && head_dim % 2 == 0, "rope_: head_dim must be even and at least 2, got ", head_dim);
    TORCH_CHECK(num_heads >= 1, "rope_: num_heads must be at least 1, got ", num_heads);
    // Pairs of halves of x and of the tables are read and written as 32-bit words.
    check_tensor(x, TensorArg("x").aligned(4));
    check_tensor(sin, TensorArg("sin").aligned(4));
    check_tensor(cos, TensorArg("cos").aligned(4));
    check_device_tensor_opt(offsets, "offsets");
    TORCH_CHECK(x.dim() >= 1, "rope_: x must have a batch dimension");
    // Rows of head_dim values: a last size that differs would rotate pairs across rows.
    TORCH_CHECK(x.size(-1) == head_dim, "rope_: the last size of x (", x.size(-1), ") must be head_dim (", head_dim,
                ")");
    const int64_t batch_size = x.size(0);
    // Has to come before the division by batch_size, which may be 0 here.
    if (x.numel() == 0) return;
    const int64_t rows_per_batch = x.numel() / head_dim / batch_size;
    if (rows_per_batch == 0) return;
    TORCH_CHECK(batch_size <= 65535, "rope_: at most 65535 batch entries, got ", batch_size);
    TORCH_CHECK(rows_per_batch <= (int64_t)65535 * 32, "rope_: at most ", 65535 * 32,
                " rows per batch entry, got ", rows_per_batch);
    TORCH_CHECK(past_len != -1 || !is_absent(offsets), "rope_: past_len -1 takes the positions from offsets, ",
                "which must then be given");

    // Must precede the position check: slicing clamps to the available length without an error, so
    // a short offsets tensor would go unnoticed there.
    if (!is_absent(offsets))
        TORCH_CHECK(offsets.numel() >= batch_size, "rope_: offsets has ", offsets.numel(),
                    " entries, fewer than the batch size ", batch_size);
    // Each token takes num_heads consecutive rows, so 40 rows with 4 heads end at token 39 / 4 =
    // 9. The shorter of the two tables sets the limit.
    check_rope_positions("rope_", past_len, offsets, batch_size, (rows_per_batch - 1) / num_heads,
                         std::min(sin.numel(), cos.numel()) / head_dim);

    const ExtDeviceGuard device_guard(at::device_of(x));
    rope_cuda(reinterpret_cast<half*>(x.data_ptr()), reinterpret_cast<const half*>(sin.data_ptr()),
              reinterpret_cast<const half*>(cos.data_ptr()), (int)batch_size, (int)rows_per_batch, head_dim,
              num_heads, past_len, ptr_or_null<const int>(offsets), neox_style);
}
