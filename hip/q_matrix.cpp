#include "hip/q_matrix.h"

#include <vector>

#include "hip/q_gemm_kernel.h"
#include "hip/quant/qformat.h"

// Also the work-group size: work-item t loads perm_block[t], so 128 work-items fill the 128-entry
// block. The two must change together.
#define RECONS_ROWS 128
#define RECONS_COLS 128
// 128 work-items times the four columns that each one decodes.
#define RECONS_GPTQ_COLS 512

// ---- construction ----------------------------------------------------------------------------

QMatrix::QMatrix(const int _device, const int _height, const int _width, const int _groups, uint32_t* _q_weight,
                 uint16_t* _q_perm, uint16_t* _q_invperm, uint32_t* _q_scale, half* _q_scale_max,
                 uint16_t* _q_groups, uint16_t* _q_group_map, uint32_t* _gptq_qzeros, half* _gptq_scales,
                 uint32_t* _gptq_g_idx, half* _bias, half* _temp_dq, const int _max_dq_rows)
    : device(_device), height(_height), width(_width), groups(_groups), temp_dq(_temp_dq), max_dq_rows(_max_dq_rows) {
    (void)hipSetDevice(device);
    failed = false;

    cuda_q_weight = _q_weight;
    cuda_q_perm = _q_perm;
    cuda_q_invperm = _q_invperm;
    cuda_q_scale = _q_scale;
    cuda_q_scale_max = _q_scale_max;
    cuda_q_groups = _q_groups;
    cuda_q_group_map = _q_group_map;
    cuda_gptq_qzeros = _gptq_qzeros;
    cuda_gptq_scales = _gptq_scales;
    cuda_bias = _bias;
    // The zero points alone decide which format the matrix is treated as.
    is_gptq = cuda_gptq_qzeros != nullptr;

    gptq_groupsize = 0;
    if (is_gptq) {
        // Doubles up to the smallest power of two that covers the height: 32 groups over 4096 rows
        // give 128, and so do 32 groups over 4000 rows, since 32 * 64 is only 2048.
        gptq_groupsize = 1;
        while ((long long)groups * gptq_groupsize < height) gptq_groupsize *= 2;
    }

    rows_8 = rows_6 = rows_5 = rows_4 = rows_3 = rows_2 = 0;
    kernel_p = 0;

    if (is_gptq) {
        // rows_8, rows_6 and rows_5 stay 0, so storage rows 0 to height - 1 form the 4-bit band
        // and the 3-bit and 2-bit bands are empty.
        rows_4 = rows_3 = rows_2 = height;
        // Must run before the shuffle below, because it picks codes out of the stored order, eight
        // to a word. On failure the early return skips the shuffle as well.
        if (_gptq_g_idx && !make_sequential(_gptq_g_idx)) {
            failed = true;
            return;
        }
    } else if (groups > 0) {
        // Two entries per group: its bit width, then its first packed row. The copy blocks, so the
        // loop below can read the table at once.
        std::vector<uint16_t> cpu_groups(2 * (size_t)groups);
        (void)hipMemcpy(cpu_groups.data(), cuda_q_groups, groups * 2 * sizeof(uint16_t), hipMemcpyDeviceToHost);
        int totals[9] = {};
        int counted = 0;
        for (int g = 0; g < groups; ++g) {
            const int bits = cpu_groups[2 * g];
            // A packed row holds 32 bits per column, so 16 packed rows of 4-bit codes are 16 * 32
            // / 4 = 128 matrix rows. The last group has no successor to subtract from and takes
            // what is left of the height.
            const int rows = g < groups - 1 ? (cpu_groups[2 * g + 3] - cpu_groups[2 * g + 1]) * 32 / bits
                                            : height - counted;
            counted += rows;
            if (bits == 8 || bits == 6 || bits == 5 || bits == 4 || bits == 3 || bits == 2) totals[bits] += rows;
            kernel_p |= 1 << ((bits - 1) & 31);
        }
        // Running sums turn row counts into exclusive ends. With 128 rows of 8 bits and 256 rows
        // of 4 bits, rows_8, rows_6 and rows_5 become 128, and rows_4, rows_3 and rows_2 become
        // 384. This relies on the groups being stored by falling bit width.
        rows_8 = totals[8];
        rows_6 = rows_8 + totals[6];
        rows_5 = rows_6 + totals[5];
        rows_4 = rows_5 + totals[4];
        rows_3 = rows_4 + totals[3];
        rows_2 = rows_3 + totals[2];
    }

    // An empty matrix has nothing to shuffle (and a grid of zero work-groups is not a valid launch).
    if (width <= 0 || height <= 0) return;
    dim3 block(32, 1, 1);
    // One work-item per column; a width of 100 launches 4 groups, and the kernel drops the 28
    // surplus columns.
    dim3 grid((width + 31) / 32, 1, 1);
    hipLaunchKernelGGL(shuffle_kernel, grid, block, 0, 0, cuda_q_weight, height, width, rows_8, rows_6, rows_5,
                       rows_4, rows_3, rows_2);
}

// Frees nothing: the tensors were handed in as pointers, and the reordering buffer is released in
// make_sequential.
QMatrix::~QMatrix() {}

// ---- GPTQ reordering -------------------------------------------------------------------------

__global__ void make_sequential_kernel(const uint32_t* __restrict__ w, uint32_t* __restrict__ w_new,
                                       const uint16_t* __restrict__ q_perm, const int w_height, const int w_width) {
    const int j = blockIdx.x * 32 + threadIdx.x;
    const int r = blockIdx.y;
    if (j >= w_width || r >= w_height) return;
    uint32_t word = 0;
    for (int t = 0; t < 8; ++t) {
        const int src_row = q_perm[8 * r + t];
        // Source row 13 sits in packed row 13 >> 3 = 1 at nibble 13 & 7 = 5, so its code is
        // shifted down by 20 bits.
        const uint32_t src = w[(size_t)(src_row >> 3) * w_width + j];
        const uint32_t v = (src >> ((src_row & 7) * 4)) & 15u;
        word |= v << (t * 4);
    }
    w_new[(size_t)r * w_width + j] = word;
}

// A counting sort over the group indices gives the new row order; the device then gathers the
// codes into a temporary buffer and copies it back over the weights. Allocating first is what
// leaves the tensors untouched on failure. Indices must be below `groups`, and row numbers must
// fit in 16 bits.
bool QMatrix::make_sequential(const uint32_t* cpu_g_idx) {
    if (height <= 0 || width <= 0) return true;
    uint32_t* cuda_new_qweight = nullptr;
    // Eight 4-bit codes fill a word, so 4096 rows by 4096 columns take 512 * 4096 words.
    const size_t words = (size_t)(height / 8) * width;
    if (hipMalloc(&cuda_new_qweight, words * sizeof(uint32_t)) != hipSuccess) {
        (void)hipGetLastError();
        return false;
    }

    std::vector<uint32_t> cpu_g_idx_map(groups, 0);
    std::vector<uint32_t> cpu_x_map(height);
    std::vector<uint32_t> cpu_x_map_inv(height);

    for (int r = 0; r < height; ++r) cpu_g_idx_map[cpu_g_idx[r]]++;
    uint32_t acc = 0;
    // Replaces each count with the group's first slot. Group indices {1, 0, 1, 0} give counts {2,
    // 2} and starts {0, 2}.
    for (int g = 0; g < groups; ++g) {
        const uint32_t count = cpu_g_idx_map[g];
        cpu_g_idx_map[g] = acc;
        acc += count;
    }
    for (int r = 0; r < height; ++r) {
        const uint32_t g = cpu_g_idx[r];
        // Advancing the slot after use keeps the rows of a group in their old order. For {1, 0, 1,
        // 0}, rows 0 to 3 land in slots 2, 0, 3, 1, so cpu_x_map becomes {1, 3, 0, 2}.
        const uint32_t s = cpu_g_idx_map[g]++;
        cpu_x_map_inv[r] = s;
        cpu_x_map[s] = r;
    }

    // Sources of asynchronous copies, so they must live until those finish; the device synchronize
    // before the return ensures that.
    std::vector<uint16_t> perm16(height), invperm16(height);
    for (int i = 0; i < height; ++i) {
        perm16[i] = (uint16_t)cpu_x_map[i];
        invperm16[i] = (uint16_t)cpu_x_map_inv[i];
    }
    (void)hipMemcpyAsync(cuda_q_perm, perm16.data(), height * sizeof(uint16_t), hipMemcpyHostToDevice);
    (void)hipMemcpyAsync(cuda_q_invperm, invperm16.data(), height * sizeof(uint16_t), hipMemcpyHostToDevice);

    dim3 block(32, 1, 1);
    dim3 grid((width + 31) / 32, height / 8, 1);
    hipLaunchKernelGGL(make_sequential_kernel, grid, block, 0, 0, cuda_q_weight, cuda_new_qweight, cuda_q_perm,
                       height / 8, width);

    (void)hipMemcpyAsync(cuda_q_weight, cuda_new_qweight, words * sizeof(uint32_t), hipMemcpyDeviceToDevice);
    (void)hipDeviceSynchronize();
    (void)hipFree(cuda_new_qweight);
    return true;
}

// ---- load-time shuffle -----------------------------------------------------------------------

// Work-item j rewrites every full run of column j from the stored into the internal order (see
// qformat.h); the short last run of a band stays as it is.
__global__ void shuffle_kernel(uint32_t* __restrict__ b_q_weight, const int size_k, const int size_n, const int rows_8,
                               const int rows_6, const int rows_5, const int rows_4, const int rows_3,
                               const int rows_2) {
    // A work-item owns its whole column, so the in-place rewrite needs no synchronization with its
    // neighbours.
    const int j = blockIdx.x * 32 + threadIdx.x;
    if (j >= size_n) return;
    (void)size_k;
    const qformat::Bands bands = qformat::make_bands(rows_8, rows_6, rows_5, rows_4, rows_3, rows_2);
    for (int i = 0; i < 6; ++i) {
        const int bits = qformat::band_bits[i];
        const int row0 = qformat::band_start(bands, i);
        const int row1 = bands.end[i];
        // A 4-bit band of 40 rows has one full run, rows 0 to 31; rows 32 to 39 are left alone. An
        // empty band never enters the loop.
        for (int run_start = row0; run_start + 32 <= row1; run_start += 32) {
            // 32 codes take `bits` packed rows, so a run starting 64 rows into a 5-bit band lies 2
            // * 5 = 10 packed rows past the band's first.
            uint32_t* p = b_q_weight + (size_t)(bands.packed0[i] + ((run_start - row0) >> 5) * bits) * size_n + j;
            uint32_t in[8], out[8];
            for (int k = 0; k < bits; ++k) {
                // The run is copied out first because its words are overwritten below. Eight
                // entries are enough for the widest band.
                in[k] = p[(size_t)k * size_n];
                out[k] = 0;
            }
            for (int c = 0; c < 32; ++c) {
                const uint32_t q = qformat::stream_code(bits, c, [&](int k) { return in[k]; });
                for (int b = 0; b < bits; ++b) {
                    int k, bit;
                    qformat::run_bit(bits, c, b, k, bit);
                    out[k] |= ((q >> b) & 1u) << bit;
                }
            }
            for (int k = 0; k < bits; ++k) p[(size_t)k * size_n] = out[k];
        }
    }
}

// ---- reconstruction --------------------------------------------------------------------------
//
// A work-item covers four consecutive columns. Full runs (32 rows of a band in one group) are
// decoded as the fused GEMM decodes them (qgemm::decode_run): a mask and an exponent bias turn the
// codes of a row pair into exact integers q - offset in a half2, and one packed multiply by the
// group's scale gives the two rows' weights, each rounded once as the format rounds it. The rows of
// short runs, of runs that cross a group, and of a part of a permuted matrix are read one at a time
// through the generic reader.

namespace {

// Storage rows a reconstruction work-group visits, and the logical rows it may write. With the
// whole matrix (or no permutation) a work-group owns 128 storage rows, whose logical rows are
// its output rows (`all`); for a part of a permuted matrix it scans every storage row for its 128
// logical rows.
struct ReconsRange {
    int scan0, scan1, out0, out1;
    bool all;
};

__device__ __forceinline__ ReconsRange recons_range(const uint16_t* b_q_perm, int size_k, int row_a, int row_b) {
    ReconsRange r;
    const int first = row_a + blockIdx.y * RECONS_ROWS;
    const int last = min(first + RECONS_ROWS, row_b);
    r.all = !b_q_perm || (row_a == 0 && row_b == size_k);
    if (r.all) {
        r.scan0 = first;
        r.scan1 = last;
        r.out0 = row_a;
        r.out1 = row_b;
    } else {
        r.scan0 = 0;
        r.scan1 = size_k;
        r.out0 = first;
        r.out1 = last;
    }
    return r;
}

// The band of storage row s, selected with scalar comparisons (an indexed array would be kept in
// private memory, which the device compiler may move into LDS).
struct BandOf {
    // Code width, storage rows [row0, row1) and the first packed row of the band.
    int bits, row0, row1, packed0;
};
__device__ __forceinline__ BandOf band_of(const qformat::Bands& b, int s) {
    BandOf r;
    // Strict comparison with exclusive ends steps over empty bands: with ends 128, 128, 128, 384,
    // row 200 falls through to the 4-bit case. The final else has no test, so s must be below
    // b.end[5].
    if (s < b.end[0]) r = {8, 0, b.end[0], b.packed0[0]};
    else if (s < b.end[1]) r = {6, b.end[0], b.end[1], b.packed0[1]};
    else if (s < b.end[2]) r = {5, b.end[1], b.end[2], b.packed0[2]};
    else if (s < b.end[3]) r = {4, b.end[2], b.end[3], b.packed0[3]};
    else if (s < b.end[4]) r = {3, b.end[3], b.end[4], b.packed0[4]};
    else r = {2, b.end[4], b.end[5], b.packed0[5]};
    return r;
}

// Whether the weights allow 16-byte loads and the output 8-byte stores of column quads.
__device__ __forceinline__ bool recons_aligned(const uint32_t* w, const half* out) {
    return (reinterpret_cast<uintptr_t>(w) & 15) == 0 && (reinterpret_cast<uintptr_t>(out) & 7) == 0;
}

// Zero, made from v by a byte permute that picks none of its bytes: the device compiler does not
// see through it, so what is made from it is made where it is used, not kept from before a loop.
// (Unlike a wave operation, it may be used where only some lanes of a wave run.)
__device__ __forceinline__ int recons_zero(int v) {
    return (int)__builtin_amdgcn_perm((uint32_t)v, (uint32_t)v, 0x0c0c0c0cu);
}

// Zero for two storage rows s and c (rows are non-negative and far below 2^30), which the device
// compiler cannot know (it may know one of them to be non-negative, but not their sum): what is
// made from n0 + recons_row_zero(s, c) in a loop over rows or runs is made there, not kept in
// registers from before the loop.
__device__ __forceinline__ int recons_row_zero(int s, int c) { return (int)((uint32_t)(s + c) >> 31); }

// Row h (0: low halves, 1: high halves) of the column pairs (a, b): one byte permute.
__device__ __forceinline__ uint32_t recons_row_of_pairs(half2 a, half2 b, int h) {
    return __builtin_amdgcn_perm(qformat::half2_bits(b), qformat::half2_bits(a), h ? 0x07060302u : 0x05040100u);
}

// The full run at packed row `packed` that starts at storage row `start`, for columns n0 .. n0+3:
// conv(j, code pair, pair class) gives the half weights of rows 2p, 2p+1 of column j (low, high).
// Storage rows [lo, hi) of the run are written, row s at output row out_row(s), four halves in one
// store as soon as a row pair is complete; `part` is false when that is the whole run.
template <int bits, bool part, class Conv, class OutRow>
__device__ __forceinline__ void recons_run(const uint32_t* __restrict__ b_q_weight, half* __restrict__ b, int size_n,
                                           int packed, int n0, int start, int lo, int hi, Conv conv, OutRow out_row) {
    uint4 v[bits];
    qgemm::load_run<bits>(v, b_q_weight, size_n, packed, n0);
    uint32_t w[4][bits];
    qgemm::split_run<bits>(v, w);
    half2 wp[16][4];
    int seen[16] = {};  // columns decoded per pair (constants once the decode is unrolled)
    // The work-item's byte offset within an output row, so that a row's base stays scalar.
    const uint32_t col_bytes = (uint32_t)n0 * (uint32_t)sizeof(half);
    const uint32_t row_bytes = (uint32_t)size_n * (uint32_t)sizeof(half);
    qgemm::decode_run<bits>(w, conv, [&](int j, int p, half2 x) {
        wp[p][j] = x;
        if (++seen[p] < 4) return;
#pragma unroll
        for (int h = 0; h < 2; ++h) {
            const int s = start + 2 * p + h;
            if (part && (s < lo || s >= hi)) continue;
            uint2 u;
            u.x = recons_row_of_pairs(wp[p][0], wp[p][1], h);
            u.y = recons_row_of_pairs(wp[p][2], wp[p][3], h);
            // (Both factors are non-negative: an unsigned 32 x 32 -> 64-bit product.)
            char* row = reinterpret_cast<char*>(b) + (size_t)(uint32_t)out_row(s) * row_bytes;
            *reinterpret_cast<uint2*>(row + col_bytes) = u;
        }
    });
}

template <int bits, class Conv, class OutRow>
__device__ __forceinline__ void recons_full_run(const uint32_t* __restrict__ b_q_weight, half* __restrict__ b,
                                                int size_n, int packed, int n0, int start, int lo, int hi, Conv conv,
                                                OutRow out_row) {
    if (lo == start && hi == start + 32)
        recons_run<bits, false>(b_q_weight, b, size_n, packed, n0, start, lo, hi, conv, out_row);
    else
        recons_run<bits, true>(b_q_weight, b, size_n, packed, n0, start, lo, hi, conv, out_row);
}

}  // namespace

// At most 64 VGPRs (16 waves per SIMD): the full-run decode fits without spilling, as long as
// what the general path's columns and a group's scale columns imply is not kept in registers
// through it (both are made again where they are used).
__global__ void __launch_bounds__(RECONS_ROWS, 16)
    reconstruct_kernel(const uint32_t* __restrict__ b_q_weight, const uint16_t* __restrict__ b_q_perm,
                       const uint32_t* __restrict__ b_q_scale, const half* __restrict__ b_q_scale_max,
                       const uint16_t* __restrict__ b_q_group_map, const int size_k, const int size_n,
                       const int groups, half* __restrict__ b, const int rows_8, const int rows_6, const int rows_5,
                       const int rows_4, const int rows_3, const int rows_2, const int row_a, const int row_b) {
    __shared__ uint16_t perm_block[RECONS_ROWS];
    const int t = threadIdx.x;
    // The wave's index, known to be uniform: the runs dealt to a wave and their rows stay scalar.
    const int wave = __builtin_amdgcn_readfirstlane(t >> 5);
    const int n0 = blockIdx.x * RECONS_COLS + 4 * (t & 31);
    const qformat::Bands bands = qformat::make_bands(rows_8, rows_6, rows_5, rows_4, rows_3, rows_2);
    const ReconsRange range = recons_range(b_q_perm, size_k, row_a, row_b);
    // Full runs are read 16 bytes and written 8 bytes at a time per work-item: the weights and
    // the output (which callers may pass at any half's address) must be aligned to that.
    const bool quads = (size_n & 3) == 0 && recons_aligned(b_q_weight, b);
    // Entries 2r and 2r+1 of the group map (group, rows left in it) in one 32-bit word.
    const uint32_t* __restrict__ map_pairs = reinterpret_cast<const uint32_t*>(b_q_group_map);
    (void)groups;

    // The storage rows [c0, c1) of a chunk into perm_block (their logical rows); every work-item
    // of the group takes part.
    auto load_chunk = [&](int c0, int c1) {
        __syncthreads();
        if (c0 + t < c1) perm_block[t] = b_q_perm ? b_q_perm[c0 + t] : (uint16_t)(c0 + t);
        __syncthreads();
    };
    // Storage rows [s0, s1) of the chunk at c0 one at a time; rows outside the output range are
    // skipped.
    auto rows = [&](int c0, int s0, int s1) {
        for (int s = s0; s < s1; ++s) {
            const int r = perm_block[s - c0];
            if (r < range.out0 || r >= range.out1) continue;
            const BandOf band = band_of(bands, s);
            const int g = b_q_group_map[2 * s];
            half* dst = b + (size_t)(r - row_a) * size_n;
            // The columns made again for each row (a zero added that the compiler cannot see
            // through), so that what they imply is not kept in registers through the full runs.
            const int n1 = n0 + recons_row_zero(s, c0);
            for (int j = 0; j < 4 && n1 + j < size_n; ++j) {
                const int n = n1 + j;
                const uint32_t q = qformat::read_code(b_q_weight, size_n, n, band.bits, band.row0, band.row1,
                                                      band.packed0, s);
                dst[n] = qformat::quilt_dq(q, band.bits,
                                           qformat::quilt_scale(b_q_scale, b_q_scale_max, size_n, g, n));
            }
        }
    };
    if (!range.all) {
        // Few of the scanned rows are output rows: chunk by chunk, each wave takes a quarter.
        for (int c0 = range.scan0; c0 < range.scan1; c0 += RECONS_ROWS) {
            const int c1 = min(c0 + RECONS_ROWS, range.scan1);
            load_chunk(c0, c1);
            if (n0 < size_n) rows(c0, min(c0 + 32 * wave, c1), min(c0 + 32 * wave + 32, c1));
        }
        return;
    }
    // The whole matrix: the work-group's storage rows are one chunk, and no loop encloses the
    // bands' loops, so that what a band's decode needs (its masks and factors) is held in registers
    // through that band's runs only.
    const int c0 = range.scan0;
    const int c1 = range.scan1;
    load_chunk(c0, c1);
    if (n0 >= size_n) return;
    auto out_row = [&](int s) { return (int)perm_block[s - c0] - row_a; };
    int scale_g = -1;
    half2 sc[4];
    // The runs that meet the chunk, band by band, are dealt to the four waves in turn.
    int item = 0;
#define RECONS_BAND(i, bits)                                                                                      \
    {                                                                                                             \
        const int row0 = qformat::band_start(bands, i);                                                           \
        const int a0 = max(c0, row0);                                                                             \
        const int a1 = min(c1, bands.end[i]);                                                                     \
        for (int start = a0 < a1 ? row0 + ((a0 - row0) & ~31) : a1; start < a1; start += 32, ++item) {            \
            if ((item & 3) != wave) continue;                                                                     \
            const qformat::RunOf run = qformat::run_of(bits, row0, bands.end[i], bands.packed0[i], start);        \
            const int lo = max(a0, start);                                                                        \
            const int hi = min(a1, start + 32);                                                                   \
            const uint32_t e = map_pairs[start];                                                                  \
            if (quads && run.n == 32 && (e >> 16) >= 32u) {                                                       \
                const int g = (int)(e & 0xffffu);                                                                 \
                if (g != scale_g) {                                                                               \
                    half s4[4];                                                                                   \
                    const int ns = n0 + recons_row_zero(start, c0);                                               \
                    qformat::quilt_scale4(b_q_scale, b_q_scale_max, size_n, g, ns, s4);                           \
                    for (int j = 0; j < 4; ++j) sc[j] = __half2half2(s4[j]);                                      \
                    scale_g = g;                                                                                  \
                }                                                                                                 \
                recons_full_run<bits>(b_q_weight, b, size_n, run.packed, n0, start, lo, hi,                       \
                                      [&](int j, half2 x, auto m) {                                               \
                                          return __hmul2(qgemm::quilt_pair<bits>(x, m), sc[j]);                   \
                                      },                                                                          \
                                      out_row);                                                                   \
            } else {                                                                                              \
                rows(c0, lo, hi);                                                                                 \
            }                                                                                                     \
        }                                                                                                         \
    }
    RECONS_BAND(0, 8)
    RECONS_BAND(1, 6)
    RECONS_BAND(2, 5)
    RECONS_BAND(3, 4)
    RECONS_BAND(4, 3)
    RECONS_BAND(5, 2)
#undef RECONS_BAND
}

// At most 64 VGPRs (16 waves per SIMD), as in reconstruct_kernel: the general path's columns and a
// group's columns are made again where they are used, and a group's zero points and scales are kept
// two columns to a register (a packed instruction picks the half it needs).
__global__ void __launch_bounds__(RECONS_ROWS, 16)
    reconstruct_gptq_kernel(const uint32_t* __restrict__ b_q_weight, const uint16_t* __restrict__ b_q_perm,
                            const uint32_t* __restrict__ b_gptq_qzeros, const half* __restrict__ b_gptq_scales,
                            const int size_k, const int size_n, const int groupsize, const int groups,
                            half* __restrict__ b, const int rows_4, const int row_a, const int row_b) {
    __shared__ uint16_t perm_block[RECONS_ROWS];
    const int t = threadIdx.x;
    const int n0 = (blockIdx.x * RECONS_COLS + t) * 4;
    const ReconsRange range = recons_range(b_q_perm, size_k, row_a, row_b);
    // Full runs need aligned column quads (as in reconstruct_kernel) and groups that no run
    // crosses (a power of two of at least 32 rows).
    const bool fast = (size_n & 3) == 0 && recons_aligned(b_q_weight, b) && groupsize >= 32;

    int cur_g = -1;
    half2 zb[2], sc[2];  // per column pair: 1024 + z + 1 and the scale of each column
    for (int c0 = range.scan0; c0 < range.scan1; c0 += RECONS_ROWS) {
        const int c1 = min(c0 + RECONS_ROWS, range.scan1);
        __syncthreads();
        if (c0 + t < c1) perm_block[t] = b_q_perm ? b_q_perm[c0 + t] : (uint16_t)(c0 + t);
        __syncthreads();
        if (n0 >= size_n) continue;
        const int end = min(c1, rows_4);
        auto out_row = [&](int s) { return (int)perm_block[s - c0] - row_a; };
        auto rows = [&](int s0, int s1) {
            for (int s = s0; s < s1; ++s) {
                const int r = perm_block[s - c0];
                if (r < range.out0 || r >= range.out1) continue;
                const int g = min(s / groupsize, groups - 1);
                const int n1 = n0 + recons_zero(s);
                uint32_t q[4];
                qformat::read_code4(b_q_weight, size_n, n1, 4, 0, rows_4, 0, s, q);
                half* dst = b + (size_t)(r - row_a) * size_n + n1;
                for (int j = 0; j < 4 && n1 + j < size_n; ++j) {
                    const int z = qformat::gptq_zero(b_gptq_qzeros, size_n, g, n1 + j);
                    dst[j] = qformat::gptq_dq(q[j], z, b_gptq_scales[(size_t)g * size_n + n1 + j]);
                }
            }
        };
        if (!range.all) {
            rows(c0, end);
            continue;
        }
        for (int start = c0 & ~31; start < end; start += 32) {
            const qformat::RunOf run = qformat::run_of(4, 0, rows_4, 0, start);
            const int lo = max(c0, start);
            const int hi = min(end, start + 32);
            if (!fast || run.n < 32) {
                rows(lo, hi);
                continue;
            }
            const int g = min(start / groupsize, groups - 1);
            if (g != cur_g) {
                const int n1 = n0 + recons_zero(g);
                for (int j = 0; j < 2; ++j) {
                    const int z0 = qformat::gptq_zero(b_gptq_qzeros, size_n, g, n1 + 2 * j);
                    const int z1 = qformat::gptq_zero(b_gptq_qzeros, size_n, g, n1 + 2 * j + 1);
                    zb[j] = __halves2half2(__ushort_as_half(qgemm::half_bits_int(1024 + z0 + 1)),
                                           __ushort_as_half(qgemm::half_bits_int(1024 + z1 + 1)));
                    sc[j] = __halves2half2(b_gptq_scales[(size_t)g * size_n + n1 + 2 * j],
                                           b_gptq_scales[(size_t)g * size_n + n1 + 2 * j + 1]);
                }
                cur_g = g;
            }
            // q - (z + 1) exactly from 1024 + m*q: (x - 1024)/m - (z + 1) in one subtract or fma, the
            // fma's addend (1024 - 1024/m) - (1024 + z + 1) an exact integer as well.
            recons_full_run<4>(b_q_weight, b, size_n, run.packed, n0, start, lo, hi,
                               [&](int j, half2 x, auto m) {
                                   constexpr int M = decltype(m)::value;
                                   const half2 zbj = (j & 1) ? __high2half2(zb[j >> 1]) : __low2half2(zb[j >> 1]);
                                   const half2 scj = (j & 1) ? __high2half2(sc[j >> 1]) : __low2half2(sc[j >> 1]);
                                   half2 d;
                                   if constexpr (M == 1) {
                                       d = __hsub2(x, zbj);
                                   } else {
                                       const half2 bias = __hsub2(
                                           qgemm::half2_of_bits(qgemm::half_bits_int(1024 - 1024 / M)), zbj);
                                       d = __hfma2(x, qgemm::half2_of_bits(qgemm::half_bits_pow2(-qgemm::log2_exact(M))),
                                                   bias);
                                   }
                                   return __hmul2(d, scj);
                               },
                               out_row);
        }
    }
}

void QMatrix::reconstruct(half* out, int row_a, int row_b) {
    if (row_a == 0 && row_b == 0) row_b = height;
    if (row_b <= row_a || width <= 0) return;
    dim3 block(RECONS_ROWS, 1, 1);
    // Rounded up, so 300 rows need 3 work-groups; recons_range cuts the last one short at row_b.
    dim3 grid(1, (row_b - row_a + RECONS_ROWS - 1) / RECONS_ROWS, 1);
    if (is_gptq) {
        grid.x = (width + RECONS_GPTQ_COLS - 1) / RECONS_GPTQ_COLS;
        hipLaunchKernelGGL(reconstruct_gptq_kernel, grid, block, 0, 0, cuda_q_weight, cuda_q_perm, cuda_gptq_qzeros,
                           cuda_gptq_scales, height, width, gptq_groupsize, groups, out, rows_4, row_a, row_b);
    } else {
        grid.x = (width + RECONS_COLS - 1) / RECONS_COLS;
        hipLaunchKernelGGL(reconstruct_kernel, grid, block, 0, 0, cuda_q_weight, cuda_q_perm, cuda_q_scale,
                           cuda_q_scale_max, cuda_q_group_map, height, width, groups, out, rows_8, rows_6, rows_5,
                           rows_4, rows_3, rows_2, row_a, row_b);
    }
}

// ---- clearing ahead of a multi-slice fused GEMM ------------------------------------------------

__global__ void gemm_q_clear_kernel(half* __restrict__ c, const int size_m, const int size_n,
                                    const half* __restrict__ r_weights, const int r_weights_stride,
                                    const bool weighted_output) {
    const int col = blockIdx.x * 256 + threadIdx.x;
    if (col >= size_n) return;
    // Stepping by the grid height covers rows beyond the grid limit: with 70000 rows, work-group 0
    // clears rows 0 and 65535.
    for (int row = blockIdx.y; row < size_m; row += gridDim.y) {
        // Rows with zero weight keep their contents, so an accumulated result there survives the
        // clear.
        if (weighted_output && r_weights && __half2float(r_weights[(size_t)row * r_weights_stride]) == 0.0f) continue;
        c[(size_t)row * size_n + col] = __float2half_rn(0.0f);
    }
}

void gemm_q_clear_cuda(half* c, int size_m, int size_n, const half* r_weights, int r_weights_stride,
                       bool weighted_output) {
    if (size_m <= 0 || size_n <= 0) return;
    dim3 grid((size_n + 255) / 256, size_m < 65535 ? size_m : 65535, 1);
    hipLaunchKernelGGL(gemm_q_clear_kernel, grid, dim3(256, 1, 1), 0, 0, c, size_m, size_n, r_weights,
                       r_weights_stride, weighted_output);
}
