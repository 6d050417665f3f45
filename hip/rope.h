// Rotary position embedding, in place, from precomputed sine and cosine tables.
#pragma once

#include "hip/platform.h"

// x: batch_size blocks of rows_per_batch rows of head_dim halves; row r of a block is head
// r % num_heads of token r / num_heads. Token t of batch entry b uses table row
// max(0, base(b) + t) with base(b) = max(past_lens[b], 0) when past_len is -1,
// past_lens[b] + past_len when past_lens is given, past_len otherwise (0 for past_len -1 without
// past_lens, which the caller should not pass).
// neox_style pairs j with j + head_dim / 2, otherwise 2i with 2i + 1.
void rope_cuda(half* x, const half* sin, const half* cos, const int batch_size, const int rows_per_batch,
               const int head_dim, const int num_heads, const int past_len, const int* past_lens,
               const bool neox_style);

// The same for the query and the key tensor of one step in one launch, with the same positions.
void rope_cuda_qk(half* x_q, half* x_k, const half* sin, const half* cos, const int batch_size,
                  const int rows_per_batch_q, const int rows_per_batch_k, const int head_dim, const int num_heads_q,
                  const int num_heads_k, const int past_len, const int* past_lens, const bool neox_style);
