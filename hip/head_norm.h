// Layer normalization of each head of each row (per-head query/key norms).
#pragma once

#include "hip/platform.h"

// x and y hold rows * num_heads heads of head_dim halves; head h of row r is normalized like a
// layer-norm row with weights w[h][.] and, when b is not null, bias b[h][.]. y may alias x.
// head_dim is even and at most 2048 (head_dim / 2 work-items per head).
void head_norm_cuda(const half* x, const half* w, const half* b, half* y, const float epsilon, const int rows,
                    const int num_heads, const int head_dim);
