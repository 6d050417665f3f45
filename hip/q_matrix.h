// The quantized weight matrix: a read-only view of one quantized linear layer's tensors (quilt or
// GPTQ format), with the band ends and kernel mask derived at construction, and the kernels that
// rewrite the packed weights once and dequantize rows into a half buffer.
#pragma once

#include <cstdint>

#include "hip/platform.h"

class QMatrix {
public:
    int device;
    bool is_gptq;

    int height;  // rows of the logical matrix (inner dimension, size_k)
    int width;   // columns (output features, size_n)
    int groups;
    int gptq_groupsize;  // GPTQ only: rows per group, a power of two

    // End rows (exclusive) of the bands of falling bit width, in storage order.
    int rows_8;
    int rows_6;
    int rows_5;
    int rows_4;
    int rows_3;
    int rows_2;

    // Bit (b - 1) set when some group has b bits; 0 for GPTQ.
    int kernel_p;

    uint32_t* cuda_q_weight = nullptr;
    uint16_t* cuda_q_perm = nullptr;     // storage row -> logical row, or null
    uint16_t* cuda_q_invperm = nullptr;  // logical row -> storage row, or null
    uint32_t* cuda_q_scale = nullptr;
    half* cuda_q_scale_max = nullptr;
    uint16_t* cuda_q_groups = nullptr;
    uint16_t* cuda_q_group_map = nullptr;
    uint32_t* cuda_gptq_qzeros = nullptr;
    half* cuda_gptq_scales = nullptr;
    half* cuda_bias = nullptr;

    half* temp_dq;
    int max_dq_rows;

    bool failed;

    // Records the pointers, derives band ends and mask, reorders GPTQ rows by `_gptq_g_idx` (a
    // host array of `_height` group indices, or null) and queues the one-time weight shuffle.
    // `failed` is set when the reordering's temporary buffer cannot be allocated; the tensors are
    // then unchanged.
    QMatrix(const int _device, const int _height, const int _width, const int _groups, uint32_t* _q_weight,
            uint16_t* _q_perm, uint16_t* _q_invperm, uint32_t* _q_scale, half* _q_scale_max, uint16_t* _q_groups,
            uint16_t* _q_group_map, uint32_t* _gptq_qzeros, half* _gptq_scales, uint32_t* _gptq_g_idx,
            half* _bias, half* _temp_dq, const int _max_dq_rows);

    ~QMatrix();

    // Dequantizes logical rows [row_a, row_b) into `out` (row r at row r - row_a, `width` halves per
    // row); row_a = row_b = 0 means every row. Queued on the default stream.
    void reconstruct(half* out, int row_a, int row_b);

    // GPTQ: stores the rows of every group contiguously (host group indices, `height` entries),
    // fills cuda_q_perm / cuda_q_invperm and waits for the device. False when the temporary buffer
    // cannot be allocated (nothing is modified then).
    bool make_sequential(const uint32_t* cpu_g_idx);
};

__global__ void shuffle_kernel(uint32_t* __restrict__ b_q_weight, const int size_k, const int size_n, const int rows_8,
                               const int rows_6, const int rows_5, const int rows_4, const int rows_3,
                               const int rows_2);

__global__ void make_sequential_kernel(const uint32_t* __restrict__ w, uint32_t* __restrict__ w_new,
                                       const uint16_t* __restrict__ q_perm, const int w_height, const int w_width);

__global__ void reconstruct_kernel(const uint32_t* __restrict__ b_q_weight, const uint16_t* __restrict__ b_q_perm,
                                   const uint32_t* __restrict__ b_q_scale, const half* __restrict__ b_q_scale_max,
                                   const uint16_t* __restrict__ b_q_group_map, const int size_k, const int size_n,
                                   const int groups, half* __restrict__ b, const int rows_8, const int rows_6,
                                   const int rows_5, const int rows_4, const int rows_3, const int rows_2,
                                   const int row_a, const int row_b);

__global__ void reconstruct_gptq_kernel(const uint32_t* __restrict__ b_q_weight, const uint16_t* __restrict__ b_q_perm,
                                        const uint32_t* __restrict__ b_gptq_qzeros,
                                        const half* __restrict__ b_gptq_scales, const int size_k, const int size_n,
                                        const int groupsize, const int groups, half* __restrict__ b,
                                        const int rows_4, const int row_a, const int row_b);
