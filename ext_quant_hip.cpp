// Quantization steps (error-feedback, round-to-nearest, error grid) and the bit-allocation search.
#include <string>

#include "cpp/quantize_func_hip.h"
#include "cpp/sim_anneal.h"
#include "ext_api.h"
#include "ext_common.h"
#include "hip/quantize.h"

namespace {

// Kernels address these tensors through raw pointers with row-major extents computed from other
// arguments; anything that would let them read or write outside a tensor is refused first.
void check_matrix(const at::Tensor& t, const char* name, int64_t rows, int64_t columns, const char* ref_name) {
    // The rank is tested first, so size(1) is not asked of a tensor that has fewer than two
    // dimensions.
    TORCH_CHECK(t.dim() == 2 && t.size(0) == rows && t.size(1) == columns, name, " and ", ref_name,
                " have incompatible shapes");
}
// Needs at least one float per column. A longer scale passes this test, since only the lower bound
// matters for staying inside the tensor.
void check_scale(const at::Tensor& scale, int64_t columns) {
    check_dtype(scale, "scale", at::kFloat);
    TORCH_CHECK(scale.numel() >= columns, "scale must hold one value per column (", columns, "), it has ",
                scale.numel());
    check_device_tensor(scale, "scale");
}
// An absent out_q is valid and means that no codes are wanted; callers then hand ptr_or_null's
// result to the launcher. A given one must match the matrix entry for entry. Its dtype is the
// signed 16-bit type while the launchers take uint16_t, so the codes are stored as raw 16-bit
// patterns and a code above 32767 reads back as negative through the tensor.
void check_codes(const at::Tensor& out_q, int64_t rows, int64_t columns, const char* ref_name) {
    if (is_absent(out_q)) return;
    check_dtype(out_q, "out_q", at::kShort);
    check_matrix(out_q, "out_q", rows, columns, ref_name);
    check_device_tensor(out_q, "out_q");
}
// Both limits may equal rows, because the range is half-open: with 1024 rows, a = 896 and b = 1024
// is the last block of 128. The two are bounded separately, and their order is not compared here.
void check_row_range(int a, int b, int64_t rows) {
    TORCH_CHECK(a >= 0 && b >= 0 && a <= rows && b <= rows, "rows a = ", a, " and b = ", b,
                " are outside the matrix: 0 <= a, b <= ", rows, " must hold");
}
// The matrices are handed to int-sized launchers.
void check_int_extent(int64_t n, const char* what) {
    // Must run before the (int) casts at the launches: an extent of 2147483648 would turn into
    // -2147483648 there.
    TORCH_CHECK(n <= INT32_MAX, what, " too large: ", n);
}

}  // namespace

void quantize(at::Tensor input, at::Tensor output, at::Tensor scale, at::Tensor out_q, float qzero, float maxq) {
    check_dtype(input, "input", at::kFloat);
    check_dtype(output, "output", at::kFloat);
    check_shapes(input, 0, output, 0, "input", "output");
    check_shapes(input, 1, output, 1, "input", "output");
    check_shapes(input, 1, scale, 0, "input", "scale");
    // The extents read next, and the int casts at the launch, rely on exactly two dimensions; a
    // third one would be left out of rows and columns.
    TORCH_CHECK(input.dim() == 2 && output.dim() == 2, "input and output must be 2-dimensional");
    const int64_t rows = input.size(0), columns = input.size(1);
    check_int_extent(rows, "input rows");
    check_int_extent(columns, "input columns");
    check_scale(scale, columns);
    check_codes(out_q, rows, columns, "input");
    check_device_tensor(input, "input");
    check_device_tensor(output, "output");

    // Runs on the current device: this function sets no device guard.
    quantize_cuda(reinterpret_cast<const float*>(input.data_ptr()), reinterpret_cast<float*>(output.data_ptr()),
                  reinterpret_cast<const float*>(scale.data_ptr()), ptr_or_null<uint16_t>(out_q), (int)rows,
                  (int)columns, qzero, maxq);
}

void quantize_err(at::Tensor input, at::Tensor output, at::Tensor scale, float qzero, float maxq, float err_norm,
                  float min_p, float max_p, int p_grid) {
    check_dtype(input, "input", at::kFloat);
    check_dtype(output, "output", at::kFloat);
    check_shapes(input, 1, scale, 0, "input", "scale");
    // The result needs p_grid + 1 entries, so p_grid = 100 takes 101. Comparing both size(0) and
    // numel admits shapes such as (101) and (101, 1) but refuses (101, 2). The cast comes before
    // the addition so that the largest int does not overflow.
    TORCH_CHECK(output.dim() >= 1 && output.size(0) == (int64_t)p_grid + 1 && output.numel() == (int64_t)p_grid + 1,
                "Output vector shape doesn't match grid");
    // A p_grid of 0 with a one-element output gets through the shape test above, so it has to be
    // refused separately.
    TORCH_CHECK(p_grid >= 1, "p_grid must be at least 1, got ", p_grid);
    TORCH_CHECK(input.dim() == 2, "input must be 2-dimensional");
    const int64_t rows = input.size(0), columns = input.size(1);
    check_int_extent(rows, "input rows");
    check_int_extent(columns, "input columns");
    check_scale(scale, columns);
    check_device_tensor(input, "input");
    check_device_tensor(output, "output");

    const ExtDeviceGuard device_guard(at::device_of(input));
    quantize_err_cuda(reinterpret_cast<const float*>(input.data_ptr()), reinterpret_cast<float*>(output.data_ptr()),
                      reinterpret_cast<const float*>(scale.data_ptr()), (int)rows, (int)columns, qzero, maxq, err_norm,
                      min_p, max_p, p_grid);
}

// Works in two stages: the launcher handles the block of rows a to b with the inverse Hessian,
// then a matrix product carries the block's error into the rows from b on. The second stage reads
// the error rows of the first, so the two can't be swapped. Weights are modified in place.
void quantize_range(at::Tensor quant, at::Tensor scale, at::Tensor out_q, float qzero, float maxq,
                    at::Tensor hessian_inv, at::Tensor weights, at::Tensor error, int a, int b) {
    TORCH_CHECK(hessian_inv.dim() == 2 && weights.dim() == 2, "hessian_inv and weights must be 2-dimensional");
    // hessian_inv is indexed by weight rows on both axes, so it must be square with a side equal
    // to the row count of weights. The slices taken for the final update depend on this.
    TORCH_CHECK(hessian_inv.size(1) == weights.size(0) && hessian_inv.size(0) == hessian_inv.size(1),
                "H shape mismatch");
    const int64_t rows = weights.size(0), columns = weights.size(1);
    check_int_extent(rows, "weights rows");
    check_int_extent(columns, "weights columns");
    check_row_range(a, b, rows);
    check_dtype(quant, "quant", at::kFloat);
    check_dtype(hessian_inv, "hessian_inv", at::kFloat);
    check_dtype(weights, "weights", at::kFloat);
    check_dtype(error, "error", at::kFloat);
    check_matrix(quant, "quant", rows, columns, "weights");
    check_matrix(error, "error", rows, columns, "weights");
    check_scale(scale, columns);
    check_codes(out_q, rows, columns, "weights");
    check_device_tensor(quant, "quant");
    check_device_tensor(hessian_inv, "hessian_inv");
    check_device_tensor(weights, "weights");
    check_device_tensor(error, "error");

    // Stays in force until the function returns, so it covers the launch and the tensor update
    // after it.
    const ExtDeviceGuard device_guard(at::device_of(weights));
    float* w = reinterpret_cast<float*>(weights.data_ptr());
    quantize_range_cuda(reinterpret_cast<float*>(quant.data_ptr()), reinterpret_cast<const float*>(scale.data_ptr()),
                        ptr_or_null<uint16_t>(out_q), qzero, maxq,
                        reinterpret_cast<const float*>(hessian_inv.data_ptr()), w,
                        reinterpret_cast<float*>(error.data_ptr()), a, b, (int)rows, (int)columns,
                        ext_check_interrupt_queued);

    // The rows below the block absorb the block's error at once:
    // weights[b:, :] -= hessian_inv[a:b, b:]^T @ error[a:b, :]
    ext_order_host_op();
    // A slice is a view on the same storage, so the in-place update below changes weights itself.
    // When b equals rows the view is empty and the update changes nothing.
    at::Tensor rest = weights.slice(0, b);
    // The two scalars are beta = 1 and alpha = -1, which makes this a subtraction. With 1024 rows,
    // a = 128 and b = 256, the Hessian slice is 128 x 768, its transpose 768 x 128, and the error
    // slice 128 x columns; the product is 768 x columns, the shape of the remaining rows.
    rest.addmm_(hessian_inv.slice(0, a, b).slice(1, b).t(), error.slice(0, a, b), 1.0, -1.0);
}

// Takes neither a Hessian nor an error matrix, and makes no update of later rows after the launch.
// The weights buffer is the only matrix passed besides the optional codes, so a caller that still
// needs the original values must keep a copy.
void quantize_range_inplace(at::Tensor weights, at::Tensor scale, at::Tensor out_q, float qzero, float maxq, int a,
                            int b) {
    check_dtype(weights, "weights", at::kFloat);
    TORCH_CHECK(weights.dim() == 2, "weights must be 2-dimensional");
    const int64_t rows = weights.size(0), columns = weights.size(1);
    check_int_extent(rows, "weights rows");
    check_int_extent(columns, "weights columns");
    check_row_range(a, b, rows);
    check_scale(scale, columns);
    check_codes(out_q, rows, columns, "weights");
    check_device_tensor(weights, "weights");

    const ExtDeviceGuard device_guard(at::device_of(weights));
    quantize_range_inplace_cuda(reinterpret_cast<float*>(weights.data_ptr()),
                                reinterpret_cast<const float*>(scale.data_ptr()), ptr_or_null<uint16_t>(out_q), qzero,
                                maxq, a, b, (int)rows, (int)columns, ext_check_interrupt_queued);
}

AnnealResult sim_anneal(const AnnealSlots& slots, uint64_t max_cost, float initial_temp, float cooling_factor,
                        float min_temp, int iterations, float norm) {
    // The search reads option 0 of every slot and draws options from each slot's range.
    for (size_t k = 0; k < slots.size(); ++k) TORCH_CHECK(!slots[k].empty(), "sim_anneal: slot ", k, " has no options");
    // With no slots there is nothing to search, and the loop above has passed trivially. This
    // returns before the temperatures are examined, so unusable settings go unreported in that
    // case.
    if (slots.empty()) return AnnealResult({}, {}, 0.0f, 0, 0.0f);
    try {
        // Called only for the exception it may throw on these settings; the result is dropped.
        sim_anneal_cooling_steps(initial_temp, cooling_factor, min_temp);
    } catch (const std::exception& e) {
        // Raises the same message again as a torch error, the kind the other checks here raise.
        TORCH_CHECK(false, e.what());
    }
    // The seed is obtained here on each call and is not a parameter, so callers can't fix it to
    // repeat a run.
    return sim_anneal_search(slots, max_cost, initial_temp, cooling_factor, min_temp, iterations, norm,
                             sim_anneal_random_seed(), ext_check_interrupt);
}
