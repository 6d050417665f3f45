// The sampling routines: the worked cases of each routine, both builds on the same inputs (they
// must agree bit for bit), the vectorised softmax and exponential against the scalar ones, the
// fused softmax/top-k path against the stages it replaces, and the sort's depth and time on ties.
#include <gtest/gtest.h>

#include <mm_malloc.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <queue>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cpp/sampling.h"

namespace {

struct List {
    std::vector<float> p;
    std::vector<int> id;
    explicit List(std::vector<float> probs) : p(std::move(probs)), id(p.size()) {
        std::iota(id.begin(), id.end(), 0);
    }
    List(std::vector<float> probs, std::vector<int> ids) : p(std::move(probs)), id(std::move(ids)) {}
    int n() const { return (int)p.size(); }
};

std::vector<const SamplingRoutines*> builds() {
    std::vector<const SamplingRoutines*> b = {&sampling_baseline_build()};
    if (is_avx2_supported()) b.push_back(&sampling_avx2_build());
    return b;
}

// The live prefix of a list as (id, probability) for readable failures.
std::string live(const List& l, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "(" + std::to_string(l.id[i]) + "," + std::to_string(l.p[i]) + ") ";
    return s;
}

void expect_prefix(const List& l, int n, const std::vector<int>& ids, const std::vector<float>& probs) {
    ASSERT_EQ(n, (int)ids.size()) << live(l, std::min(n, l.n()));
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(l.id[i], ids[i]) << "position " << i << ": " << live(l, n);
        if (!probs.empty()) EXPECT_FLOAT_EQ(l.p[i], probs[i]) << "position " << i;
    }
}

}  // namespace

TEST(Sampling, BuildChosenByProcessorFlag) {
    EXPECT_EQ(&sampling_routines(), is_avx2_supported() ? &sampling_avx2_build() : &sampling_baseline_build());
    EXPECT_STREQ(sampling_baseline_build().name, "baseline");
    EXPECT_STREQ(sampling_avx2_build().name, "avx2");
}

// The worked cases of each routine, in each build.
TEST(Sampling, RoutineCases) {
    for (const SamplingRoutines* r : builds()) {
        SCOPED_TRACE(r->name);
        {
            List l({2, 2});
            r->normalize_cpu(2, l.p.data());
            expect_prefix(l, 2, {0, 1}, {0.5f, 0.5f});
        }
        {
            List l({5e-9f, 0.5f, 0.0f, 0.3f});
            int n = r->pre_sort_descending(4, l.p.data(), l.id.data());
            expect_prefix(l, n, {3, 1}, {0.3f, 0.5f});
        }
        {
            List l({0.6f, 0.4f});
            int n = r->keep_threshold(2, l.p.data(), l.id.data(), 0.3f);
            expect_prefix(l, n, {0, 1}, {0.6f, 0.4f});
            List m({0.6f, 0.1f, 0.5f, 0.5f});
            n = r->keep_threshold(4, m.p.data(), m.id.data(), 0.3f);
            expect_prefix(m, n, {0, 3, 2}, {0.6f, 0.5f, 0.5f});
            EXPECT_EQ(m.id[3], 1);
            EXPECT_FLOAT_EQ(m.p[3], 0.1f);
            // Nothing reaches the threshold: count 0, list only permuted.
            List z({0.1f, 0.2f});
            EXPECT_EQ(r->keep_threshold(2, z.p.data(), z.id.data(), 0.5f), 0);
        }
        {
            List l({0.2f, 0.4f, 0.4f});
            EXPECT_EQ(r->top_k_cpu(3, l.p.data(), l.id.data(), 1), 1);
            expect_prefix(l, 1, {1}, {0.4f});
            List m({0.3f, 0.3f, 0.3f, 0.1f});
            EXPECT_EQ(r->top_k_cpu(4, m.p.data(), m.id.data(), 2), 2);
            expect_prefix(m, 2, {1, 0}, {0.3f, 0.3f});
        }
        {
            List l({0.2f, 0.5f, 0.3f});
            int n = r->top_p_cpu(3, l.p.data(), l.id.data(), 0.75f);
            expect_prefix(l, n, {1}, {0.5f});
            List m({0.5f, 0.3f, 0.2f});
            n = r->top_p_cpu(3, m.p.data(), m.id.data(), 0.75f);
            expect_prefix(m, n, {0, 2}, {0.5f, 0.2f});
            List tiny({5e-7f, 9e-7f});
            EXPECT_EQ(r->top_p_cpu(2, tiny.p.data(), tiny.id.data(), 0.5f), 0);
            EXPECT_EQ(tiny.id[0], 0);  // nothing written
        }
        {
            List l({0.6f, 0.35f, 0.05f});
            int n = r->min_p_cpu(3, l.p.data(), l.id.data(), 0.5f);
            expect_prefix(l, n, {0, 1}, {0.6f, 0.35f});
        }
        {
            List two({0.7f, 0.3f});
            EXPECT_EQ(r->tfs_cpu(2, two.p.data(), two.id.data(), 0.5f), 2);
            expect_prefix(two, 2, {0, 1}, {0.7f, 0.3f});
            // Three candidates: one normalised difference of 1, so any tfs below 1 cuts to one.
            List bent({0.1f, 0.7f, 0.2f});
            EXPECT_EQ(r->tfs_cpu(3, bent.p.data(), bent.id.data(), 0.95f), 1);
            EXPECT_EQ(bent.id[0], 1);
            // On a straight line the difference is 0 (and 0/0 is NaN): the loop never exceeds tfs.
            List line({0.5f, 0.25f, 0.25f});
            line.p = {0.375f, 0.25f, 0.125f};
            EXPECT_EQ(r->tfs_cpu(3, line.p.data(), line.id.data(), 0.5f), 2);
            expect_prefix(line, 2, {0, 1}, {0.375f, 0.25f});
        }
        {
            // The first candidate in deviation order already carries more than `typical`: still 1.
            List l({0.9f, 0.05f, 0.05f});
            int n = r->typical_cpu(3, l.p.data(), l.id.data(), 0.2f);
            EXPECT_EQ(n, 1);
            // The candidate that made the sum reach `typical` sits at position `count`, uncounted.
            List m({0.4f, 0.35f, 0.25f});
            n = r->typical_cpu(3, m.p.data(), m.id.data(), 0.7f);
            // y = p + ln p: -0.516, -0.700, -1.136; -H' = sum p*y = -0.735; deviations .219 .035 .401
            // order 1, 0, 2: cumulative 0.35, 0.75 >= 0.7 at i = 1 -> count 1, token 0 at position 1.
            expect_prefix(m, n, {1}, {0.35f});
            EXPECT_EQ(m.id[1], 0);
        }
        {
            List l({0.5f, 0.3f, 0.2f});
            int n = r->mirostat_pre_cpu(3, l.p.data(), l.id.data(), 0.0f, 1.0f, 0.1f);
            expect_prefix(l, n, {0, 1}, {0.5f, 0.3f});
            List m({0.1f, 0.9f});
            n = r->mirostat_pre_cpu(2, m.p.data(), m.id.data(), 10.0f, 1.0f, 0.1f);  // target 2^-10
            expect_prefix(m, n, {1, 0}, {0.9f, 0.1f});
        }
        {
            List l({0.6f, 0.4f});
            EXPECT_EQ(r->post_softmax_temperature(2, l.p.data(), l.id.data(), 0.5f, 0.0f, 0.0f, 1.0f), 2);
            expect_prefix(l, 2, {0, 1}, {0.36f / 0.52f, 0.16f / 0.52f});
            // Dynamic: uniform list, normalised entropy 1, temperature max_temp = 2 (the argument ignored).
            List u({0.25f, 0.25f, 0.25f, 0.25f});
            r->post_softmax_temperature(4, u.p.data(), u.id.data(), 123.0f, 0.5f, 2.0f, 1.0f);
            expect_prefix(u, 4, {0, 1, 2, 3}, {0.25f, 0.25f, 0.25f, 0.25f});
        }
        {
            List l({0.5f, 0.3f, 0.1f});
            EXPECT_EQ(r->multinomial_cpu(3, l.p.data(), l.id.data(), 0.99f), 1);
            EXPECT_EQ(l.id[0], 2);
            List m({0.5f, 0.3f, 0.1f});
            r->multinomial_cpu(3, m.p.data(), m.id.data(), 0.5f);  // reached exactly at position 0
            EXPECT_EQ(m.id[0], 0);
            List o({0.5f, 0.3f, 0.1f});
            r->multinomial_cpu(3, o.p.data(), o.id.data(), 0.6f);
            EXPECT_EQ(o.id[0], 1);
            EXPECT_EQ(o.id[1], 0);  // swapped, not shifted
        }
    }
    List l({0.6f, 0.35f, 0.05f});
    int n = top_a_cpu(3, l.p.data(), l.id.data(), 1.0f);
    expect_prefix(l, n, {0}, {0.6f});
    List m({0.25f, 0.75f});
    EXPECT_FLOAT_EQ(mirostat_post_cpu(2, m.p.data(), m.id.data(), 10.0f, 3.0f, 0.1f), 10.1f);
    EXPECT_FLOAT_EQ(mirostat_post_cpu(2, m.p.data(), m.id.data(), 0.0f, 3.0f, 0.1f), 6.1f);  // mu 0 -> 2 tau
}

// The sort as the rules state it: plain recursion on the left, loop on the right, no shortcuts.
template <bool Desc> void reference_sort(float* a, int* idx, int low, int high, int max_index) {
    auto before = [](float x, float y) { return Desc ? x > y : x < y; };
    auto sw = [&](int i, int j) {
        std::swap(a[i], a[j]);
        std::swap(idx[i], idx[j]);
    };
    while (high > low) {
        int len = high - low + 1;
        if (len <= 5) {
            for (int p = 0; p < len - 1; p++)
                for (int j = low; j < high - p; j++)
                    if (before(a[j + 1], a[j])) sw(j, j + 1);
            return;
        }
        float pivot = a[high];
        int i = low - 1;
        for (int j = low; j < high; j++)
            if (!before(pivot, a[j])) sw(++i, j);
        sw(i + 1, high);
        int pos = i + 1;
        if (max_index == 0 || low <= max_index) reference_sort<Desc>(a, idx, low, pos - 1, max_index);
        if (!(max_index == 0 || pos <= max_index)) return;
        low = pos + 1;
    }
}

// Lists of every shape the sampler meets: distinct values, heavy ties (half-precision logits), a
// tail below the floors, exact zeros and a NaN.
std::vector<float> random_probs(std::mt19937& g, int n, int kind) {
    std::vector<float> p(n);
    std::normal_distribution<float> nd(0.0f, 2.0f);
    std::uniform_int_distribution<int> small(0, 6);
    for (int i = 0; i < n; i++) {
        float x = nd(g);
        if (kind == 1) x = std::round(x * 2.0f) / 2.0f;  // few distinct values
        if (kind == 2 && small(g) == 0) x = -40.0f;       // a tail under 1e-8
        p[i] = std::exp(x);
    }
    if (kind == 3 && n > 3) {
        p[1] = 0.0f;
        p[n / 2] = 0.0f;
    }
    double sum = 0;
    for (float v : p) sum += v;
    for (float& v : p) v = (float)(v / sum);
    return p;
}

TEST(Sampling, QuicksortMatchesTheRulesAndKeepsItsMaxIndexContract) {
    std::mt19937 g(7);
    for (int trial = 0; trial < 300; trial++) {
        int n = 1 + trial % 97;
        auto p = random_probs(g, n, trial % 3);
        int max_index = (trial % 4 == 0) ? 0 : (int)(g() % n);
        for (bool desc : {true, false}) {
            List want(p), got(p);
            if (desc)
                reference_sort<true>(want.p.data(), want.id.data(), 0, n - 1, max_index);
            else
                reference_sort<false>(want.p.data(), want.id.data(), 0, n - 1, max_index);
            for (const SamplingRoutines* r : builds()) {
                List l(p);
                (desc ? r->quicksort_desc : r->quicksort_asc)(l.p.data(), l.id.data(), 0, n - 1, max_index);
                ASSERT_EQ(l.p, want.p) << r->name << " trial " << trial;
                ASSERT_EQ(l.id, want.id) << r->name << " trial " << trial;
            }
            // Positions up to max_index hold their final (fully sorted) values.
            List full(p);
            reference_sort<true>(full.p.data(), full.id.data(), 0, n - 1, 0);
            if (desc && max_index > 0)
                for (int i = 0; i <= max_index && i < n; i++) ASSERT_EQ(want.p[i], full.p[i]) << trial;
        }
    }
}

TEST(Sampling, QuicksortOnLongRunsOfTiesIsShallowAndQuick) {
    // 200000 equal values would recurse 200000 deep (and take quadratic time) in a plain quicksort.
    for (const SamplingRoutines* r : builds()) {
        const int n = 200000;
        List l(std::vector<float>(n, 0.25f));
        auto t0 = std::chrono::steady_clock::now();
        r->sort_descending(n, l.p.data(), l.id.data(), 0);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(s, 2.0) << r->name;
        for (int i = 0; i < n; i++) ASSERT_EQ(l.id[i], i);  // ties never move
        // Two values only, interleaved.
        std::vector<float> two(n);
        for (int i = 0; i < n; i++) two[i] = (i % 3 == 0) ? 0.5f : 0.125f;
        List a(two), want(two);
        reference_sort<true>(want.p.data(), want.id.data(), 0, 4999, 0);  // the reference on a prefix
        r->quicksort_desc(a.p.data(), a.id.data(), 0, 4999, 0);
        ASSERT_EQ(std::vector<int>(a.id.begin(), a.id.begin() + 5000), std::vector<int>(want.id.begin(), want.id.begin() + 5000));
    }
}

// top_p_cpu as its rules state it, over the standard library's priority queue of (probability, id)
// pairs with the greater-than comparator (so its top is the smallest pair).
int reference_top_p(List& l, float top_p) {
    std::priority_queue<std::pair<float, int>, std::vector<std::pair<float, int>>, std::greater<>> heap;
    float sum = 0.0f;
    for (int i = 0; i < l.n(); i++) {
        float p = l.p[i];
        if (p < 1e-6f) continue;
        if (sum > top_p && !heap.empty() && p < heap.top().first) continue;
        heap.emplace(p, l.id[i]);
        sum += p;
        while (sum > top_p && heap.size() > 1) {
            sum -= heap.top().first;
            heap.pop();
        }
    }
    int k = (int)heap.size();
    for (int j = k - 1; j >= 0; j--) {
        l.p[j] = heap.top().first;
        l.id[j] = heap.top().second;
        heap.pop();
    }
    return k;
}

// top_p_cpu (the binary heap on short lists, the bucket queue on long ones) against the reference:
// rows of every shape, rows where most probabilities are equal (so that whole runs share a bucket and
// the order among equal probabilities decides who survives), equal runs whose ids arrive rising,
// falling and interleaved (inserts at both ends and in the middle of a bucket, and the fallback when
// a bucket gets long), values a hair apart inside one bucket, unnormalised values above 1, and the
// floor itself.
TEST(Sampling, TopPMatchesTheRuleOnTiesAndEveryShape) {
    std::mt19937 g(17);
    std::vector<std::vector<float>> rows;
    std::vector<std::vector<int>> ids;
    for (int trial = 0; trial < 300; trial++) {
        int n = trial % 7 == 6 ? 20000 + trial : 1 + (trial * 37) % 2000;
        rows.push_back(random_probs(g, n, trial % 4));
        ids.emplace_back();
    }
    for (int levels : {1, 2, 3, 8}) {  // heavy ties: a few distinct values over 50000 positions
        std::vector<float> p(50000);
        for (float& v : p) v = (float)(1 + g() % levels) / (25000.0f * (levels + 1));
        rows.push_back(p);
        ids.emplace_back();
    }
    {
        const int n = 30000;
        std::vector<float> equal(n, 1.0f / n);
        std::vector<int> rising(n), falling(n), mixed(n);
        for (int i = 0; i < n; i++) {
            rising[i] = i;
            falling[i] = n - 1 - i;
            mixed[i] = (int)((i * 7919L) % n);
        }
        for (auto* order : {&rising, &falling, &mixed}) {
            rows.push_back(equal);
            ids.push_back(*order);
        }
        std::vector<float> close(n);
        for (int i = 0; i < n; i++) close[i] = std::nextafter(2e-5f, 1.0f) + (float)(g() % 64) * 1e-12f;
        rows.push_back(close);
        ids.emplace_back();
        std::vector<float> edges = {3.0f, 1e-6f, 0.5f, 7.0f, 1e-6f, std::nextafter(1e-6f, 0.0f), 1.0f, 2.0f};
        rows.push_back(edges);  // a short list (the binary heap)
        ids.emplace_back();
        edges.resize(1000, 0.0f);  // the same values in a list long enough for the bucket queue
        edges.push_back(1.5f);
        rows.push_back(edges);
        ids.emplace_back();
    }
    for (size_t r = 0; r < rows.size(); r++)
        for (float top_p : {0.05f, 0.5f, 0.9f, 0.999f}) {
            List want = ids[r].empty() ? List(rows[r]) : List(rows[r], ids[r]);
            int nw = reference_top_p(want, top_p);
            for (const SamplingRoutines* b : builds()) {
                List got = ids[r].empty() ? List(rows[r]) : List(rows[r], ids[r]);
                int ng = b->top_p_cpu(got.n(), got.p.data(), got.id.data(), top_p);
                ASSERT_EQ(ng, nw) << b->name << " row " << r << " top_p " << top_p;
                ASSERT_EQ(0, std::memcmp(got.p.data(), want.p.data(), sizeof(float) * nw)) << b->name << " row " << r;
                ASSERT_TRUE(std::equal(got.id.begin(), got.id.begin() + nw, want.id.begin())) << b->name << " row " << r;
            }
        }
}

// The row check: NaN among the allowed logits, or no finite allowed logit, makes a row unsound; a
// NaN or infinity at an excluded position does not count. Positions in the 32-wide steps and in the
// remainder, in both builds and in the vectorised version.
TEST(Sampling, LogitRowCheckFindsNaNAndRowsWithoutFiniteLogits) {
    std::vector<bool (*)(int, const float*, const bool*)> checks;
    for (const SamplingRoutines* r : builds()) checks.push_back(r->logit_row_is_sound);
    if (is_avx2_supported()) checks.push_back(logit_row_is_sound_avx2);
    for (int n : {1, 31, 32, 100, 4099}) {
        for (int at : {0, n / 2, n - 1}) {
            std::vector<float> x(n, 1.0f);
            std::vector<char> ok(n, 1);
            auto sound = [&] {
                std::vector<bool> got;
                for (auto c : checks) got.push_back(c(n, x.data(), (const bool*)ok.data()));
                for (size_t k = 1; k < got.size(); k++) EXPECT_EQ(got[k], got[0]) << "check " << k << " n " << n;
                return (bool)got[0];
            };
            EXPECT_TRUE(sound());
            x[at] = NAN;
            EXPECT_FALSE(sound()) << n << " " << at;
            ok[at] = 0;
            EXPECT_EQ(sound(), n > 1) << "an excluded NaN does not count";
            std::fill(x.begin(), x.end(), -INFINITY);
            std::fill(ok.begin(), ok.end(), 1);
            EXPECT_FALSE(sound()) << "no finite logit";
            x[at] = 3.0f;
            EXPECT_TRUE(sound());
            ok[at] = 0;
            EXPECT_FALSE(sound()) << "the finite one is excluded";
        }
    }
}

// Every routine of the two builds, on the same inputs: identical counts, values and ids.
TEST(Sampling, BothBuildsGiveIdenticalResults) {
    if (!is_avx2_supported()) GTEST_SKIP() << "no AVX2 on this processor";
    const SamplingRoutines& a = sampling_baseline_build();
    const SamplingRoutines& b = sampling_avx2_build();
    std::mt19937 g(1);
    using Stage = std::function<int(const SamplingRoutines&, List&)>;
    std::vector<std::pair<std::string, Stage>> stages = {
        {"normalize", [](const SamplingRoutines& r, List& l) { r.normalize_cpu(l.n(), l.p.data()); return l.n(); }},
        {"pre_sort", [](const SamplingRoutines& r, List& l) { return r.pre_sort_descending(l.n(), l.p.data(), l.id.data()); }},
        {"sort_desc", [](const SamplingRoutines& r, List& l) { return r.sort_descending(l.n(), l.p.data(), l.id.data(), 0); }},
        {"sort_desc_partial", [](const SamplingRoutines& r, List& l) { return r.sort_descending(l.n(), l.p.data(), l.id.data(), 7); }},
        {"keep_threshold", [](const SamplingRoutines& r, List& l) { return r.keep_threshold(l.n(), l.p.data(), l.id.data(), 1.0f / l.n()); }},
        {"top_k_1", [](const SamplingRoutines& r, List& l) { return r.top_k_cpu(l.n(), l.p.data(), l.id.data(), 1); }},
        {"top_k_40", [](const SamplingRoutines& r, List& l) { return l.n() > 40 ? r.top_k_cpu(l.n(), l.p.data(), l.id.data(), 40) : 0; }},
        {"top_k_600", [](const SamplingRoutines& r, List& l) { return l.n() > 600 ? r.top_k_cpu(l.n(), l.p.data(), l.id.data(), 600) : 0; }},
        {"top_p", [](const SamplingRoutines& r, List& l) { return r.top_p_cpu(l.n(), l.p.data(), l.id.data(), 0.8f); }},
        {"min_p", [](const SamplingRoutines& r, List& l) { return r.min_p_cpu(l.n(), l.p.data(), l.id.data(), 0.05f); }},
        {"tfs", [](const SamplingRoutines& r, List& l) { return r.tfs_cpu(l.n(), l.p.data(), l.id.data(), 0.9f); }},
        {"typical", [](const SamplingRoutines& r, List& l) { return r.typical_cpu(l.n(), l.p.data(), l.id.data(), 0.7f); }},
        {"mirostat_pre", [](const SamplingRoutines& r, List& l) { return r.mirostat_pre_cpu(l.n(), l.p.data(), l.id.data(), 0.0f, 3.0f, 0.1f); }},
        {"post_temp", [](const SamplingRoutines& r, List& l) { return r.post_softmax_temperature(l.n(), l.p.data(), l.id.data(), 0.7f, 0.0f, 0.0f, 1.0f); }},
        {"dyn_temp", [](const SamplingRoutines& r, List& l) { return r.post_softmax_temperature(l.n(), l.p.data(), l.id.data(), 1.0f, 0.5f, 1.5f, 0.8f); }},
        {"multinomial", [](const SamplingRoutines& r, List& l) { return r.multinomial_cpu(l.n(), l.p.data(), l.id.data(), 0.61f); }},
    };
    for (int trial = 0; trial < 120; trial++) {
        int n = (trial % 5 == 4) ? 3000 + trial : 2 + trial * 7 % 300;
        auto p = random_probs(g, n, trial % 4);
        for (auto& [name, stage] : stages) {
            List la(p), lb(p);
            int na = stage(a, la), nb = stage(b, lb);
            ASSERT_EQ(na, nb) << name << " trial " << trial;
            ASSERT_EQ(0, std::memcmp(la.p.data(), lb.p.data(), sizeof(float) * n)) << name << " trial " << trial;
            ASSERT_EQ(la.id, lb.id) << name << " trial " << trial;
        }
    }
}

TEST(Sampling, BothBuildsOfScalarSoftmaxAndPenaltyAgree) {
    if (!is_avx2_supported()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 g(3);
    std::normal_distribution<float> nd(0.0f, 3.0f);
    for (int trial = 0; trial < 40; trial++) {
        int v = 1 + trial * 37;
        std::vector<float> logits(v);
        for (float& x : logits) x = nd(g);
        std::vector<char> filter(v, 1);
        for (int i = 0; i < v; i += 3) filter[i] = (trial % 2) ? 1 : 0;
        filter[v - 1] = 1;
        for (float exponent : {1.0f, 2.0f, 1.5f}) {
            std::vector<float> oa(v + 32), ob(v + 32);
            sampling_baseline_build().softmax_cpu_nonavx2(v, 0.7f, logits.data(), (bool*)filter.data(), exponent, oa.data());
            sampling_avx2_build().softmax_cpu_nonavx2(v, 0.7f, logits.data(), (bool*)filter.data(), exponent, ob.data());
            ASSERT_EQ(0, std::memcmp(oa.data(), ob.data(), sizeof(float) * v)) << trial << " " << exponent;
        }
        std::vector<uint64_t> seq(50);
        for (auto& t : seq) t = g() % v;
        for (auto [sustain, decay] : {std::pair{-1, 0}, {5, 20}, {0, 0}, {3, 100}}) {
            std::vector<float> la(logits), lb(logits);
            sampling_baseline_build().apply_rep_penalty_cpu(v, seq.data(), 1.3f, sustain, decay, 0.05f, 0.2f, 50, la.data());
            sampling_avx2_build().apply_rep_penalty_cpu(v, seq.data(), 1.3f, sustain, decay, 0.05f, 0.2f, 50, lb.data());
            ASSERT_EQ(0, std::memcmp(la.data(), lb.data(), sizeof(float) * v)) << trial;
        }
    }
}

TEST(Sampling, Exp256MatchesExpAndUnderflowsToZeroAtTheClamp) {
    if (!is_avx2_supported()) GTEST_SKIP() << "no AVX2 on this processor";
    std::vector<float> xs;
    for (float x = -88.0f; x <= 88.0f; x += 0.173f) xs.push_back(x);
    xs.resize((xs.size() + 7) / 8 * 8, 0.0f);
    std::vector<float> ys(xs.size());
    for (size_t i = 0; i < xs.size(); i += 8) exp256_ps_eval(xs.data() + i, ys.data() + i);
    for (size_t i = 0; i < xs.size(); i++) {
        double want = std::exp((double)xs[i]);
        // Relative accuracy over the normal range; results below the smallest normal float may flush to 0.
        EXPECT_NEAR(ys[i], want, want * 4e-7 + 1.2e-38) << xs[i];
    }
    float low[8] = {-88.3762626647949f, -88.38f, -89.0f, -1000.0f, -1e38f, -INFINITY, 0.0f, -1.0f};
    float out[8];
    exp256_ps_eval(low, out);
    for (int i = 0; i < 6; i++) EXPECT_EQ(out[i], 0.0f) << low[i];
    EXPECT_EQ(out[6], 1.0f);
    EXPECT_NEAR(out[7], std::exp(-1.0), 1e-7);
}

// The vectorised softmax against the exact one (computed in double precision): each probability
// within a few units in the last place times (1 + its argument |l - maxl|^exponent / temperature),
// the error that rounding the argument alone brings (the scalar softmax has it too, and more on long
// rows from its sequential sum).
TEST(Sampling, VectorisedSoftmaxIsExactToRoundingAndZeroesThePadding) {
    if (!vector_softmax_supported()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    std::mt19937 g(5);
    std::normal_distribution<float> nd(0.0f, 4.0f);
    for (int v : {1, 7, 8, 100, 1000, 4099}) {
        std::vector<float> logits(v);
        for (float& x : logits) x = nd(g);
        std::vector<char> filter(v, 1);
        for (int i = 1; i < v; i += 4) filter[i] = 0;
        for (float exponent : {1.0f, 2.0f, 1.5f}) {
            int padded = softmax_padded_length(v);
            float* vec = (float*)_mm_malloc(sizeof(float) * padded, 32);
            for (int i = 0; i < padded; i++) vec[i] = 123.0f;
            softmax_cpu_avx2(v, 0.8f, logits.data(), (bool*)filter.data(), exponent, vec);
            double maxl = -INFINITY, sum = 0.0;
            for (int i = 0; i < v; i++)
                if (filter[i]) maxl = std::max(maxl, (double)logits[i]);
            std::vector<double> arg(v), exact(v, 0.0);
            for (int i = 0; i < v; i++) {
                arg[i] = std::pow(std::fabs(logits[i] - maxl), (double)exponent) / 0.8;
                if (filter[i]) sum += exact[i] = std::exp(-arg[i]);
            }
            for (int i = 0; i < v; i++) {
                exact[i] /= sum;
                double tolerance = 4.0 * 0x1p-24 * (1.0 + arg[i]) * exact[i] + 1.2e-38;  // weights below the normal floats may flush to 0
                EXPECT_NEAR(vec[i], exact[i], tolerance) << v << " " << i << " exponent " << exponent;
            }
            for (int i = v; i < padded; i++) EXPECT_EQ(vec[i], 0.0f) << "padding " << i;
            _mm_free(vec);
        }
    }
    // [1, 2, 3]: e^(l - 3) / sum; token 2 excluded: [0.269, 0.731, 0].
    float lg[3] = {1, 2, 3};
    bool all[3] = {true, true, true}, no2[3] = {true, true, false};
    alignas(32) float out[32];
    softmax_cpu_avx2(3, 1.0f, lg, all, 1.0f, out);
    EXPECT_NEAR(out[0], 0.0900306f, 1e-6);
    EXPECT_NEAR(out[2], 0.6652410f, 1e-6);
    softmax_cpu_avx2(3, 1.0f, lg, no2, 1.0f, out);
    EXPECT_NEAR(out[0], 0.2689414f, 1e-6);
    EXPECT_EQ(out[2], 0.0f);
}

// The one-pass softmax + numbering + top-k equals the stages it stands for, bit for bit: softmax,
// numbering, then the build's top_k_cpu. Rows of random, tied (equal logits) and rising logits (every
// position then enters the heap and the kept list is the whole row), whole and partial groups of 32,
// masked rows, both exponents, k from 1 to the heap's limit.
namespace {
void expect_one_pass_top_k(const SamplingRoutines& r, const std::vector<float>& logits, const std::vector<char>& filter,
                           float temperature, float exponent, int k, const std::string& what) {
    const int v = (int)logits.size();
    const int padded = softmax_padded_length(v);
    float* w = (float*)_mm_malloc(sizeof(float) * padded, 32);
    float* p = (float*)_mm_malloc(sizeof(float) * padded, 32);
    std::vector<int> iw(v, -1), ip(v);
    int nw = softmax_top_k_avx2(r, v, temperature, logits.data(), (const bool*)filter.data(), exponent, k, w, iw.data());
    softmax_cpu_avx2(v, temperature, logits.data(), (const bool*)filter.data(), exponent, p);
    std::iota(ip.begin(), ip.end(), 0);
    int np = r.top_k_cpu(v, p, ip.data(), k);
    ASSERT_EQ(nw, np) << what;
    EXPECT_EQ(0, std::memcmp(w, p, sizeof(float) * k)) << what;
    EXPECT_EQ(std::vector<int>(iw.begin(), iw.begin() + k), std::vector<int>(ip.begin(), ip.begin() + k)) << what;
    _mm_free(w);
    _mm_free(p);
}
}  // namespace

TEST(Sampling, OnePassTopKEqualsSoftmaxNumberAndTopK) {
    if (!vector_softmax_supported()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    std::mt19937 g(11);
    for (int trial = 0; trial < 60; trial++) {
        int v = 50 + trial * 131;  // every remainder modulo 32 comes up
        std::vector<float> logits(v);
        std::normal_distribution<float> nd(0.0f, 2.0f);
        const int shape = trial % 4;
        for (int i = 0; i < v; i++) {
            float x = nd(g);
            if (shape == 1) x = std::round(x * 4) / 4;  // ties
            if (shape == 2) x = std::round(x);          // many ties, at the cut too
            if (shape == 3) x = -10.0f + 20.0f * i / v;  // rising: every position is kept
            logits[i] = x;
        }
        std::vector<char> filter(v, 1);
        if (trial % 3 == 0)
            for (int i = 0; i < v; i += 5) filter[i] = 0;  // the masked path
        for (float exponent : {1.0f, 2.0f})
            for (int k : {1, 2, 37, 500})
                for (const SamplingRoutines* r : builds()) {
                    if (k >= v) continue;
                    expect_one_pass_top_k(*r, logits, filter, 0.9f, exponent, k,
                                          std::string(r->name) + " trial " + std::to_string(trial) + " k " +
                                              std::to_string(k) + " exponent " + std::to_string(exponent));
                }
    }
}

// Cases at the edges of what the pass keeps: a tie with the k-th weight that arrives after the bound
// is known (it never displaces, but a later larger weight evicts the smallest pair, so which of the
// tied candidates survive depends on their order); the only allowed logit at the very end, in the
// vector groups or in the tail; the maximum in the last lane of a group and in the padding's group.
TEST(Sampling, OnePassTopKEdgeRows) {
    if (!vector_softmax_supported()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    struct Case {
        const char* name;
        int v;
        std::function<void(std::vector<float>&, std::vector<char>&)> make;
        int k;
    };
    const Case cases[] = {
        {"ties across the bound", 4096,
         [](std::vector<float>& x, std::vector<char>&) {
             for (size_t i = 0; i < x.size(); i++) x[i] = (i % 7 == 0) ? 2.0f : (i % 3 == 0 ? 1.0f : 0.0f);
             x[3000] = 5.0f;
             x[4095] = 5.0f;
         },
         50},
        {"ties only, k splits them", 1000, [](std::vector<float>& x, std::vector<char>&) { std::fill(x.begin(), x.end(), 1.5f); }, 37},
        {"only allowed logit last (whole groups)", 4096,
         [](std::vector<float>&, std::vector<char>& f) {
             std::fill(f.begin(), f.end(), 0);
             f.back() = 1;
         },
         5},
        {"only allowed logit last (tail)", 4099,
         [](std::vector<float>&, std::vector<char>& f) {
             std::fill(f.begin(), f.end(), 0);
             f.back() = 1;
         },
         1},
        {"maximum in the tail", 1001, [](std::vector<float>& x, std::vector<char>&) { x[1000] = 9.0f; }, 3},
        {"maximum in a group's last lane", 1024, [](std::vector<float>& x, std::vector<char>&) { x[1023] = 9.0f; }, 2},
    };
    std::mt19937 g(3);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (const Case& c : cases) {
        std::vector<float> x(c.v);
        for (float& l : x) l = nd(g);
        std::vector<char> f(c.v, 1);
        c.make(x, f);
        for (const SamplingRoutines* r : builds())
            expect_one_pass_top_k(*r, x, f, 0.8f, 1.0f, c.k, std::string(c.name) + " " + r->name);
    }
}

// The one-pass top-k and the checked driver refuse what they cannot vouch for: a NaN among the
// allowed logits at every lane of a group and in the tail, an infinite maximum, a row whose allowed
// logits are all -inf. An excluded NaN does not count. The checked driver gives the unchecked one's
// result for every row it accepts.
TEST(Sampling, OnePassCheckFindsNaNAtEveryLaneAndInTheTail) {
    if (!vector_softmax_supported()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    const SamplingRoutines& r = sampling_routines();
    SampleSettings s{};
    s.top_k = 5;
    s.top_p = 0.9f;
    s.post_temperature = 1.0f;
    sample_prepare(s, 0.8f, 0.0f);
    SampleSettings no_k = s;
    no_k.top_k = 0;
    for (int v : {70, 96}) {  // 70: two whole groups and a tail of 6; 96: whole groups only
        const int padded = softmax_padded_length(v);
        float* p = (float*)_mm_malloc(sizeof(float) * padded, 32);
        float* q = (float*)_mm_malloc(sizeof(float) * padded, 32);
        std::vector<int> ip(v), iq(v);
        std::mt19937 g(v);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        std::vector<float> clean(v);
        for (float& l : clean) l = nd(g);
        std::vector<char> f(v, 1);
        for (const SampleSettings* st : {&s, &no_k}) {
            int a = sample_row_candidates_checked(*st, v, clean.data(), (const bool*)f.data(), 0.0f, p, ip.data());
            int b = sample_row_candidates(*st, v, clean.data(), (const bool*)f.data(), 0.0f, q, iq.data());
            ASSERT_GT(a, 0);
            ASSERT_EQ(a, b);
            EXPECT_EQ(0, std::memcmp(p, q, sizeof(float) * a));
            EXPECT_EQ(std::vector<int>(ip.begin(), ip.begin() + a), std::vector<int>(iq.begin(), iq.begin() + a));
        }
        for (int at = 0; at < v; at++) {
            std::vector<float> x = clean;
            x[at] = NAN;
            std::string where = "v " + std::to_string(v) + " NaN at " + std::to_string(at);
            EXPECT_EQ(softmax_top_k_avx2(r, v, 0.8f, x.data(), (const bool*)f.data(), 1.0f, 5, p, ip.data()), 0) << where;
            EXPECT_EQ(sample_row_candidates_checked(s, v, x.data(), (const bool*)f.data(), 0.0f, p, ip.data()), 0) << where;
            EXPECT_EQ(sample_row_candidates_checked(no_k, v, x.data(), (const bool*)f.data(), 0.0f, p, ip.data()), 0) << where;
            std::vector<char> fx = f;
            fx[at] = 0;
            EXPECT_EQ(softmax_top_k_avx2(r, v, 0.8f, x.data(), (const bool*)fx.data(), 1.0f, 5, p, ip.data()), 5) << where << " excluded";
            EXPECT_GT(sample_row_candidates_checked(no_k, v, x.data(), (const bool*)fx.data(), 0.0f, p, ip.data()), 0) << where << " excluded";
            x[at] = INFINITY;
            EXPECT_EQ(softmax_top_k_avx2(r, v, 0.8f, x.data(), (const bool*)f.data(), 1.0f, 5, p, ip.data()), 0) << "inf at " << at;
        }
        std::vector<float> none(v, -INFINITY);
        EXPECT_EQ(sample_row_candidates_checked(s, v, none.data(), (const bool*)f.data(), 0.0f, p, ip.data()), 0);
        EXPECT_EQ(sample_row_candidates_checked(no_k, v, none.data(), (const bool*)f.data(), 0.0f, p, ip.data()), 0);
        _mm_free(p);
        _mm_free(q);
    }
}

TEST(Sampling, RepetitionPenaltyWindow) {
    // sustain 2, decay 4, ten distinct tokens: positions 9, 8, 7 at full strength, 6, 5, 4 with
    // 1, 2, 3 steps of fading, 3 to 0 untouched.
    for (const SamplingRoutines* r : builds()) {
        std::vector<uint64_t> seq = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        std::vector<float> logits(12, 2.0f);
        r->apply_rep_penalty_cpu(12, seq.data(), 2.0f, 2, 4, 0.0f, 0.0f, 10, logits.data());
        float step = (1.0f - 2.0f) / 4.0f, pen = 2.0f;
        std::vector<float> want(12, 2.0f);
        for (int pos = 9; pos >= 4; pos--) {
            want[pos] = 2.0f / pen;
            if (pos <= 7) pen += step;
        }
        EXPECT_EQ(logits, want) << r->name;
    }
    // The mask grows to the largest vocabulary and is reused (cleared) for a smaller one.
    uint8_t* big = rep_mask_acquire(5000);
    big[4000] = 1;
    uint8_t* again = rep_mask_acquire(10);
    EXPECT_EQ(again, big);
    EXPECT_EQ(again[4000], 0);
}

TEST(Sampling, FillerIdsSkipLiveCandidates) {
    int live[3] = {1, 0, 5};
    int64_t out[4];
    sample_filler_ids(3, live, 4, out);
    EXPECT_EQ(std::vector<int64_t>(out, out + 4), (std::vector<int64_t>{2, 3, 4, 6}));
}

TEST(Sampling, BatchRandomDerivation) {
    // Ten rounds of r = fmod(float(r + (s + 1.337))^2, 1), written out once more here.
    float s = 0.25f, r = s;
    for (int k = 0; k < 10; k++) {
        float t = (float)((double)r + ((double)s + 1.337));
        r = std::fmod(t * t, 1.0f);
    }
    EXPECT_EQ(sample_next_random(0.25f), r);
    for (float x : {0.0f, 0.5f, 0.999f}) {
        float y = sample_next_random(x);
        EXPECT_GE(y, 0.0f);
        EXPECT_LT(y, 1.0f);
    }
}

// The row driver over odd inputs and settings (NaN and infinite logits, flat rows, extreme
// parameters): it always leaves between 1 and vocab_size live candidates with token ids of the
// vocabulary, and never touches memory outside the scratch (run under the sanitizers too).
TEST(Sampling, RowDriverStaysInsideItsListOnOddInputs) {
    std::mt19937 g(17);
    const float odd[] = {0.0f, 1.0f, -1.0f, 0.5f, 1e-9f, 1e30f, -1e30f, NAN, INFINITY, -INFINITY, 2.0f, 0.99f};
    auto pick = [&]() { return odd[g() % (sizeof(odd) / sizeof(odd[0]))]; };
    for (int trial = 0; trial < 3000; trial++) {
        const int vocabs[] = {1, 2, 3, 7, 33, 100, 513, 1000};
        int v = vocabs[g() % 8];
        std::vector<float> logits(v);
        std::normal_distribution<float> nd(0.0f, trial % 2 ? 30.0f : 1.0f);
        for (float& x : logits) x = nd(g);
        if (trial % 5 == 0) logits[g() % v] = pick();
        if (trial % 17 == 0) std::fill(logits.begin(), logits.end(), -INFINITY);
        std::vector<char> filter(v);
        for (char& c : filter) c = (g() % 4) != 0;
        filter[g() % v] = 1;
        SampleSettings s{};
        const int ks[] = {0, 1, 2, 5, 50, 600, -1};
        s.top_k = ks[g() % 7];
        s.top_p = pick(), s.top_a = pick(), s.min_p = pick(), s.tfs = pick(), s.typical = pick();
        s.mirostat = g() % 3 == 0;
        s.mirostat_tau = pick(), s.mirostat_eta = pick();
        s.post_temperature = pick(), s.min_temp = pick(), s.max_temp = pick(), s.temp_exponent = pick();
        s.skew = g() % 2 ? 0.0f : pick();
        const int nps[] = {0, 1, 5, 600};
        s.num_probs = nps[g() % 4];
        sample_prepare(s, pick(), g() % 3 ? 0.0f : pick());
        int padded = softmax_padded_length(v);
        float* probs = (float*)_mm_malloc(sizeof(float) * padded, 32);
        std::vector<int> ids(v);
        int nc = sample_row_candidates(s, v, logits.data(), (bool*)filter.data(), pick(), probs, ids.data());
        ASSERT_GE(nc, 1) << trial;
        ASSERT_LE(nc, v) << trial;
        multinomial_cpu(nc, probs, ids.data(), sample_draw_random(pick(), s.skew));
        for (int i = 0; i < nc; i++) ASSERT_TRUE(ids[i] >= 0 && ids[i] < v) << trial;
        _mm_free(probs);
    }
}
