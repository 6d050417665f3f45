// Exports of the quantized matrix object and the bit packers.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "ext_api.h"
#include "ext_common.h"
#include "hip/pack_tensor.h"
#include "hip/q_matrix.h"

void pack_rows_4(at::Tensor input, at::Tensor output) {
    ExtDeviceGuard device_guard(at::device_of(input));
    check_dtype(input, "input", at::kShort);
    check_dtype(output, "output", at::kInt);
    check_shapes(input, 0, output, 0, "input", "output");
    check_shapes(input, 1, output, 1, "input", "output", 8);
    check_tensor(input, TensorArg("input").shape({kAnySize, kAnySize}));
    check_tensor(output, TensorArg("output").shape({kAnySize, kAnySize}));

    const int rows = input.size(0);
    const int columns = input.size(1);
    pack_rows_4_cuda(reinterpret_cast<const uint16_t*>(input.data_ptr()), reinterpret_cast<uint32_t*>(output.data_ptr()),
                     rows, columns);
}

void pack_columns(at::Tensor input, at::Tensor output, int bits) {
    ExtDeviceGuard device_guard(at::device_of(input));
    check_dtype(input, "input", at::kShort);
    check_dtype(output, "output", at::kInt);
    check_shapes(input, 1, output, 1, "input", "output");
    const int64_t in_rows = input.size(0);
    const int64_t out_rows = output.size(0);
    TORCH_CHECK(out_rows == in_rows * bits / 32, "Wrong output shape for input and bitrate");
    // Only these widths have a packing kernel; any other would return with the output untouched.
    TORCH_CHECK(bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8,
                "pack_columns: bits must be 2, 3, 4, 5, 6 or 8, got ", bits);
    check_tensor(input, TensorArg("input").shape({kAnySize, kAnySize}));
    check_tensor(output, TensorArg("output").shape({kAnySize, kAnySize}));

    const int columns = input.size(1);
    pack_columns_cuda(reinterpret_cast<const uint16_t*>(input.data_ptr()), reinterpret_cast<uint32_t*>(output.data_ptr()),
                      (int)in_rows, (int)out_rows, columns, bits);
}

namespace {

constexpr int64_t max_height = 65535;

template <class T> std::vector<T> host_copy(const at::Tensor& t, int64_t count) {
    at::Tensor h = t.cpu().contiguous();
    std::vector<T> v(count);
    if (count > 0) std::memcpy(v.data(), h.data_ptr(), count * sizeof(T));  // an empty vector's data() may be null
    return v;
}

void check_present(const at::Tensor& t, const char* name, const char* format) {
    TORCH_CHECK(!is_absent(t), name, " is required for a ", format, " matrix");
}

// q_perm must hold every row index once and q_invperm, when present, its inverse; the kernels
// gather activation columns through q_perm.
void check_permutation(const at::Tensor& q_perm, const at::Tensor& q_invperm, int64_t height) {
    if (is_absent(q_perm)) return;
    TORCH_CHECK(q_perm.dim() == 1 && q_perm.size(0) == height, "q_perm must hold ", height, " entries");
    std::vector<uint16_t> perm = host_copy<uint16_t>(q_perm, height);
    std::vector<uint8_t> seen(height, 0);
    for (int64_t i = 0; i < height; ++i) {
        TORCH_CHECK(perm[i] < height && !seen[perm[i]], "q_perm is not a permutation of the ", height,
                    " rows (entry ", i, " is ", perm[i], ")");
        seen[perm[i]] = 1;
    }
    if (is_absent(q_invperm)) return;
    std::vector<uint16_t> inv = host_copy<uint16_t>(q_invperm, height);
    for (int64_t i = 0; i < height; ++i)
        TORCH_CHECK(inv[perm[i]] == i, "q_invperm is not the inverse of q_perm (entry ", perm[i], ")");
}

// The group table must describe the packed weights exactly: widths of 8, 6, 5, 4, 3 or 2 bits in
// falling order (so that the groups form the bands), the first group at packed row 0, every group
// a whole number of packed rows, the rows adding up to `height`, and the packed rows inside
// q_weight. The group map must then be the one the table implies.
void check_quilt_tables(const at::Tensor& q_weight, const at::Tensor& q_groups, const at::Tensor& q_group_map,
                        int64_t groups, int64_t height) {
    TORCH_CHECK(q_groups.dim() == 1 && q_groups.size(0) >= 2 * groups, "q_groups must hold 2 * ", groups,
                " entries");
    TORCH_CHECK(q_group_map.dim() == 1 && q_group_map.size(0) >= 2 * height, "q_group_map must hold 2 * ", height,
                " entries");
    if (groups == 0) {
        TORCH_CHECK(height == 0, "q_groups has no groups for ", height, " rows");
        return;
    }
    std::vector<uint16_t> table = host_copy<uint16_t>(q_groups, 2 * groups);
    std::vector<int64_t> group_rows(groups);
    TORCH_CHECK(table[1] == 0, "q_groups: group 0 starts at packed row ", table[1], ", not 0");
    int64_t counted = 0;
    int prev_bits = 8;
    for (int64_t g = 0; g < groups; ++g) {
        const int bits = table[2 * g];
        TORCH_CHECK(bits == 8 || bits == 6 || bits == 5 || bits == 4 || bits == 3 || bits == 2, "q_groups: group ", g,
                    " has unsupported bit width ", bits);
        TORCH_CHECK(bits <= prev_bits, "q_groups: group ", g, " (", bits, " bits) follows a group of ", prev_bits,
                    " bits; groups must come in falling bit width");
        prev_bits = bits;
        int64_t rows;
        if (g < groups - 1) {
            const int64_t packed = (int64_t)table[2 * g + 3] - table[2 * g + 1];
            TORCH_CHECK(packed >= 0 && (packed * 32) % bits == 0, "q_groups: group ", g, " spans ", packed,
                        " packed rows, not a whole number of ", bits, "-bit rows");
            rows = packed * 32 / bits;
        } else {
            rows = height - counted;
            TORCH_CHECK(rows >= 0, "q_groups: the groups hold more rows than the matrix's ", height);
            TORCH_CHECK((rows * bits) % 32 == 0, "q_groups: the last group's ", rows, " rows at ", bits,
                        " bits do not fill whole packed rows");
            const int64_t end = table[2 * g + 1] + rows * bits / 32;
            TORCH_CHECK(end <= q_weight.size(0), "q_groups: the groups need ", end, " packed rows, q_weight has ",
                        q_weight.size(0));
        }
        group_rows[g] = rows;
        counted += rows;
    }

    std::vector<uint16_t> map = host_copy<uint16_t>(q_group_map, 2 * height);
    int64_t r = 0;
    for (int64_t g = 0; g < groups; ++g)
        for (int64_t i = 0; i < group_rows[g]; ++i, ++r)
            TORCH_CHECK(map[2 * r] == g && map[2 * r + 1] == group_rows[g] - i, "q_group_map does not match q_groups at row ",
                        r);
}

// The kernels take the group of the row in storage position s as s / groupsize (the last group
// taking any rest), with groupsize the smallest power of two for which the groups cover the
// height. Reordering by g_idx puts the rows of group 0 first, then those of group 1, and so on, so
// every group must hold exactly the rows that this rule gives it; a group of another size would
// lend its neighbours' scales and zeros to some of its rows.
void check_group_sizes(const int32_t* g_idx, int64_t height, int64_t groups) {
    int64_t groupsize = 1;
    while (groups * groupsize < height) groupsize *= 2;
    std::vector<int64_t> count(groups, 0), expected(groups, 0);
    for (int64_t r = 0; r < height; ++r) {
        count[g_idx[r]]++;
        expected[std::min(r / groupsize, groups - 1)]++;
    }
    for (int64_t g = 0; g < groups; ++g)
        TORCH_CHECK(count[g] == expected[g], "gptq_g_idx: group ", g, " has ", count[g], " rows, but the kernels take ",
                    "storage row / groupsize (", groupsize, " rows per group) as a row's group, which gives it ",
                    expected[g], ": the sorted groups must line up with storage row / groupsize");
}

}  // namespace

uintptr_t make_q_matrix(at::Tensor q_weight, at::Tensor q_perm, at::Tensor q_invperm, at::Tensor q_scale,
                        at::Tensor q_scale_max, at::Tensor q_groups, at::Tensor q_group_map,
                        at::Tensor gptq_qzeros, at::Tensor gptq_scales, at::Tensor gptq_g_idx, at::Tensor bias,
                        at::Tensor temp_dq, int max_dq_rows) {
    check_dtype(q_weight, "q_weight", at::kInt);
    check_dtype_opt(q_perm, "q_perm", at::kShort);
    check_dtype_opt(q_invperm, "q_invperm", at::kShort);
    check_dtype_opt(q_scale, "q_scale", at::kInt);
    check_dtype_opt(q_scale_max, "q_scale_max", at::kHalf);
    check_dtype_opt(q_groups, "q_groups", at::kShort);
    check_dtype_opt(q_group_map, "q_group_map", at::kShort);
    check_dtype_opt(gptq_qzeros, "gptq_qzeros", at::kInt);
    check_dtype_opt(gptq_scales, "gptq_scales", at::kHalf);
    check_dtype_opt(gptq_g_idx, "gptq_g_idx", at::kInt);
    check_dtype_opt(bias, "bias", at::kHalf);

    check_shapes(q_perm, 0, q_invperm, 0, "q_perm", "q_invperm");

    const int device = q_weight.device().has_index() ? q_weight.device().index() : 0;
    TORCH_CHECK(q_weight.dim() == 2, "q_weight must be a 2-dimensional tensor");
    const int64_t width = q_weight.size(1);

    const bool quilt = !is_absent(q_scale);
    int64_t groups, height;
    if (quilt) {
        check_shapes(q_weight, 1, q_scale, 1, "q_weight", "q_scale", 8);
        check_shapes(q_scale_max, 0, q_scale, 0, "q_scale_max", "q_scale");
        groups = q_scale.size(0);
        height = q_invperm.size(0);
    } else {
        check_shapes(q_weight, 1, gptq_qzeros, 1, "q_weight", "gptq_qzeros", 8);
        check_shapes(q_weight, 1, gptq_scales, 1, "q_weight", "gptq_scales");
        groups = gptq_qzeros.size(0);
        height = q_weight.size(0) * 8;
    }
    check_shapes_opt(q_weight, 1, bias, 0, "q_weight", "bias", bias);
    // One value per column: a bias with a trailing empty dimension would hold none.
    TORCH_CHECK(is_absent(bias) || bias.numel() == width, "q_weight and bias have incompatible shapes");
    if (!is_absent(temp_dq)) {
        const uint64_t rows = std::min((uint64_t)height, (uint64_t)(int64_t)max_dq_rows);
        // Counted in elements: a trailing size 0 leaves a buffer of leading size N with no room at all.
        TORCH_CHECK((uint64_t)temp_dq.numel() >= rows * (uint64_t)width, "Insufficient size of temp_dq buffer");
    }

    // Model data comes from outside: refuse what would make the kernels read or write out of bounds
    // or misread the weights, before anything is modified.
    TORCH_CHECK(height <= max_height, "QMatrix height ", height, " exceeds ", max_height,
                " (row permutations are 16-bit)");
    // The fused kernels read the packed weights four columns (16 bytes) at a time; rows are a
    // multiple of 8 words long, so an aligned start aligns every row.
    check_tensor(q_weight, TensorArg("q_weight").shape({kAnySize, width}).aligned(16));
    check_tensor(q_perm, TensorArg("q_perm").opt().shape({height}));
    check_tensor(q_invperm, TensorArg("q_invperm").opt().shape({height}));
    // The bias add reads and writes 16-byte units of 8 halves.
    check_tensor(bias, TensorArg("bias").opt().shape({width}).aligned(16));
    check_device_tensor_opt(temp_dq, "temp_dq");
    // The reconstruct path writes halves into temp_dq: a narrower element type would be overrun.
    check_dtype_opt(temp_dq, "temp_dq", at::kHalf);
    if (quilt) {
        check_present(q_scale_max, "q_scale_max", "quilt");
        check_present(q_groups, "q_groups", "quilt");
        check_present(q_group_map, "q_group_map", "quilt");
        check_tensor(q_scale, TensorArg("q_scale").shape({groups, width / 8}));
        check_tensor(q_scale_max, TensorArg("q_scale_max").shape({groups}));
        check_tensor(q_groups, TensorArg("q_groups").shape({kAnySize}));
        check_tensor(q_group_map, TensorArg("q_group_map").shape({kAnySize}));
        check_quilt_tables(q_weight, q_groups, q_group_map, groups, height);
        check_permutation(q_perm, q_invperm, height);
    } else {
        TORCH_CHECK(!is_absent(gptq_qzeros), "gptq_qzeros is required for a GPTQ matrix (q_scale is absent)");
        check_present(gptq_scales, "gptq_scales", "GPTQ");
        check_tensor(gptq_qzeros, TensorArg("gptq_qzeros").shape({groups, width / 8}));
        check_tensor(gptq_scales, TensorArg("gptq_scales").shape({kAnySize, width}));
        TORCH_CHECK(groups >= 1 || height == 0, "gptq_qzeros has no groups for ", height, " rows");
        // The format is told from the zero-point pointer, which an empty tensor does not have.
        TORCH_CHECK(gptq_qzeros.numel() > 0 || height == 0, "gptq_qzeros is empty: a GPTQ matrix of ", height,
                    " rows needs at least one column");
        TORCH_CHECK(gptq_scales.size(0) >= groups, "gptq_scales holds ", gptq_scales.size(0), " groups, gptq_qzeros ",
                    groups);
        if (!is_absent(gptq_g_idx)) {
            check_cpu_tensor(gptq_g_idx, "gptq_g_idx");
            TORCH_CHECK(gptq_g_idx.dim() == 1 && gptq_g_idx.size(0) == height, "gptq_g_idx must hold ", height,
                        " entries");
            TORCH_CHECK(!is_absent(q_perm) && !is_absent(q_invperm) && q_perm.size(0) == height,
                        "q_perm and q_invperm of ", height, " entries are required with gptq_g_idx");
            const int32_t* g_idx = gptq_g_idx.data_ptr<int32_t>();
            for (int64_t r = 0; r < height; ++r)
                TORCH_CHECK(g_idx[r] >= 0 && g_idx[r] < groups, "gptq_g_idx[", r, "] = ", g_idx[r],
                            " is outside [0, ", groups, ")");
            check_group_sizes(g_idx, height, groups);
        } else {
            check_permutation(q_perm, q_invperm, height);
        }
    }

    QMatrix* m = new QMatrix(device, (int)height, (int)width, (int)groups, ptr_or_null<uint32_t>(q_weight),
                             ptr_or_null<uint16_t>(q_perm), ptr_or_null<uint16_t>(q_invperm),
                             ptr_or_null<uint32_t>(q_scale), ptr_or_null<half>(q_scale_max),
                             ptr_or_null<uint16_t>(q_groups), ptr_or_null<uint16_t>(q_group_map),
                             ptr_or_null<uint32_t>(gptq_qzeros), ptr_or_null<half>(gptq_scales),
                             ptr_or_null<uint32_t>(gptq_g_idx), ptr_or_null<half>(bias), ptr_or_null<half>(temp_dq),
                             max_dq_rows);
    if (m->failed) {
        delete m;
        throw std::runtime_error("CUDA out of memory");
    }
    // The object points into all of these (gptq_g_idx is read during construction only).
    return handle_register(m, ext_handles::present({q_weight, q_perm, q_invperm, q_scale, q_scale_max, q_groups,
                                                    q_group_map, gptq_qzeros, gptq_scales, bias, temp_dq}));
}

void free_q_matrix(uintptr_t handle) { handle_free<QMatrix>(handle, "QMatrix"); }

void reconstruct(uintptr_t q_handle, at::Tensor output) {
    QMatrix* m = handle_get<QMatrix>(q_handle, "QMatrix");
    TORCH_CHECK(output.dim() == 2 && output.size(0) == m->height && output.size(1) == m->width,
                "Output tensor doesn't match shape of QMatrix");
    check_dtype(output, "output", at::kHalf);
    check_device_tensor(output, "output");
    ExtDeviceGuard device_guard(at::device_of(output));
    m->reconstruct(reinterpret_cast<half*>(output.data_ptr()), 0, 0);
}
