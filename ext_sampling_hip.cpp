// Token sampling and the logit utilities: argument checks, then the CPU routines of cpp/sampling.
// Everything here reads CPU tensors through raw pointers, so those tensors must be contiguous CPU
// tensors; every extent the native code relies on is checked before anything is written.
#include <mm_malloc.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "cpp/sampling.h"
#include "ext_api.h"
#include "ext_common.h"

namespace {

// Rows and columns of a tensor used as a (rows, last dimension) matrix: the dimensions between
// the first and the last must all be 1, or the rows would not be `last` elements apart.
void check_rows_by_last(const at::Tensor& t, const char* name, const char* shape) {
    TORCH_CHECK(t.dim() >= 1 && t.numel() == t.size(0) * t.size(-1), name, " must have shape ", shape);
}

// An output written at [row][0] (and [row][0][j] for the report): at least that extent, with every
// dimension non-empty (a trailing size 0 would leave nothing to write into) and no dimension of
// stride 0 (its rows would all write one element).
void check_output_extent(const at::Tensor& t, const char* name, int64_t bsz, int dims, int64_t last, const char* shape) {
    bool ok = t.dim() >= dims && t.size(0) >= bsz && t.size(1) >= 1 && (dims < 3 || t.size(2) >= last);
    for (int64_t d = 1; ok && d < t.dim(); ++d) ok = t.size(d) >= 1;
    TORCH_CHECK(ok, name, " must have shape ", shape);
    for (int64_t d = 0; d < t.dim(); ++d)
        TORCH_CHECK(t.size(d) == 1 || t.stride(d) != 0, name, " has stride 0 in dimension ", d,
                    ": its entries would share one element");
}

// Sampling settings take part in every probability: NaN would turn them all into NaN.
void check_not_nan(float v, const char* name) { TORCH_CHECK(!std::isnan(v), "sample_basic: ", name, " is NaN"); }

// A row's allowed tokens must hold no NaN logit and at least one finite one: otherwise the row has
// no distribution to sample from.
void check_logit_rows(const float* logits, const uint8_t* filter, int64_t bsz, int64_t vocab) {
    for (int64_t i = 0; i < bsz; i++) {
        const float* row = logits + i * vocab;
        const uint8_t* allowed = filter + i * vocab;
        if (logit_row_is_sound((int)vocab, row, reinterpret_cast<const bool*>(allowed))) continue;  // one fast pass
        bool finite = false;
        for (int64_t j = 0; j < vocab; j++) {
            if (!allowed[j]) continue;
            TORCH_CHECK(!std::isnan(row[j]), "logits row ", i, " holds NaN at token ", j);
            finite = finite || std::isfinite(row[j]);
        }
        TORCH_CHECK(finite, "logits row ", i, " has no finite logit among its allowed tokens");
    }
}

// The largest integer that a fill into this element type accepts without an overflow error.
int64_t largest_fill_value(at::ScalarType t) {
    switch (t) {
        case at::kByte: return 255;
        case at::kChar: return 127;
        case at::kShort: return 32767;
        case at::kInt: return INT32_MAX;
        case at::kHalf: return 65504;
        default: return INT64_MAX;  // wider integers, float, double, bfloat16; bool takes any value
    }
}

struct AlignedFree {
    void operator()(void* p) const { _mm_free(p); }
};
template <class T> std::unique_ptr<T, AlignedFree> aligned_array(size_t count) {
    void* p = _mm_malloc(count * sizeof(T), 32);
    if (!p) throw std::bad_alloc();
    return std::unique_ptr<T, AlignedFree>(static_cast<T*>(p));
}

// The candidate list of sample_basic: temp_probs (32-byte aligned, the softmax's padded length)
// and temp_indices. Kept between calls and grown with the vocabulary, never shrunk: a fresh
// half-megabyte mapping per call costs more in page faults than the whole filter chain. Calls run
// one at a time under the interpreter lock, so one pair serves every call.
struct SamplingScratch {
    std::unique_ptr<float, AlignedFree> temp_probs;
    std::unique_ptr<int, AlignedFree> temp_indices;
    int capacity = 0;
};
SamplingScratch& sampling_scratch(int vocab_size) {
    static SamplingScratch* scratch = new SamplingScratch();
    if (scratch->capacity < vocab_size) {
        auto probs = aligned_array<float>((size_t)softmax_padded_length(vocab_size));
        auto indices = aligned_array<int>((size_t)vocab_size);
        scratch->temp_probs = std::move(probs);
        scratch->temp_indices = std::move(indices);
        scratch->capacity = vocab_size;
    }
    return *scratch;
}

}  // namespace

void apply_rep_penalty(at::Tensor sequence, float penalty_max, int sustain, int decay, float alpha_frequency,
                       float alpha_presence, at::Tensor logits) {
    check_dtype(sequence, "sequence", at::kLong);
    check_dtype(logits, "logits", at::kFloat);
    check_shapes(sequence, 0, logits, 0, "sequence", "logits");
    check_cpu_tensor(sequence, "sequence");
    check_cpu_tensor(logits, "logits");
    check_rows_by_last(sequence, "sequence", "(bsz, seq_len)");
    check_rows_by_last(logits, "logits", "(bsz, vocab_size)");
    const int64_t vocab64 = logits.size(-1), bsz = sequence.size(0), seq_len64 = sequence.size(-1);
    TORCH_CHECK(vocab64 <= INT_MAX && seq_len64 <= INT_MAX, "apply_rep_penalty: tensors are too large");
    const int vocab_size = (int)vocab64, seq_len = (int)seq_len64;
    if (bsz == 0 || seq_len == 0) return;

    // Token ids index the mask and the logits: every id must be a token of the vocabulary. All
    // positions are checked (not only the window) so that the rule does not depend on the settings.
    const int64_t* ids = sequence.data_ptr<int64_t>();
    const int64_t count = sequence.numel();
    for (int64_t k = 0; k < count; k++) {
        TORCH_CHECK(ids[k] >= 0 && ids[k] < vocab64, "sequence holds token id ", ids[k], " at row ", k / seq_len,
                    ", position ", k % seq_len, ", outside the vocabulary [0, ", vocab64, ")");
    }

    rep_mask_acquire(vocab_size);  // grows it now, so that no row can fail half-way through the batch
    const uint64_t* seq = reinterpret_cast<const uint64_t*>(ids);
    float* lg = logits.data_ptr<float>();
    for (int64_t i = 0; i < bsz; i++)
        apply_rep_penalty_cpu(vocab_size, seq + i * seq_len, penalty_max, sustain, decay, alpha_frequency,
                              alpha_presence, seq_len, lg + i * vocab64);
}

std::vector<float> sample_basic(at::Tensor logits, float temperature, int top_k, float top_p, float top_a,
                                float min_p, float tfs, float typical, float random, at::Tensor output_tokens,
                                at::Tensor output_probs, at::Tensor output_kprobs, at::Tensor output_ktokens,
                                at::Tensor logit_filter, bool mirostat, std::vector<float>& mirostat_mu,
                                float mirostat_tau, float mirostat_eta, float post_temperature, float min_temp,
                                float max_temp, float temp_exponent, float smoothing_factor, float skew) {
    check_dtype(logits, "logits", at::kFloat);
    check_dtype(output_tokens, "output_tokens", at::kLong);
    check_dtype(output_probs, "output_probs", at::kFloat);
    check_dtype(logit_filter, "logit_filter", at::kBool);
    check_shapes(logit_filter, 0, logits, 0, "logit_filter", "logits");
    check_shapes(logit_filter, 1, logits, 1, "logit_filter", "logits");

    check_cpu_tensor(logits, "logits");
    check_cpu_tensor(logit_filter, "logit_filter");
    check_rows_by_last(logits, "logits", "(bsz, vocab_size)");
    const int64_t bsz = logits.size(0), vocab64 = logits.size(-1);
    TORCH_CHECK(logit_filter.numel() == bsz * vocab64, "logit_filter and logits have incompatible shapes");
    TORCH_CHECK(vocab64 <= INT_MAX - 32, "sample_basic: logits rows are too long");
    const int vocab_size = (int)vocab64;

    // The sampled tokens and probabilities are the call's result: a meta tensor would drop them.
    TORCH_CHECK(output_tokens.device().is_cpu(), "output_tokens must be a CPU tensor");
    TORCH_CHECK(output_probs.device().is_cpu(), "output_probs must be a CPU tensor");
    check_output_extent(output_tokens, "output_tokens", bsz, 2, 0, "(bsz, >=1)");
    check_output_extent(output_probs, "output_probs", bsz, 2, 0, "(bsz, >=1)");
    int num_probs = 0;
    if (!is_absent(output_kprobs)) {
        check_output_extent(output_kprobs, "output_kprobs", bsz, 3, 0, "(bsz, >=1, num_probs)");
        TORCH_CHECK(output_kprobs.size(2) <= INT_MAX, "output_kprobs is too large");
        num_probs = (int)output_kprobs.size(2);
        TORCH_CHECK(!is_absent(output_ktokens), "output_ktokens must be given when output_kprobs is");
        check_output_extent(output_ktokens, "output_ktokens", bsz, 3, num_probs, "(bsz, >=1, num_probs)");
        // The report writes ids up to vocab_size - 1 and fillers up to vocab_size + num_probs - 1:
        // a type that cannot hold them would fail half-way through the batch.
        const int64_t max_id = vocab64 + num_probs - 1;
        TORCH_CHECK(max_id <= largest_fill_value(output_ktokens.scalar_type()), "output_ktokens cannot hold token ids up to ",
                    max_id);
    }
    TORCH_CHECK(!mirostat || (int64_t)mirostat_mu.size() >= bsz, "mirostat_mu must hold at least bsz (", bsz,
                ") values, it holds ", mirostat_mu.size());

    // A row without any allowed token has no distribution to sample from: refuse it.
    const bool* filter = logit_filter.data_ptr<bool>();
    const uint8_t* filter_bytes = reinterpret_cast<const uint8_t*>(filter);
    for (int64_t i = 0; i < bsz; i++) {
        const uint8_t* row = filter_bytes + i * vocab64;
        bool any = false;
        for (int64_t j = 0; j < vocab64 && !any; j++) any = row[j] != 0;
        TORCH_CHECK(any, "logit_filter allows no token in row ", i);
    }
    const std::pair<float, const char*> settings[] = {
        {temperature, "temperature"},     {top_p, "top_p"},
        {top_a, "top_a"},                 {min_p, "min_p"},
        {tfs, "tfs"},                     {typical, "typical"},
        {random, "random"},               {mirostat_tau, "mirostat_tau"},
        {mirostat_eta, "mirostat_eta"},   {post_temperature, "post_temperature"},
        {min_temp, "min_temp"},           {max_temp, "max_temp"},
        {temp_exponent, "temp_exponent"}, {smoothing_factor, "smoothing_factor"},
        {skew, "skew"}};
    for (const auto& [v, name] : settings) check_not_nan(v, name);
    if (mirostat)
        for (int64_t i = 0; i < bsz; i++) check_not_nan(mirostat_mu[i], "mirostat_mu");
    // Every row is checked before anything is written. A single row is checked by its own passes
    // (sample_row_candidates_checked), which comes to the same: its outputs are written only after.
    if (bsz != 1) check_logit_rows(logits.data_ptr<float>(), filter_bytes, bsz, vocab64);

    std::vector<float> mu_out(mirostat_mu);
    if (bsz == 0) return mu_out;

    SamplingScratch& scratch = sampling_scratch(vocab_size);
    std::vector<int64_t> fillers;

    SampleSettings s{};
    s.top_k = top_k;
    s.top_p = top_p;
    s.top_a = top_a;
    s.min_p = min_p;
    s.tfs = tfs;
    s.typical = typical;
    s.mirostat = mirostat;
    s.mirostat_tau = mirostat_tau;
    s.mirostat_eta = mirostat_eta;
    s.post_temperature = post_temperature;
    s.min_temp = min_temp;
    s.max_temp = max_temp;
    s.temp_exponent = temp_exponent;
    s.skew = skew;
    s.num_probs = num_probs;
    sample_prepare(s, temperature, smoothing_factor);

    const float* lg = logits.data_ptr<float>();
    float* probs = scratch.temp_probs.get();
    int* indices = scratch.temp_indices.get();
    for (int64_t i = 0; i < bsz; i++) {
        float mu = mirostat ? mu_out[i] : 0.0f;
        int nc = 0;
        if (bsz == 1) nc = sample_row_candidates_checked(s, vocab_size, lg, filter, mu, probs, indices);
        if (nc == 0) {
            if (bsz == 1) check_logit_rows(lg, filter_bytes, 1, vocab64);  // raises for an unsound row
            nc = sample_row_candidates(s, vocab_size, lg + i * vocab64, filter + i * vocab64, mu, probs, indices);
        }

        if (num_probs > 0) {
            at::Tensor krow_p = output_kprobs.select(0, i).select(0, 0);
            at::Tensor krow_t = output_ktokens.select(0, i).select(0, 0);
            int n = std::min(num_probs, nc), j = 0;
            for (; j < n && probs[j] != 0.0f; j++) {
                krow_t.select(0, j).fill_((int64_t)indices[j]);
                krow_p.select(0, j).fill_((double)probs[j]);
            }
            fillers.resize((size_t)(num_probs - j));
            sample_filler_ids(nc, indices, num_probs - j, fillers.data());
            for (int f = 0; j < num_probs; j++, f++) {
                krow_t.select(0, j).fill_(fillers[f]);
                krow_p.select(0, j).fill_(0.0);
            }
        }

        multinomial_cpu(nc, probs, indices, sample_draw_random(random, skew));
        output_tokens.select(0, i).select(0, 0).fill_((int64_t)indices[0]);
        output_probs.select(0, i).select(0, 0).fill_((double)probs[0]);
        if (mirostat) mu_out[i] = mirostat_post_cpu(nc, probs, indices, mu, mirostat_tau, mirostat_eta);

        if (bsz != 1) random = sample_next_random(random);
    }
    return mu_out;
}

void logit_filter_exclusive(at::Tensor filter, const std::vector<std::vector<int>>& exclusive_lists) {
    check_dtype(filter, "filter", at::kBool);
    TORCH_CHECK(filter.dim() == 2, "filter must have shape (bsz, vocab_size)");
    TORCH_CHECK(filter.size(0) == (int64_t)exclusive_lists.size(), "Number of lists does not match batch size");
    check_cpu_tensor(filter, "filter");
    const uint64_t vocab_size = (uint64_t)filter.size(1);
    if (vocab_size == 0) return;

    bool* row = filter.data_ptr<bool>();
    for (const auto& list : exclusive_lists) {
        auto entry = [&](size_t k) { return k < list.size() ? (uint64_t)(uint32_t)list[k] : vocab_size; };
        uint64_t id = 0, next_id = entry(0);
        size_t next_id_idx = 0;
        while (id < vocab_size) {
            if (id < next_id)
                std::memset(row + id, 0, (size_t)(std::min(next_id, vocab_size) - id));
            else
                next_id = id;
            next_id_idx++;
            id = next_id + 1;
            next_id = entry(next_id_idx);
        }
        row += vocab_size;
    }
}

void fast_fill_cpu_ones_bool(at::Tensor tensor) {
    check_dtype(tensor, "tensor", at::kBool);
    check_cpu_tensor(tensor, "tensor");
    if (tensor.numel() > 0) std::memset(tensor.data_ptr<bool>(), 1, (size_t)tensor.numel());
}

void fast_fadd_cpu(at::Tensor a, at::Tensor b) {
    check_dtype(a, "a", at::kFloat);
    check_dtype(b, "b", at::kFloat);
    check_cpu_tensor(a, "a");
    check_cpu_tensor(b, "b");
    const int64_t n = a.numel(), m = b.numel();
    TORCH_CHECK(m > 0, "b must not be empty");
    const int64_t blocks = n / m;
    TORCH_CHECK(blocks * m == n, "a and b are incompatible sizes");
    float* pa = a.data_ptr<float>();
    const float* pb = b.data_ptr<float>();
    for (int64_t r = 0; r < blocks; r++) {
        float* block = pa + r * m;
        for (int64_t j = 0; j < m; j++) block[j] = block[j] + pb[j];
    }
}

void fast_copy_cpu(at::Tensor a, at::Tensor b) {
    check_cpu_tensor(a, "a");
    check_cpu_tensor(b, "b");
    const int64_t size_a = a.numel() * (int64_t)a.element_size();
    const int64_t size_b = b.numel() * (int64_t)b.element_size();
    TORCH_CHECK(size_a == size_b, "a and b are not the same size");
    if (size_a > 0) std::memmove(a.data_ptr(), b.data_ptr(), (size_t)size_a);
}
