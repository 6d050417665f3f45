#include "cpp/quantize_func_hip.h"

#include "hip/quantize.h"

void quantize_range_cuda(float* quant, const float* scale, uint16_t* out_q, float qzero, float maxq,
                         const float* hessian_inv, float* weights, float* error, int a, int b, int rows,
                         int columns, void (*poll)()) {
    // Two launches per row, in stream order: row c is quantized before its error reaches rows c+1..b-1,
    // and each of those is quantized only after every earlier row's error has been applied to it.
    for (int c = a; c < b; ++c) {
        if (poll) poll();
        fused_quantize_adjust_cuda(weights, quant, scale, out_q, hessian_inv, error, c, rows, columns, qzero, maxq);
        vv_mul_sub_cuda(hessian_inv + (size_t)c * rows + c, error + (size_t)c * columns, weights + (size_t)c * columns,
                        b - c, columns);
    }
}

void quantize_range_inplace_cuda(float* weights, const float* scale, uint16_t* out_q, float qzero, float maxq,
                                 int a, int b, int rows, int columns, void (*poll)()) {
    for (int c = a; c < b; ++c) {
        if (poll) poll();
        quantize_rtn_cuda(weights, scale, out_q, c, rows, columns, qzero, maxq);
    }
}
