// Layer normalization of each head of each row (per-head query/key norms).
#pragma once

#include "hip/platform.h"

// Widest head: head_dim / 2 work-items per head, at most four waves (one LDS partial each).
#define HEAD_NORM_MAX_DIM 256

// x and y hold rows * num_heads heads of head_dim halves; head h of row r (the head_dim values from
// (r * num_heads + h) * head_dim on) is normalized like a layer-norm row with weights w[h][.] and,
// when b is not null, bias b[h][.] added in half. y may alias x. head_dim / 2 work-items cover a
// head, two elements each; head_dim outside 2 to 256 launches nothing. More than 65535 rows are
// launched in slices.
void head_norm_cuda(const half* x, const half* w, const half* b, half* y, const float epsilon, const int rows,
                    const int num_heads, const int head_dim);
