// Normalization: RMS and layer norm of whole rows, layer norm of each head of a row.
#include "ext_api.h"
#include "ext_common.h"
#include "hip/head_norm.h"
#include "hip/layer_norm.h"
#include "hip/rms_norm.h"

namespace {

// Checks the arguments of the normalization exports, then launches the matching kernel on raw half
// pointers. The row norms share check_row_tensors and check_row_width and take x as rows x dim;
// the head norm does its own shape checks because it accepts further leading dimensions. Element
// types, shapes and devices must be settled before the pointer casts, since a raw pointer carries
// none of them. The variants with a trailing underscore call the plain ones with x as both input
// and output.
const half* half_ptr(const at::Tensor& t) { return reinterpret_cast<const half*>(t.data_ptr()); }
half* half_ptr_mut(const at::Tensor& t) { return reinterpret_cast<half*>(t.data_ptr()); }

// The row norms have compiled instances for rows of 1 to 32768 columns only; a launch with any
// other width would do nothing, so it is refused here.
void check_row_width(const char* fn, int64_t dim) {
    TORCH_CHECK(dim >= 1 && dim <= RMS_NORM_MAX_DIM, fn, ": row width ", dim,
                " is not supported, rows must have 1 to ", RMS_NORM_MAX_DIM, " columns");
}

// x.size(dx) == y.size(dy) for dimensions counted from the end (-1, -2), with the shape message.
void check_shapes_from_end(const at::Tensor& x, int dx, const at::Tensor& y, int dy, const char* x_name,
                           const char* y_name) {
    // Dimension -2 exists only in a tensor of at least two dimensions, so dim() is compared with
    // -dx first; otherwise size() would raise its own error instead of the shape message.
    TORCH_CHECK(x.dim() >= -dx && y.dim() >= -dy && x.size(dx) == y.size(dy), x_name, " and ", y_name,
                " have incompatible shapes");
}

// The kernels walk x and y as rows x dim and w, b as dim values without strides.
void check_row_tensors(const char* fn, const at::Tensor& x, const at::Tensor& w, const at::Tensor& b,
                       const at::Tensor& y) {
    TORCH_CHECK(x.dim() == 2 && y.dim() == 2, fn, ": x and y must be 2-dimensional (rows, dim)");
    // rms_norm passes an undefined tensor for b. Asking such a tensor for its device raises an
    // error, so defined() has to be tested before is_absent.
    TORCH_CHECK(w.dim() == 1 && (!b.defined() || is_absent(b) || b.dim() == 1), fn,
                ": w and b must be 1-dimensional");
    check_device_tensor(x, "x");
    check_device_tensor(w, "w");
    if (b.defined()) check_device_tensor_opt(b, "b");
    check_device_tensor(y, "y");
    TORCH_CHECK(x.size(0) <= INT32_MAX, fn, ": too many rows");
}

}  // namespace

void rms_norm(at::Tensor x, at::Tensor w, at::Tensor y, float epsilon) {
    check_dtype(x, "x", at::kHalf);
    check_dtype(w, "w", at::kHalf);
    check_dtype(y, "y", at::kHalf);
    check_shapes(x, 1, w, 0, "x", "w");
    check_shapes(x, 0, y, 0, "x", "y");
    check_shapes(x, 1, y, 1, "x", "y");
    check_row_tensors("rms_norm", x, w, at::Tensor(), y);
    const int64_t rows = x.size(0), dim = x.size(1);
    check_row_width("rms_norm", dim);
    // The width check comes before this return, so an x without rows but with an unsupported width
    // is still refused.
    if (rows == 0) return;

    const ExtDeviceGuard device_guard(at::device_of(x));
    rms_norm_cuda(half_ptr(x), half_ptr(w), half_ptr_mut(y), epsilon, (int)rows, (int)dim);
}

// With x as its own output the comparisons of x and y hold trivially, and the kernel reads and
// writes the same memory.
void rms_norm_(at::Tensor x, at::Tensor w, float epsilon) { rms_norm(x, w, x, epsilon); }

void layer_norm(at::Tensor x, at::Tensor w, at::Tensor b, at::Tensor y, float epsilon) {
    check_dtype(x, "x", at::kHalf);
    check_dtype(w, "w", at::kHalf);
    // A missing bias must arrive as a meta tensor, not an undefined one, because this check asks b
    // for its device.
    check_dtype_opt(b, "b", at::kHalf);
    check_dtype(y, "y", at::kHalf);
    check_shapes(x, 1, w, 0, "x", "w");
    check_shapes(x, 0, y, 0, "x", "y");
    check_shapes(x, 1, y, 1, "x", "y");
    // b appears twice: first as the tensor compared, last as the one whose absence skips the
    // comparison.
    check_shapes_opt(b, 0, w, 0, "b", "w", b);
    check_row_tensors("layer_norm", x, w, b, y);
    const int64_t rows = x.size(0), dim = x.size(1);
    check_row_width("layer_norm", dim);
    if (rows == 0) return;

    const ExtDeviceGuard device_guard(at::device_of(x));
    // An absent bias reaches the kernel as a null pointer, while x, w and y have been checked to
    // be device tensors.
    layer_norm_cuda(half_ptr(x), half_ptr(w), ptr_or_null<const half>(b), half_ptr_mut(y), epsilon, (int)rows,
                    (int)dim);
}

void layer_norm_(at::Tensor x, at::Tensor w, at::Tensor b, float epsilon) { layer_norm(x, w, b, x, epsilon); }

void head_norm(at::Tensor x, at::Tensor w, at::Tensor b, at::Tensor y, float epsilon) {
    check_dtype(x, "x", at::kHalf);
    check_dtype(w, "w", at::kHalf);
    check_dtype_opt(b, "b", at::kHalf);
    check_dtype(y, "y", at::kHalf);
    // The heads are the last two dimensions of x, so they are matched from the end: x of shape (2,
    // 5, 8, 64) goes with w of shape (8, 64).
    check_shapes_from_end(x, -1, w, -1, "x", "w");
    check_shapes_from_end(x, -2, w, -2, "x", "w");
    check_shapes(x, 0, y, 0, "x", "y");
    check_shapes(x, 1, y, 1, "x", "y");
    check_shapes_opt(b, 0, w, 0, "b", "w", b);
    check_shapes_opt(b, 1, w, 1, "b", "w", b);
    check_device_tensor(x, "x");
    check_device_tensor(w, "w");
    check_device_tensor_opt(b, "b");
    check_device_tensor(y, "y");

    const int64_t head_dim = x.size(-1), num_heads = x.size(-2);
    // An empty x has to leave here: with zero heads or a zero head_dim the divisions below would
    // divide by zero.
    if (x.numel() == 0) return;
    TORCH_CHECK(head_dim >= 2 && head_dim <= HEAD_NORM_MAX_DIM && head_dim % 2 == 0, "head_norm: head_dim ",
                head_dim, " is not supported, heads must have an even number of 2 to ", HEAD_NORM_MAX_DIM,
                " elements");
    // All leading dimensions fold into rows: shape (2, 5, 8, 64) has 5120 elements, 5120 / 64 / 8
    // = 10 rows of 8 heads.
    const int64_t rows = x.numel() / head_dim / num_heads;
    const int64_t values = rows * num_heads * head_dim;
    // Only the first two dimensions of x and y are compared; y must still hold every value written.
    TORCH_CHECK(y.numel() >= values, "head_norm: y has ", y.numel(), " elements, fewer than the ", values,
                " that x normalizes into it");
    // One weight (and bias) row per head.
    TORCH_CHECK(w.numel() >= num_heads * head_dim, "head_norm: w must hold num_heads rows of head_dim weights");
    TORCH_CHECK(is_absent(b) || b.numel() >= num_heads * head_dim,
                "head_norm: b must hold num_heads rows of head_dim biases");
    TORCH_CHECK(rows <= INT32_MAX && num_heads <= INT32_MAX, "head_norm: too many rows");

    const ExtDeviceGuard device_guard(at::device_of(x));
    head_norm_cuda(half_ptr(x), half_ptr(w), ptr_or_null<const half>(b), half_ptr_mut(y), epsilon, (int)rows,
                   (int)num_heads, (int)head_dim);
}

void head_norm_(at::Tensor x, at::Tensor w, at::Tensor b, float epsilon) { head_norm(x, w, b, x, epsilon); }
