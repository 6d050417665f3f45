// Key/value cache conversion between half precision and its compressed forms: 8-bit (the upper
// byte of each half) and 4-bit with one half scale per 32 values after a 32-point Hadamard rotation.
#pragma once

#include <cstdint>

#include "hip/platform.h"

// Window conversions. Each of the first `height` batch entries starts at element entry * stride;
// elements [offset, offset + width) of it are converted (element counts, not positions).
// The 8-bit window is widened to whole 8-element units; the 4-bit one covers width / 256 blocks
// of 256 values, so width should be a multiple of 256 and offset a multiple of 32.
void array_fp16_to_fp8_cuda(const half* pIn, unsigned char* pOut, int stride, int height, int offset, int width);
void array_fp8_to_fp16_cuda(const unsigned char* pIn, half* pOut, int stride, int height, int offset, int width);
void array_fp16_to_q4_kv_cuda(const half* k_in, unsigned char* k_out, half* k_scales, const half* v_in,
                              unsigned char* v_out, half* v_scales, int stride, int height, int offset, int width);
void array_q4_to_fp16_kv_cuda(const unsigned char* k_in, const half* k_scales, half* k_out,
                              const unsigned char* v_in, const half* v_scales, half* v_out, int stride, int height,
                              int offset, int width);

// Whole-tensor conversions of numel values as one flat array. The 8-bit form stores each run of
// eight values in the byte order 2, 0, 3, 1, 6, 4, 7, 5; numel should be a multiple of 256.
void matrix_fp8_to_fp16_cuda(const uint8_t* in, half* out, int numel);
void matrix_fp16_to_fp8_cuda(const half* in, uint8_t* out, int numel);
void matrix_q4_to_fp16_cuda(const uint8_t* in, const half* scales, half* out, int numel);
void matrix_fp16_to_q4_cuda(const half* in, uint8_t* out, half* scales, int numel);
