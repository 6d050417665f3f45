// Key/value cache conversion: windows of cache positions and whole tensors between half precision
// and the 8-bit and 4-bit forms.
#include <climits>

#include "ext_api.h"
#include "ext_common.h"
#include "hip/cache.h"

namespace {

// Positions [offset, offset + width) of the first batch_size entries must lie inside a cache of
// size(0) entries by size(1) positions; refused before anything is written.
void check_window(const char* fn, const at::Tensor& t, int batch_size, int offset, int width) {
    // A batch_size of 0 is accepted and gives an empty window. The later size checks depend on
    // this bound, because they compute the start of the last entry as (batch_size - 1) * stride.
    TORCH_CHECK(batch_size >= 0 && batch_size <= t.size(0), fn, ": batch_size ", batch_size,
                " is outside the cache's ", t.size(0), " batch entries");
    // The sum is widened before adding, since two large ints could wrap to a negative end and
    // pass. The end is exclusive: in a cache of 2048 positions, offset 2000 with width 48 ends at
    // 2048 and passes, while width 49 is refused.
    TORCH_CHECK(offset >= 0 && width >= 0 && (int64_t)offset + width <= t.size(1), fn, ": positions [", offset,
                ", ", (int64_t)offset + width, ") are outside the cache's ", t.size(1), " positions");
}

void check_cache_tensor(const char* fn, const at::Tensor& t, const char* name) {
    // The callers take size(2) * size(3) as the number of values per position, which is right only
    // for exactly this layout.
    TORCH_CHECK(t.dim() == 4, fn, ": ", name, " must be 4-dimensional (batch, positions, heads, head_dim)");
    check_device_tensor(t, name);
}

// Once two tensors have passed, a window or extent check made on one of them holds for the other
// too; the exports rely on this and check only one.
void check_same_4(const at::Tensor& a, const at::Tensor& b, const char* a_name, const char* b_name) {
    for (int d = 0; d < 4; ++d) check_shapes(a, d, b, d, a_name, b_name);
}

// Sizes 0..2 equal and the half tensor's last size twice the packed one's.
void check_packed(const at::Tensor& h, const at::Tensor& q, const char* first, const char* second,
                  bool half_first) {
    // x and y follow the order of the two names, so that a mismatch in the first three sizes is
    // reported under the right tensor names.
    const at::Tensor& x = half_first ? h : q;
    const at::Tensor& y = half_first ? q : h;
    for (int d = 0; d < 3; ++d) check_shapes(x, d, y, d, first, second);
    // One byte holds two 4-bit values: a head_dim of 128 in the half tensor goes with 64 in the
    // packed one.
    check_shapes(h, 3, q, 3, first, second, 2);
}

// The 8-bit window widened to whole 8-value units must end inside the tensor for the last entry.
void check_fp8_extent(const char* fn, const at::Tensor& t, int batch_size, int offset, int width) {
    if (batch_size == 0) return;
    const int64_t tsize = t.size(2) * t.size(3), stride = t.size(1) * tsize;
    const int64_t first = (int64_t)offset * tsize, last = (int64_t)(offset + width) * tsize;
    // Rounds the start down and the end up to whole units. With 12 values per position, offset 2
    // and width 1 cover values 24 to 36, which widen to 24 to 40. A single entry of 3 positions
    // has 36 values and is refused; one of 4 positions has 48 and passes.
    const int64_t min = first - first % 8;
    const int64_t max = min + 8 * ((last - min + 7) / 8);
    TORCH_CHECK((batch_size - 1) * stride + max <= t.numel(), fn,
                ": the window rounded out to whole units of 8 values reaches past the end of the tensor");
}

// Scales the 4-bit window reads or writes: one per 32 values, up to the end of its last block.
void check_q4_scales(const char* fn, const at::Tensor& scales, const char* name, const at::Tensor& values,
                     int batch_size, int offset, int width) {
    check_dtype(scales, name, at::kHalf);
    check_device_tensor(scales, name);
    // Must come before the end is computed, where a batch_size of 0 would give a negative multiple
    // of stride.
    if (batch_size == 0) return;
    const int64_t tsize = values.size(2) * values.size(3), stride = values.size(1) * tsize;
    // Counts whole blocks of 256 values only. A window smaller than one block needs no scales and
    // returns below.
    const int64_t blocks = (int64_t)width * tsize / 256;
    if (blocks == 0) return;
    // Scales are indexed from the start of the cache, not of the window, so the values before the
    // window count too. With one entry, 48 values per position, offset 1 and width 6, the 288
    // values hold one block, end is 48 + 256 = 304, and 304 / 32 rounds up to 10 scales.
    const int64_t end = (batch_size - 1) * stride + (int64_t)offset * tsize + 256 * blocks;
    const int64_t needed = (end + 31) / 32;
    TORCH_CHECK(scales.numel() >= needed, fn, ": ", name, " holds ", scales.numel(), " scales, fewer than the ",
                needed, " the window needs");
}

}  // namespace

// Validates everything first, then passes the kernel function a flat view in which entry b starts
// at b * stride. A cache of 2048 positions, 32 heads and head_dim 128 has 4096 values per
// position, so offset 10 and width 2 become value offset 40960 and value width 8192.
void fp16_to_fp8(at::Tensor in_tensor, at::Tensor out_tensor, int batch_size, int offset, int width) {
    check_dtype(in_tensor, "in_tensor", at::kHalf);
    check_dtype(out_tensor, "out_tensor", at::kByte, "kUInt8");
    // The guard lives until the function returns, so it also covers the conversion call at the
    // end.
    const ExtDeviceGuard device_guard(at::device_of(in_tensor));
    check_same_4(in_tensor, out_tensor, "in_tensor", "out_tensor");
    check_cache_tensor("fp16_to_fp8", in_tensor, "in_tensor");
    check_cache_tensor("fp16_to_fp8", out_tensor, "out_tensor");
    check_window("fp16_to_fp8", in_tensor, batch_size, offset, width);
    // Comes after check_window, which has already bounded offset and width. Both tensors have the
    // same shape, so checking the input covers the output.
    check_fp8_extent("fp16_to_fp8", in_tensor, batch_size, offset, width);

    const int tsize = (int)(in_tensor.size(2) * in_tensor.size(3));
    const int stride = (int)(in_tensor.size(1) * tsize);
    array_fp16_to_fp8_cuda(reinterpret_cast<const half*>(in_tensor.data_ptr()),
                           reinterpret_cast<unsigned char*>(out_tensor.data_ptr()), stride, batch_size,
                           offset * tsize, width * tsize);
}

// Mirror of fp16_to_fp8. The 8-bit form stores one byte per value, so the shapes must be equal,
// without the halved last size of the 4-bit form.
void fp8_to_fp16(at::Tensor in_tensor, at::Tensor out_tensor, int batch_size, int offset, int width) {
    check_dtype(in_tensor, "in_tensor", at::kByte, "kUInt8");
    check_dtype(out_tensor, "out_tensor", at::kHalf);
    const ExtDeviceGuard device_guard(at::device_of(in_tensor));
    check_same_4(in_tensor, out_tensor, "in_tensor", "out_tensor");
    check_cache_tensor("fp8_to_fp16", in_tensor, "in_tensor");
    check_cache_tensor("fp8_to_fp16", out_tensor, "out_tensor");
    check_window("fp8_to_fp16", in_tensor, batch_size, offset, width);
    check_fp8_extent("fp8_to_fp16", in_tensor, batch_size, offset, width);

    const int tsize = (int)(in_tensor.size(2) * in_tensor.size(3));
    const int stride = (int)(in_tensor.size(1) * tsize);
    array_fp8_to_fp16_cuda(reinterpret_cast<const unsigned char*>(in_tensor.data_ptr()),
                           reinterpret_cast<half*>(out_tensor.data_ptr()), stride, batch_size, offset * tsize,
                           width * tsize);
}

// Keys and values go through one call that takes a single stride, offset and width, so both pairs
// must agree in shape. These numbers count values of the half tensors, not packed bytes.
void fp16_to_q4_kv(at::Tensor k_in, at::Tensor k_out, at::Tensor k_scales, at::Tensor v_in, at::Tensor v_out,
                   at::Tensor v_scales, int batch_size, int offset, int width) {
    const char* fn = "fp16_to_q4_kv";
    check_dtype(k_in, "k_in", at::kHalf);
    check_dtype(k_out, "k_out", at::kByte, "kUInt8");
    const ExtDeviceGuard device_guard(at::device_of(k_in));
    check_packed(k_in, k_out, "k_in", "k_out", true);
    check_packed(v_in, v_out, "v_in", "v_out", true);
    check_same_4(k_in, v_in, "k_in", "v_in");
    // The kernels read and write every tensor through raw pointers of these types.
    check_dtype(v_in, "v_in", at::kHalf);
    check_dtype(v_out, "v_out", at::kByte, "kUInt8");
    // The first element has to spell out std::pair, because the list's element type is deduced
    // from it; the braced ones then convert to that type. Pointers avoid copying the tensor
    // handles.
    for (auto [t, name] : {std::pair{&k_in, "k_in"}, {&k_out, "k_out"}, {&v_in, "v_in"}, {&v_out, "v_out"}})
        check_cache_tensor(fn, *t, name);
    check_window(fn, k_in, batch_size, offset, width);
    check_q4_scales(fn, k_scales, "k_scales", k_in, batch_size, offset, width);
    // Measured against k_in as well, which is valid because v_in was found to have the same shape.
    check_q4_scales(fn, v_scales, "v_scales", k_in, batch_size, offset, width);

    const int tsize = (int)(k_in.size(2) * k_in.size(3));
    const int stride = (int)(k_in.size(1) * tsize);
    array_fp16_to_q4_kv_cuda(reinterpret_cast<const half*>(k_in.data_ptr()),
                             reinterpret_cast<unsigned char*>(k_out.data_ptr()),
                             reinterpret_cast<half*>(k_scales.data_ptr()),
                             reinterpret_cast<const half*>(v_in.data_ptr()),
                             reinterpret_cast<unsigned char*>(v_out.data_ptr()),
                             reinterpret_cast<half*>(v_scales.data_ptr()), stride, batch_size, offset * tsize,
                             width * tsize);
}

// Here the half tensors are the outputs, so the window, the scale counts and the stride are all
// taken from k_out; k_in's last size is only half as large.
void q4_to_fp16_kv(at::Tensor k_in, at::Tensor k_out, at::Tensor k_scales, at::Tensor v_in, at::Tensor v_out,
                   at::Tensor v_scales, int batch_size, int offset, int width) {
    const char* fn = "q4_to_fp16_kv";
    check_dtype(k_in, "k_in", at::kByte, "kUInt8");
    check_dtype(k_out, "k_out", at::kHalf);
    const ExtDeviceGuard device_guard(at::device_of(k_in));
    // The output is passed first because check_packed expects the half tensor in that place.
    check_packed(k_out, k_in, "k_out", "k_in", true);
    check_packed(v_out, v_in, "v_out", "v_in", true);
    check_same_4(k_in, v_in, "k_in", "v_in");
    check_dtype(v_in, "v_in", at::kByte, "kUInt8");
    check_dtype(v_out, "v_out", at::kHalf);
    for (auto [t, name] : {std::pair{&k_in, "k_in"}, {&k_out, "k_out"}, {&v_in, "v_in"}, {&v_out, "v_out"}})
        check_cache_tensor(fn, *t, name);
    check_window(fn, k_out, batch_size, offset, width);
    check_q4_scales(fn, k_scales, "k_scales", k_out, batch_size, offset, width);
    check_q4_scales(fn, v_scales, "v_scales", k_out, batch_size, offset, width);

    const int tsize = (int)(k_out.size(2) * k_out.size(3));
    const int stride = (int)(k_out.size(1) * tsize);
    // This function takes the scales before the output, unlike array_fp16_to_q4_kv_cuda, which
    // takes them after it.
    array_q4_to_fp16_kv_cuda(reinterpret_cast<const unsigned char*>(k_in.data_ptr()),
                             reinterpret_cast<const half*>(k_scales.data_ptr()),
                             reinterpret_cast<half*>(k_out.data_ptr()),
                             reinterpret_cast<const unsigned char*>(v_in.data_ptr()),
                             reinterpret_cast<const half*>(v_scales.data_ptr()),
                             reinterpret_cast<half*>(v_out.data_ptr()), stride, batch_size, offset * tsize,
                             width * tsize);
}

// Works on element counts alone, so the shapes of in and out may differ as long as out has twice
// as many elements.
void matrix_q4_to_fp16(at::Tensor in, at::Tensor scales, at::Tensor out) {
    TORCH_CHECK(in.numel() * 2 == out.numel(), "matrix_q4_to_fp16: tensor size mismatch");
    check_dtype(in, "in", at::kByte);
    check_dtype(out, "out", at::kHalf);
    const ExtDeviceGuard device_guard(at::device_of(in));
    check_device_tensor(in, "in");
    check_device_tensor(out, "out");
    check_dtype(scales, "scales", at::kHalf);
    check_device_tensor(scales, "scales");
    // Eight scales per whole block of 256 values, one for every 32. Dividing first leaves out a
    // partial block: 1024 values need 32 scales, and 1000 values need 24.
    const int64_t needed = out.numel() / 256 * 8;
    TORCH_CHECK(scales.numel() >= needed, "matrix_q4_to_fp16: scales holds ", scales.numel(),
                " scales, fewer than the ", needed, " the tensor needs");

    matrix_q4_to_fp16_cuda(reinterpret_cast<const uint8_t*>(in.data_ptr()),
                           reinterpret_cast<const half*>(scales.data_ptr()), reinterpret_cast<half*>(out.data_ptr()),
                           (int)out.numel());
}

void matrix_fp16_to_q4(at::Tensor in, at::Tensor out, at::Tensor scales) {
    TORCH_CHECK(out.numel() * 2 == in.numel(), "matrix_fp16_to_q4: tensor size mismatch");
    check_dtype(in, "in", at::kHalf);
    check_dtype(out, "out", at::kByte);
    const ExtDeviceGuard device_guard(at::device_of(in));
    check_device_tensor(in, "in");
    check_device_tensor(out, "out");
    check_dtype(scales, "scales", at::kHalf);
    check_device_tensor(scales, "scales");
    // The same count as in matrix_q4_to_fp16, taken from the half tensor, which is the input here.
    // The scales are written in this direction, so a short buffer would mean writes past its end.
    const int64_t needed = in.numel() / 256 * 8;
    TORCH_CHECK(scales.numel() >= needed, "matrix_fp16_to_q4: scales holds ", scales.numel(),
                " scales, fewer than the ", needed, " the tensor needs");

    matrix_fp16_to_q4_cuda(reinterpret_cast<const half*>(in.data_ptr()), reinterpret_cast<uint8_t*>(out.data_ptr()),
                           reinterpret_cast<half*>(scales.data_ptr()), (int)in.numel());
}
