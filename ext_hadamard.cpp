// Hadamard matrices by Paley's two constructions, written on the host as half bit patterns.
#include <cstdint>
#include <cstring>

#include "ext_api.h"
#include "ext_common.h"

namespace {

constexpr uint16_t HALF_ONE = 0x3C00;        // +1.0
constexpr uint16_t HALF_MINUS_ONE = 0xBC00;  // -1.0

// a mod b, made non-negative.
inline int64_t pmod(int64_t a, int64_t b) {
    int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// Square-and-multiply over the bits of exp from the lowest. Products are formed in 64 bits, so no
// order whose entries fit a tensor can overflow them.
inline int64_t modular_pow(int64_t base, int64_t exp, int64_t mod) {
    int64_t result = 1;
    while (exp > 0) {
        if (exp & 1) result = pmod(result * base, mod);
        base = pmod(base * base, mod);
        exp >>= 1;
    }
    return result;
}

// Euler's criterion.
inline bool is_quadratic_residue(int64_t a, int64_t p) { return modular_pow(a, (p - 1) / 2, p) == 1; }

// Construction I gives a Hadamard matrix of order n = p + 1 for p a prime congruent to 3 modulo 4;
// orders 0, 1 and 2 ([], [+1] and [[+1, +1], [-1, +1]]) are Hadamard too.
bool has_paley_construction(int64_t n) {
    if (n <= 2) return true;
    const int64_t p = n - 1;
    if (p % 4 != 3) return false;
    for (int64_t d = 3; d * d <= p; d += 2)
        if (p % d == 0) return false;
    return true;
}

void check_hadamard_target(const at::Tensor& h) {
    TORCH_CHECK(h.device().is_cpu(), "h must be a tensor in host memory");
    check_aligned(h, "h");  // written as 16-bit words
}

// Paley construction I for n = p + 1: H = I + [[0, 1^T], [-1, Q]] with Q[i][j] = chi(i - j).
void fill_paley(uint16_t* out, int64_t n) {
    if (n <= 0) return;
    const int64_t p = n - 1;
    for (int64_t c = 0; c < n; ++c) out[c] = HALF_ONE;
    for (int64_t r = 1; r <= p; ++r) {
        uint16_t* row = out + r * n;
        const int64_t i = r - 1;
        row[0] = HALF_MINUS_ONE;
        for (int64_t c = 1; c <= p; ++c) {
            const int64_t j = c - 1;
            bool plus = (i == j) || is_quadratic_residue(pmod(i - j, p), p);
            row[c] = plus ? HALF_ONE : HALF_MINUS_ONE;
        }
    }
}

// Paley construction II for n = 2(p + 1): (p + 1) x (p + 1) blocks of 2 x 2 entries, each block row
// written as one 32-bit word of two halves (the even column in the low half). `row_stride` and
// `column_stride` address entry (r, c) as out[r * row_stride + c * column_stride].
void fill_paley2(uint16_t* out, int64_t n, int64_t row_stride, int64_t column_stride) {
    if (n <= 1) return;
    const int64_t blocks = n / 2;
    const int64_t p = blocks - 1;
    auto pair = [](uint16_t first, uint16_t second) { return (uint32_t)first | ((uint32_t)second << 16); };
    const uint32_t diag0 = pair(HALF_ONE, HALF_MINUS_ONE), diag1 = pair(HALF_MINUS_ONE, HALF_MINUS_ONE);
    const uint32_t plus0 = pair(HALF_ONE, HALF_ONE), plus1 = pair(HALF_ONE, HALF_MINUS_ONE);
    const uint32_t minus0 = pair(HALF_MINUS_ONE, HALF_MINUS_ONE), minus1 = pair(HALF_MINUS_ONE, HALF_ONE);
    const bool contiguous = row_stride == n && column_stride == 1;
    for (int64_t i = 0; i < blocks; ++i) {
        for (int64_t j = 0; j < blocks; ++j) {
            uint32_t w0, w1;
            if (i == j) {
                w0 = diag0, w1 = diag1;
            } else if (i == 0 || j == 0) {
                w0 = plus0, w1 = plus1;
            } else {
                const int64_t x = pmod(i - j, p);
                if ((p - 1) / 2 == 0 || is_quadratic_residue(x, p))
                    w0 = plus0, w1 = plus1;
                else
                    w0 = minus0, w1 = minus1;
            }
            if (contiguous) {
                uint16_t* e0 = out + (2 * i) * n + 2 * j;
                uint16_t* e1 = e0 + n;
                std::memcpy(e0, &w0, 4);
                std::memcpy(e1, &w1, 4);
            } else {
                const uint32_t words[2] = {w0, w1};
                for (int rr = 0; rr < 2; ++rr)
                    for (int cc = 0; cc < 2; ++cc)
                        out[(2 * i + rr) * row_stride + (2 * j + cc) * column_stride] =
                            (uint16_t)(words[rr] >> (16 * cc));
            }
        }
    }
}

}  // namespace

void had_paley(at::Tensor h) {
    check_dtype(h, "h", at::kHalf);
    check_shapes(h, 0, h, 1, "h", "h");
    TORCH_CHECK(h.is_contiguous());
    TORCH_CHECK(h.dim() == 2, "h must be 2-dimensional");
    check_hadamard_target(h);
    TORCH_CHECK(has_paley_construction(h.size(0)), "had_paley: no Hadamard matrix of order ", h.size(0),
                " by Paley's construction I (the order minus 1 must be a prime congruent to 3 modulo 4)");
    fill_paley(reinterpret_cast<uint16_t*>(h.data_ptr()), h.size(0));
}

void had_paley2(at::Tensor h) {
    check_dtype(h, "h", at::kHalf);
    check_shapes(h, 0, h, 1, "h", "h");
    TORCH_CHECK(h.dim() == 2, "h must be 2-dimensional");
    check_hadamard_target(h);
    // A view that is not contiguous (a transposed one, say) is filled through its strides, so that it
    // holds the matrix as seen through it. Its entries must be distinct memory: rows that do not
    // interleave (or columns that do not) are; other stride patterns are refused.
    const int64_t n = h.size(0);
    const int64_t rs = h.stride(0), cs = h.stride(1);
    if (!h.is_contiguous() && n > 1)
        TORCH_CHECK(rs > 0 && cs > 0 && (rs >= n * cs || cs >= n * rs),
                    "h must be contiguous or a view whose rows (or columns) lie apart in memory");
    fill_paley2(reinterpret_cast<uint16_t*>(h.data_ptr()), n, rs, cs);
}
