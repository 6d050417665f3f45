#include "hip/cache.h"

#include <cstdio>

#define FP8_THREADS 32
#define Q4_THREADS 128
#define Q4_BLOCK_VALUES 256  // four spans of 64 values, one per wave
#define MATRIX_FP8_BLOCK 256
#define MAX_GRID_Y 65535

// ---- 8-bit form: the upper byte of each half ---------------------------------------------------

__device__ __forceinline__ unsigned char fp8_code(const half h) {
    return (unsigned char)(__half_as_ushort(h) >> 8);
}
__device__ __forceinline__ half fp8_value(const unsigned char c) { return __ushort_as_half((unsigned short)(c << 8)); }

// Work-group (x, y) converts the 8-value units 32x .. 32x + 31 counted from element `min` of batch
// entry y, up to element `max`; one unit per work-item.
__global__ void fp16_to_fp8_kernel(const half* __restrict__ pIn, unsigned char* __restrict__ pOut, const int stride,
                                   const int height, const int min, const int max) {
    const int e = min + (blockIdx.x * FP8_THREADS + threadIdx.x) * 8;
    if (blockIdx.y >= (unsigned)height || e >= max) return;
    const size_t i = (size_t)blockIdx.y * stride + e;
    const half* in = pIn + i;
    unsigned char* out = pOut + i;
    if (((uintptr_t)in & 15) == 0 && ((uintptr_t)out & 7) == 0) {
        const uint4 v = *reinterpret_cast<const uint4*>(in);
        uint2 c;
        c.x = (v.x >> 8 & 0xffu) | (v.x >> 16 & 0xff00u) | ((v.y >> 8 & 0xffu) << 16) | ((v.y >> 24) << 24);
        c.y = (v.z >> 8 & 0xffu) | (v.z >> 16 & 0xff00u) | ((v.w >> 8 & 0xffu) << 16) | ((v.w >> 24) << 24);
        *reinterpret_cast<uint2*>(out) = c;
    } else {
        for (int k = 0; k < 8; ++k) out[k] = fp8_code(in[k]);
    }
}

__global__ void fp8_to_fp16_kernel(const unsigned char* __restrict__ pIn, half* __restrict__ pOut, const int stride,
                                   const int height, const int min, const int max) {
    const int e = min + (blockIdx.x * FP8_THREADS + threadIdx.x) * 8;
    if (blockIdx.y >= (unsigned)height || e >= max) return;
    const size_t i = (size_t)blockIdx.y * stride + e;
    const unsigned char* in = pIn + i;
    half* out = pOut + i;
    if (((uintptr_t)in & 7) == 0 && ((uintptr_t)out & 15) == 0) {
        const uint2 c = *reinterpret_cast<const uint2*>(in);
        uint4 v;
        v.x = (c.x & 0xffu) << 8 | (c.x & 0xff00u) << 16;
        v.y = (c.x >> 8 & 0xff00u) | (c.x >> 24) << 24;
        v.z = (c.y & 0xffu) << 8 | (c.y & 0xff00u) << 16;
        v.w = (c.y >> 8 & 0xff00u) | (c.y >> 24) << 24;
        *reinterpret_cast<uint4*>(out) = v;
    } else {
        for (int k = 0; k < 8; ++k) out[k] = fp8_value(in[k]);
    }
}

// The window [offset, offset + width) widened to whole 8-value units from offset rounded down.
struct Fp8Window {
    int min, max, units;
};
static Fp8Window fp8_window(const int offset, const int width) {
    Fp8Window w;
    w.min = offset - offset % 8;
    w.units = (offset + width - w.min + 7) / 8;
    w.max = w.min + 8 * w.units;
    return w;
}

// Launches one of the two 8-bit conversion kernels over the window of every batch entry, in
// slices of at most MAX_GRID_Y entries.
template <typename In, typename Out>
static void launch_fp8_conversion(void (*kernel)(const In*, Out*, int, int, int, int), const In* pIn, Out* pOut,
                                  int stride, int height, int offset, int width) {
    const Fp8Window w = fp8_window(offset, width);
    if (w.units <= 0 || height <= 0) return;
    for (int y0 = 0; y0 < height; y0 += MAX_GRID_Y) {
        const int rows = min(MAX_GRID_Y, height - y0);
        const size_t skip = (size_t)y0 * stride;
        dim3 grid((w.units + FP8_THREADS - 1) / FP8_THREADS, rows, 1);
        hipLaunchKernelGGL(kernel, grid, dim3(FP8_THREADS, 1, 1), 0, 0, pIn + skip, pOut + skip, stride, rows, w.min,
                           w.max);
    }
}

void array_fp16_to_fp8_cuda(const half* pIn, unsigned char* pOut, int stride, int height, int offset, int width) {
    launch_fp8_conversion(fp16_to_fp8_kernel, pIn, pOut, stride, height, offset, width);
}

void array_fp8_to_fp16_cuda(const unsigned char* pIn, half* pOut, int stride, int height, int offset, int width) {
    launch_fp8_conversion(fp8_to_fp16_kernel, pIn, pOut, stride, height, offset, width);
}

// ---- 4-bit form: 32-point Hadamard rotation, one half scale per 32 values -----------------------

__device__ __forceinline__ unsigned pack_halves(const half a, const half b) {
    return (unsigned)__half_as_ushort(a) | (unsigned)__half_as_ushort(b) << 16;
}

// Unnormalized 32-point Walsh-Hadamard transform of a[] and b[] across the 32 lanes of a wave
// (lane t holds a[t], b[t]): stages over bits 0..4 of t, the lower index of each pair taking the
// sum and the upper one the difference lower - upper, in half precision.
__device__ __forceinline__ void wht32(half& a, half& b, const int lane) {
    for (int bit = 1; bit < 32; bit <<= 1) {
        const unsigned other = __shfl_xor(pack_halves(a, b), bit);
        const half oa = __ushort_as_half((unsigned short)(other & 0xffffu));
        const half ob = __ushort_as_half((unsigned short)(other >> 16));
        if (lane & bit) {
            a = __hsub(oa, a);
            b = __hsub(ob, b);
        } else {
            a = __hadd(a, oa);
            b = __hadd(b, ob);
        }
    }
}

// Code of a rotated value u in a group whose largest magnitude is m: u / m * 8 + 8 rounded to the
// nearest integer, as trunc(u / m * 8 + 8.5) (one half fused multiply-add), in [0, 15]; 0 / 0 (an
// all-zero group) is NaN and gives 0.
__device__ __forceinline__ int q4_code(const half u, const half m) {
    const half q = __hfma(__hdiv(u, m), __float2half_rn(8.0f), __float2half_rn(8.5f));
    const float f = __half2float(q);
    if (f >= 15.0f) return 15;
    if (f > 0.0f) return (int)f;
    return 0;  // negative, zero or NaN
}

// Work-group (x, y, z): tensor pair z (0 keys, 1 values) of batch entry y, the 256 values from
// element offset + 256x of the entry. Wave w encodes the span of 64 values starting 64w further;
// lane t holds the pair v[2t], v[2t + 1]. Codes and scales are staged in LDS (128 + 16 bytes) and
// written out in 16-byte pieces.
__global__ __launch_bounds__(Q4_THREADS) void fp16_to_q4_kv_kernel(
    const half* __restrict__ k_in, unsigned char* __restrict__ k_out, half* __restrict__ k_scales,
    const half* __restrict__ v_in, unsigned char* __restrict__ v_out, half* __restrict__ v_scales, const int offset,
    const int stride) {
    __shared__ uint4 s_codes[Q4_BLOCK_VALUES / 2 / 16];
    __shared__ uint4 s_scales[1];
    const half* in = blockIdx.z ? v_in : k_in;
    unsigned char* out = blockIdx.z ? v_out : k_out;
    half* scales = blockIdx.z ? v_scales : k_scales;

    const int t = threadIdx.x;
    const int lane = t & 31;
    const int wave = t >> 5;
    const size_t block_start = (size_t)blockIdx.y * stride + offset + (size_t)blockIdx.x * Q4_BLOCK_VALUES;
    const size_t i = block_start + 64 * wave + 2 * lane;

    half a = in[i];
    half b = in[i + 1];
    wht32(a, b, lane);

    // Largest magnitude of each group of 32 rotated values (lanes 0..15 and 16..31). For values
    // without sign the bit patterns order like the numbers.
    unsigned short m_bits = max(__half_as_ushort(a) & 0x7fff, __half_as_ushort(b) & 0x7fff);
    for (int mask = 1; mask < 16; mask <<= 1) m_bits = max((int)m_bits, (int)__shfl_xor((int)m_bits, mask));
    const half m = __ushort_as_half(m_bits);
    half* s_scale = reinterpret_cast<half*>(s_scales);
    if ((lane & 15) == 0) s_scale[2 * wave + (lane >> 4)] = __hmul(m, __float2half_rn(0.125f));

    reinterpret_cast<unsigned char*>(s_codes)[32 * wave + lane] =
        (unsigned char)(q4_code(a, m) | q4_code(b, m) << 4);
    __syncthreads();

    unsigned char* out_block = out + block_start / 2;
    half* scales_block = scales + block_start / 32;
    if (t < 8) {
        if (((uintptr_t)out_block & 15) == 0)
            reinterpret_cast<uint4*>(out_block)[t] = s_codes[t];
        else
            for (int k = 0; k < 16; ++k) out_block[16 * t + k] = reinterpret_cast<unsigned char*>(s_codes)[16 * t + k];
    } else if (t == 8) {
        if (((uintptr_t)scales_block & 15) == 0)
            *reinterpret_cast<uint4*>(scales_block) = s_scales[0];
        else
            for (int k = 0; k < 8; ++k) scales_block[k] = s_scale[k];
    }
}

// The reverse: the block's 8 scales are read into LDS, each lane decodes its pair, runs the same
// rotation and multiplies by 1/32.
__global__ __launch_bounds__(Q4_THREADS) void q4_to_fp16_kv_kernel(
    const unsigned char* __restrict__ k_in, const half* __restrict__ k_scales, half* __restrict__ k_out,
    const unsigned char* __restrict__ v_in, const half* __restrict__ v_scales, half* __restrict__ v_out,
    const int offset, const int stride) {
    __shared__ half s_scale[8];
    const unsigned char* in = blockIdx.z ? v_in : k_in;
    const half* scales = blockIdx.z ? v_scales : k_scales;
    half* out = blockIdx.z ? v_out : k_out;

    const int t = threadIdx.x;
    const int lane = t & 31;
    const int wave = t >> 5;
    const size_t block_start = (size_t)blockIdx.y * stride + offset + (size_t)blockIdx.x * Q4_BLOCK_VALUES;
    if (t < 8) s_scale[t] = scales[block_start / 32 + t];
    __syncthreads();

    const size_t i = block_start + 64 * wave + 2 * lane;
    const unsigned char c = in[i / 2];
    const half scale = s_scale[2 * wave + (lane >> 4)];
    half a = __hmul(__int2half_rn((int)(c & 15) - 8), scale);
    half b = __hmul(__int2half_rn((int)(c >> 4) - 8), scale);
    wht32(a, b, lane);
    const half r32 = __float2half_rn(1.0f / 32.0f);
    out[i] = __hmul(a, r32);
    out[i + 1] = __hmul(b, r32);
}

// Launches one of the two 4-bit conversion kernels (its six key and value pointers in `kv`, in the
// kernel's order) over the whole blocks of every batch entry, the values too when `both`. Past
// 65535 batch entries the launches go on from a larger offset, so every value keeps its scale index.
template <typename Kernel, typename... Pointers>
static void launch_q4_conversion(Kernel kernel, int stride, int height, int offset, int width, bool both,
                                 Pointers... kv) {
    const int blocks = width / Q4_BLOCK_VALUES;  // a remainder is not converted
    if (blocks <= 0 || height <= 0) return;
    for (int y0 = 0; y0 < height; y0 += MAX_GRID_Y) {
        const int rows = min(MAX_GRID_Y, height - y0);
        dim3 grid(blocks, rows, both ? 2 : 1);
        hipLaunchKernelGGL(kernel, grid, dim3(Q4_THREADS, 1, 1), 0, 0, kv..., offset + y0 * stride, stride);
    }
}

void array_fp16_to_q4_kv_cuda(const half* k_in, unsigned char* k_out, half* k_scales, const half* v_in,
                              unsigned char* v_out, half* v_scales, int stride, int height, int offset, int width) {
    launch_q4_conversion(fp16_to_q4_kv_kernel, stride, height, offset, width, v_in != nullptr, k_in, k_out, k_scales,
                         v_in, v_out, v_scales);
}

void array_q4_to_fp16_kv_cuda(const unsigned char* k_in, const half* k_scales, half* k_out,
                              const unsigned char* v_in, const half* v_scales, half* v_out, int stride, int height,
                              int offset, int width) {
    launch_q4_conversion(q4_to_fp16_kv_kernel, stride, height, offset, width, v_in != nullptr, k_in, k_scales, k_out,
                         v_in, v_scales, v_out);
}

// ---- whole-matrix conversions ------------------------------------------------------------------

// Work-group g converts values [256g, 256g + 256), eight per work-item. Byte j of each run of
// eight holds the code of value order[j].
__global__ void matrix_fp16_to_fp8_kernel(const half* __restrict__ in, uint8_t* __restrict__ out) {
    constexpr int order[8] = {2, 0, 3, 1, 6, 4, 7, 5};
    const size_t e = (size_t)blockIdx.x * MATRIX_FP8_BLOCK + threadIdx.x * 8;
#pragma unroll
    for (int j = 0; j < 8; ++j) out[e + j] = fp8_code(in[e + order[j]]);
}

__global__ void matrix_fp8_to_fp16_kernel(const uint8_t* __restrict__ in, half* __restrict__ out) {
    constexpr int order[8] = {2, 0, 3, 1, 6, 4, 7, 5};
    const size_t e = (size_t)blockIdx.x * MATRIX_FP8_BLOCK + threadIdx.x * 8;
#pragma unroll
    for (int j = 0; j < 8; ++j) out[e + order[j]] = fp8_value(in[e + j]);
}

void matrix_fp8_to_fp16_cuda(const uint8_t* in, half* out, int numel) {
    if (numel % MATRIX_FP8_BLOCK) {
        printf(" ## matrix_fp8_to_fp16_cuda: numel() must be multiple of %d\n", MATRIX_FP8_BLOCK);
        fflush(stdout);
    }
    const int blocks = numel / MATRIX_FP8_BLOCK;
    if (blocks <= 0) return;
    hipLaunchKernelGGL(matrix_fp8_to_fp16_kernel, dim3(blocks, 1, 1), dim3(32, 1, 1), 0, 0, in, out);
}

void matrix_fp16_to_fp8_cuda(const half* in, uint8_t* out, int numel) {
    if (numel % MATRIX_FP8_BLOCK) {
        printf(" ## matrix_fp16_to_fp8_cuda: numel() must be multiple of %d\n", MATRIX_FP8_BLOCK);
        fflush(stdout);
    }
    const int blocks = numel / MATRIX_FP8_BLOCK;
    if (blocks <= 0) return;
    hipLaunchKernelGGL(matrix_fp16_to_fp8_kernel, dim3(blocks, 1, 1), dim3(32, 1, 1), 0, 0, in, out);
}

void matrix_q4_to_fp16_cuda(const uint8_t* in, const half* scales, half* out, int numel) {
    array_q4_to_fp16_kv_cuda(in, scales, out, nullptr, nullptr, nullptr, 0, 1, 0, numel);
}

void matrix_fp16_to_q4_cuda(const half* in, uint8_t* out, half* scales, int numel) {
    array_fp16_to_q4_kv_cuda(in, out, scales, nullptr, nullptr, nullptr, 0, 1, 0, numel);
}
