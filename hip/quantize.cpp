#include "hip/quantize.h"

#include <algorithm>

// Work-items per group edge; the two-dimensional kernels use 32 x 32 groups.
#define QUANT_BLOCK 32
// The largest grid y extent the device accepts; taller matrices loop over row bands.
#define QUANT_MAX_GRID_Y 65535

namespace {

inline int ceil_div(int a, int b) { return (a + b - 1) / b; }
inline int grid_rows(int rows) { return std::min(ceil_div(rows, QUANT_BLOCK), QUANT_MAX_GRID_Y); }

// The quantizer's code as a float: round-half-to-even of x / s (an IEEE division, never a
// multiplication by the reciprocal) plus the zero point, clamped to [0, maxq].
__device__ __forceinline__ float quant_level(float x, float s, float qzero, float maxq) {
    float d = x / s;
    float k = rintf(d) + qzero;
    return fmaxf(fminf(k, maxq), 0.0f);
}

// The 16-bit code of a level. The level is never negative or NaN; the conversion saturates as the
// device's does, so an absurd maxq cannot make it undefined.
__device__ __forceinline__ uint16_t level_code(float k) {
    unsigned u = k < 4294967296.0f ? (unsigned)k : 0xffffffffu;
    return (uint16_t)u;
}

// The dequantized value, in half-precision arithmetic on half operands: (half(k) - half(qzero))
// rounded to half, times half(s) rounded to half, widened back to float.
__device__ __forceinline__ float dequant_level(float k, float qzero, float s) {
    half hk = __float2half_rn(k);
    half hz = __float2half_rn(qzero);
    half hs = __float2half_rn(s);
    return __half2float(__hmul(__hsub(hk, hz), hs));
}

// Floating-point atomic add as a compare-and-swap loop on the word's bits.
__device__ __forceinline__ void atomic_add_float_cas(float* address, float value) {
    unsigned* word = reinterpret_cast<unsigned*>(address);
    unsigned old = atomicAdd(word, 0u);  // an atomic read
    unsigned assumed;
    do {
        assumed = old;
        old = atomicCAS(word, assumed, __float_as_uint(__uint_as_float(assumed) + value));
    } while (assumed != old);
}

}  // namespace

// One work-item per column of row `row`.
__global__ void fused_quantize_adjust_kernel(const float* __restrict__ weights, float* __restrict__ quant,
                                             const float* __restrict__ scale, uint16_t* __restrict__ out_q,
                                             const float* __restrict__ hessian_inv, float* __restrict__ error,
                                             int row, int rows, int columns, float qzero, float maxq) {
    int column = blockIdx.x * QUANT_BLOCK + threadIdx.x;
    if (column >= columns) return;
    size_t idx = (size_t)row * columns + column;
    float w = weights[idx];
    float s = scale[column];
    float k = quant_level(w, s, qzero, maxq);
    float q = dequant_level(k, qzero, s);
    quant[idx] = q;
    if (out_q) out_q[idx] = level_code(k);
    float d = hessian_inv[(size_t)row * (rows + 1)];
    error[idx] = (w - q) / d;
}

// Each work-item updates four consecutive columns of one row (fewer at the end of a row whose
// length is not a multiple of four).
__global__ void vv_mul_sub_kernel(const float* __restrict__ x, const float* __restrict__ y, float* __restrict__ z,
                                  int x_size, int y_size) {
    int j0 = (blockIdx.x * QUANT_BLOCK + threadIdx.x) * 4;
    if (j0 >= y_size) return;
    int j1 = min(j0 + 4, y_size);
    for (int i = blockIdx.y * QUANT_BLOCK + threadIdx.y; i < x_size; i += gridDim.y * QUANT_BLOCK) {
        float xi = x[i];
        float* zi = z + (size_t)i * y_size;
        for (int j = j0; j < j1; ++j) zi[j] = fmaf(-xi, y[j], zi[j]);
    }
}

// One work-item per column of row `row`.
__global__ void quantize_rtn_kernel(float* __restrict__ weights, const float* __restrict__ scale,
                                    uint16_t* __restrict__ out_q, int row, int rows, int columns, float qzero,
                                    float maxq) {
    int column = blockIdx.x * QUANT_BLOCK + threadIdx.x;
    if (column >= columns) return;
    size_t idx = (size_t)row * columns + column;
    float s = scale[column];
    float k = quant_level(weights[idx], s, qzero, maxq);
    weights[idx] = dequant_level(k, qzero, s);
    if (out_q) out_q[idx] = level_code(k);
}

// One work-item per element (per element of each row band, for matrices taller than the grid).
__global__ void quantize_kernel(const float* __restrict__ input, float* __restrict__ output,
                                const float* __restrict__ scale, uint16_t* __restrict__ out_q, int rows, int columns,
                                float qzero, float maxq) {
    int column = blockIdx.x * QUANT_BLOCK + threadIdx.x;
    if (column >= columns) return;
    float s = scale[column];
    for (int row = blockIdx.y * QUANT_BLOCK + threadIdx.y; row < rows; row += gridDim.y * QUANT_BLOCK) {
        size_t idx = (size_t)row * columns + column;
        float k = quant_level(input[idx], s, qzero, maxq);
        output[idx] = dequant_level(k, qzero, s);
        if (out_q) out_q[idx] = level_code(k);
    }
}

// Each work-item covers four consecutive columns of one row and adds, for every grid point, the sum
// of their four error terms to output[i].
__global__ void quantize_err_kernel(const float* __restrict__ input, float* __restrict__ output,
                                    const float* __restrict__ scale, int rows, int columns, float qzero, float maxq,
                                    float err_norm, float min_p, float max_p, int p_grid) {
    int j0 = (blockIdx.x * QUANT_BLOCK + threadIdx.x) * 4;
    if (j0 >= columns) return;
    int count = min(4, columns - j0);
    float sc[4];
    for (int c = 0; c < count; ++c) sc[c] = scale[j0 + c];
    const float lo = -qzero;
    const float hi = maxq - qzero;
    for (int row = blockIdx.y * QUANT_BLOCK + threadIdx.y; row < rows; row += gridDim.y * QUANT_BLOCK) {
        float x[4];
        const float* in = input + (size_t)row * columns + j0;
        for (int c = 0; c < count; ++c) x[c] = in[c];
        for (int i = 0; i <= p_grid; ++i) {
            float t = (float)i / (float)p_grid;
            float p = fmaf(max_p, t, min_p * (1.0f - t));
            float sum = 0.0f;
            for (int c = 0; c < count; ++c) {
                float s = sc[c] * p;
                float q = fmaxf(fminf(rintf(x[c] / s), hi), lo);
                float err = fmaf(s, q, -x[c]);
                sum += powf(fabsf(err), err_norm);
            }
            atomic_add_float_cas(output + i, sum);
        }
    }
}

void fused_quantize_adjust_cuda(const float* weights, float* quant, const float* scale, uint16_t* out_q,
                                const float* hessian_inv, float* error, int row, int rows, int columns, float qzero,
                                float maxq) {
    if (columns <= 0) return;
    dim3 grid(ceil_div(columns, QUANT_BLOCK), 1, 1);
    hipLaunchKernelGGL(fused_quantize_adjust_kernel, grid, dim3(QUANT_BLOCK, 1, 1), 0, 0, weights, quant, scale,
                       out_q, hessian_inv, error, row, rows, columns, qzero, maxq);
}

void vv_mul_sub_cuda(const float* x, const float* y, float* z, int x_size, int y_size) {
    if (x_size <= 0 || y_size <= 0) return;
    dim3 grid(ceil_div(ceil_div(y_size, 4), QUANT_BLOCK), grid_rows(x_size), 1);
    hipLaunchKernelGGL(vv_mul_sub_kernel, grid, dim3(QUANT_BLOCK, QUANT_BLOCK, 1), 0, 0, x, y, z, x_size, y_size);
}

void quantize_rtn_cuda(float* weights, const float* scale, uint16_t* out_q, int row, int rows, int columns,
                       float qzero, float maxq) {
    if (columns <= 0) return;
    dim3 grid(ceil_div(columns, QUANT_BLOCK), 1, 1);
    hipLaunchKernelGGL(quantize_rtn_kernel, grid, dim3(QUANT_BLOCK, 1, 1), 0, 0, weights, scale, out_q, row, rows,
                       columns, qzero, maxq);
}

void quantize_cuda(const float* input, float* output, const float* scale, uint16_t* out_q, int rows, int columns,
                   float qzero, float maxq) {
    if (rows <= 0 || columns <= 0) return;
    dim3 grid(ceil_div(columns, QUANT_BLOCK), grid_rows(rows), 1);
    hipLaunchKernelGGL(quantize_kernel, grid, dim3(QUANT_BLOCK, QUANT_BLOCK, 1), 0, 0, input, output, scale, out_q,
                       rows, columns, qzero, maxq);
}

void quantize_err_cuda(const float* input, float* output, const float* scale, int rows, int columns, float qzero,
                       float maxq, float err_norm, float min_p, float max_p, int p_grid) {
    if (rows <= 0 || columns <= 0 || p_grid < 0) return;
    dim3 grid(ceil_div(ceil_div(columns, 4), QUANT_BLOCK), grid_rows(rows), 1);
    hipLaunchKernelGGL(quantize_err_kernel, grid, dim3(QUANT_BLOCK, QUANT_BLOCK, 1), 0, 0, input, output, scale,
                       rows, columns, qzero, maxq, err_norm, min_p, max_p, p_grid);
}
