// The routines that exist in two builds. This file has no include guard on purpose: sampling.cpp
// includes it inside namespace sampling_baseline, sampling_avx2.cpp inside namespace sampling_avx2
// under `#pragma GCC target("avx2")`, after every header it needs, so that both builds come from
// this one source. It must stay free of anything whose result could differ between the two: no
// fused multiply-add (the AVX2 region does not enable FMA), no reassociation of sums, and the same
// libm calls in the same order.
//
// Callers' preconditions are the driver's: counts within the arrays, parameters inside the ranges
// of the stage conditions. Every routine reads and writes only the live positions it is given.

using Pair = std::pair<float, int>;  // (probability, token id); ordered by probability, then id

static inline void swap_candidates(float* p, int* idx, int a, int b) {
    float tp = p[a];
    p[a] = p[b];
    p[b] = tp;
    int ti = idx[a];
    idx[a] = idx[b];
    idx[b] = ti;
}

// Blocks of this many probabilities are tested at once for a candidate above a threshold before
// they are walked one by one (the test vectorises; the walk is the algorithm).
constexpr int scan_block = 32;

static void normalize_cpu(int num_candidates, float* probs) {
    if (num_candidates <= 0) return;
    float sum = 0.0f;
    for (int i = 0; i < num_candidates; i++) sum += probs[i];
    float isum = 1.0f / sum;
    for (int i = 0; i < num_candidates; i++) probs[i] *= isum;
}

static int pre_sort_descending(int num_candidates, float* arr, int* idx) {
    int i = 0, j = num_candidates - 1;
    while (i <= j) {
        if (arr[j] < sampling_pre_partition_floor)
            j--;
        else if (arr[i] >= sampling_pre_partition_floor)
            i++;
        else {
            swap_candidates(arr, idx, i, j);
            i++;
            j--;
        }
    }
    return i;
}

template <bool Desc> static inline bool before(float a, float b) { return Desc ? a > b : a < b; }

// True when no value of [low, high] comes before another: then the sort below would move nothing
// in this range, at any depth, so it can stop at once. Without this a long run of equal values
// (ties are common in logits of half precision) costs quadratic time.
template <bool Desc> static bool range_is_unordered(const float* arr, int low, int high) {
    int k = low;
    while (k <= high && arr[k] != arr[k]) k++;  // skip NaNs: they come before nothing
    if (k > high) return true;
    float v = arr[k];
    for (int j = k + 1; j <= high; j++)
        if (before<Desc>(arr[j], v) || before<Desc>(v, arr[j])) return false;
    return true;
}

// Sort of [low, high] with idx carried along. max_index 0 sorts everything; otherwise only the
// positions up to max_index are guaranteed final. The two parts of a partition are independent,
// so recursing into the smaller one and looping on the larger gives the same result as any other
// order while keeping the stack depth logarithmic.
template <bool Desc> static void quicksort_with_idx(float* arr, int* idx, int low, int high, int max_index) {
    while (high > low) {
        int len = high - low + 1;
        if (len <= 5) {
            for (int p = 0; p < len - 1; p++)
                for (int j = low; j < high - p; j++)
                    if (before<Desc>(arr[j + 1], arr[j])) swap_candidates(arr, idx, j, j + 1);
            return;
        }
        if (range_is_unordered<Desc>(arr, low, high)) return;
        float pivot = arr[high];
        int i = low - 1;
        for (int j = low; j < high; j++) {
            if (!before<Desc>(pivot, arr[j])) {
                i++;
                swap_candidates(arr, idx, i, j);
            }
        }
        swap_candidates(arr, idx, i + 1, high);
        int pos = i + 1;
        bool sort_left = max_index == 0 || low <= max_index;
        bool sort_right = max_index == 0 || pos <= max_index;
        int l_lo = low, l_hi = pos - 1, r_lo = pos + 1, r_hi = high;
        if (sort_left && sort_right) {
            if (l_hi - l_lo < r_hi - r_lo) {
                quicksort_with_idx<Desc>(arr, idx, l_lo, l_hi, max_index);
                low = r_lo;
                high = r_hi;
            } else {
                quicksort_with_idx<Desc>(arr, idx, r_lo, r_hi, max_index);
                low = l_lo;
                high = l_hi;
            }
        } else if (sort_left) {
            low = l_lo;
            high = l_hi;
        } else if (sort_right) {
            low = r_lo;
            high = r_hi;
        } else {
            return;
        }
    }
}

static void quicksort_desc(float* arr, int* idx, int low, int high, int max_index) {
    quicksort_with_idx<true>(arr, idx, low, high, max_index);
}
static void quicksort_asc(float* arr, int* idx, int low, int high, int max_index) {
    quicksort_with_idx<false>(arr, idx, low, high, max_index);
}

static int sort_descending(int num_candidates, float* temp_probs, int* temp_indices, int max_index) {
    int pre = pre_sort_descending(num_candidates, temp_probs, temp_indices);
    quicksort_with_idx<true>(temp_probs, temp_indices, 0, pre - 1, max_index);
    return pre;
}

static int keep_threshold(int num_candidates, float* temp_probs, int* temp_indices, float threshold) {
    int i = 0, j = num_candidates - 1;
    while (i <= j) {
        if (temp_probs[i] >= threshold)
            i++;
        else if (temp_probs[j] >= threshold) {
            swap_candidates(temp_probs, temp_indices, i, j);
            i++;
            j--;
        } else
            j--;
    }
    return i;
}

// Position of the first largest of prob(0) ... prob(n - 1) (the best is replaced only by a strictly
// larger value).
template <class Prob> static int first_max_position(int n, Prob prob) {
    int best = 0;
    float best_p = prob(0);
    auto consider = [&](int i) {
        float p = prob(i);
        if (p > best_p) {
            best_p = p;
            best = i;
        }
    };
    int i = 1;
    for (; i + scan_block <= n; i += scan_block) {
        int count = 0;
        for (int l = 0; l < scan_block; l++) count += prob(i + l) > best_p;
        if (count == 0) continue;
        for (int l = 0; l < scan_block; l++) consider(i + l);
    }
    for (; i < n; i++) consider(i);
    return best;
}

static inline bool pair_less(float pa, int ia, float pb, int ib) { return pa < pb || (!(pb < pa) && ia < ib); }

// Binary min-heap of (probability, token id) pairs under the pair order, written here so that each
// build has its own copy compiled for its target (the standard heap functions would be compiled for
// the baseline target in both units, and calls into them from AVX2 code are slow). Any min-heap of
// this order leaves the same pairs and drains them in the same order.
struct MinHeap {
    Pair* a = nullptr;
    int size = 0, capacity = 0;
    MinHeap() = default;
    MinHeap(const MinHeap&) = delete;
    MinHeap& operator=(const MinHeap&) = delete;
    ~MinHeap() { std::free(a); }
    static bool less(const Pair& x, const Pair& y) { return pair_less(x.first, x.second, y.first, y.second); }
    void reserve(int n) {
        if (n <= capacity) return;
        Pair* grown = static_cast<Pair*>(std::realloc(static_cast<void*>(a), sizeof(Pair) * (size_t)n));
        if (!grown) throw std::bad_alloc();
        a = grown;
        capacity = n;
    }
    const Pair& top() const { return a[0]; }
    void push(float p, int id) {
        if (size == capacity) reserve(capacity < 16 ? 16 : capacity * 2);
        int i = size++;
        Pair v(p, id);
        while (i > 0) {
            int parent = (i - 1) / 2;
            if (!less(v, a[parent])) break;
            a[i] = a[parent];
            i = parent;
        }
        a[i] = v;
    }
    // Removes the top and inserts (p, id) in one pass.
    void replace_top(float p, int id) { sift_down(Pair(p, id), size); }
    void pop() {
        if (--size > 0) sift_down(a[size], size);
    }
    void sift_down(Pair v, int n) {
        int i = 0;
        for (;;) {
            int c = 2 * i + 1;
            if (c >= n) break;
            if (c + 1 < n && less(a[c + 1], a[c])) c++;
            if (!less(a[c], v)) break;
            a[i] = a[c];
            i = c;
        }
        a[i] = v;
    }
};

// Writes the heap's pairs to positions size-1 down to 0, smallest first (so descending order).
static void drain_heap_descending(MinHeap& heap, float* temp_probs, int* temp_indices) {
    for (int j = heap.size - 1; j >= 0; j--) {
        temp_probs[j] = heap.top().first;
        temp_indices[j] = heap.top().second;
        heap.pop();
    }
}

// The top-k selection of 2 to 500 candidates over the list whose probability at position i is
// prob(i) and whose token id is id(i); writes the survivors to positions 0 to top_k - 1.
template <class Prob, class Id>
static void top_k_heap(int num_candidates, Prob prob, Id id, int top_k, float* temp_probs, int* temp_indices) {
    MinHeap heap;
    heap.reserve(top_k);
    for (int i = 0; i < top_k; i++) heap.push(prob(i), id(i));
    float threshold = heap.top().first;
    auto consider = [&](int i) {
        float p = prob(i);
        if (p > threshold) {
            heap.replace_top(p, id(i));
            threshold = heap.top().first;
        }
    };
    int i = top_k;
    for (; i + scan_block <= num_candidates; i += scan_block) {
        int count = 0;
        for (int l = 0; l < scan_block; l++) count += prob(i + l) > threshold;
        if (count == 0) continue;
        for (int l = 0; l < scan_block; l++) consider(i + l);
    }
    for (; i < num_candidates; i++) consider(i);
    drain_heap_descending(heap, temp_probs, temp_indices);
}

static int top_k_cpu(int num_candidates, float* temp_probs, int* temp_indices, int top_k) {
    if (top_k == 1) {
        int best = first_max_position(num_candidates, [&](int i) { return temp_probs[i]; });
        swap_candidates(temp_probs, temp_indices, 0, best);
        return 1;
    }
    if (top_k > top_k_heap_threshold) {
        sort_descending(num_candidates, temp_probs, temp_indices, top_k);
        return top_k;
    }
    top_k_heap(
        num_candidates, [&](int i) { return temp_probs[i]; }, [&](int i) { return temp_indices[i]; }, top_k,
        temp_probs, temp_indices);
    return top_k;
}

// top_k_cpu (for top_k from 1 to top_k_heap_threshold) over a candidate list whose weights have not
// been scaled yet: the probability at position i is temp_probs[i] * scale, rounded as the softmax's
// own scaling rounds it. Same survivors, same order, same values as scaling the list and then calling
// top_k_cpu, without a pass that scales and stores every weight first.
static int top_k_scaled(int num_candidates, float* temp_probs, int* temp_indices, int top_k, float scale) {
    if (top_k == 1) {
        int best = first_max_position(num_candidates, [&](int i) { return temp_probs[i] * scale; });
        temp_probs[0] = temp_probs[best] * scale;
        temp_indices[0] = temp_indices[best];
        return 1;
    }
    top_k_heap(
        num_candidates, [&](int i) { return temp_probs[i] * scale; }, [&](int i) { return temp_indices[i]; }, top_k,
        temp_probs, temp_indices);
    return top_k;
}

// The exact min-priority queue of top_p_cpu: a bucket queue keyed by the top 19 bits of the
// probability (sign, exponent and 10 mantissa bits: 1024 buckets per octave), which order positive
// floats as their values do, from the bucket of the 1e-6 floor up to that of 1.0; everything above
// 1.0 shares the last bucket. Each bucket is a list kept sorted by the pair order, a bitmap finds the
// lowest non-empty bucket, so the front of the lowest bucket is the smallest pair, exactly as in a
// binary heap of the same order. Inserts that land in the middle of a long bucket (many
// probabilities within 1/256 of an octave arriving out of order) cost a walk; past a budget the
// caller starts over with the binary heap, which gives the same result.
struct TopPQueue {
    static constexpr int shift = 13;
    static constexpr int buckets = 20432;  // (bits(1.0f) >> 13) - (bits(1e-6f) >> 13) + 1
    static constexpr int words = (buckets + 63) / 64;
    int base = 0;                         // bits(1e-6f) >> shift
    int* head = nullptr;                  // first and last node of each bucket, valid only where
    int* tail = nullptr;                  // the bitmap bit is set (so never cleared)
    uint64_t bitmap[words];
    float* p = nullptr;                   // node pool: probability, token id, next node (-1: none)
    int* id = nullptr;
    int* next = nullptr;
    int nodes = 0, capacity = 0, free_list = -1;
    int low = buckets;                    // lowest non-empty bucket (buckets: none)
    int size = 0;
    long walk_budget;

    explicit TopPQueue(int num_candidates) : walk_budget(8L * num_candidates + 4096) {
        uint32_t b;
        float f = top_p_floor;
        std::memcpy(&b, &f, sizeof(b));
        base = (int)(b >> shift);
        std::memset(bitmap, 0, sizeof(bitmap));
        head = static_cast<int*>(std::malloc(sizeof(int) * 2 * (size_t)buckets));
        if (!head) throw std::bad_alloc();
        tail = head + buckets;
    }
    TopPQueue(const TopPQueue&) = delete;
    TopPQueue& operator=(const TopPQueue&) = delete;
    ~TopPQueue() {
        std::free(head);
        std::free(p);
        std::free(id);
        std::free(next);
    }
    int key(float v) const {
        uint32_t b;
        std::memcpy(&b, &v, sizeof(b));
        int k = (int)(b >> shift) - base;
        return k < buckets ? k : buckets - 1;
    }
    int new_node(float v, int t) {
        int n;
        if (free_list >= 0) {
            n = free_list;
            free_list = next[n];
        } else {
            if (nodes == capacity) grow();
            n = nodes++;
        }
        p[n] = v;
        id[n] = t;
        next[n] = -1;
        return n;
    }
    void grow() {
        int c = capacity < 256 ? 256 : capacity * 2;
        float* np = static_cast<float*>(std::realloc(p, sizeof(float) * (size_t)c));
        if (np) p = np;
        int* ni = static_cast<int*>(std::realloc(id, sizeof(int) * (size_t)c));
        if (ni) id = ni;
        int* nn = static_cast<int*>(std::realloc(next, sizeof(int) * (size_t)c));
        if (nn) next = nn;
        if (!np || !ni || !nn) throw std::bad_alloc();
        capacity = c;
    }
    float min_p() const { return p[head[low]]; }
    // Inserts the pair; false when the walk budget ran out (the queue is then to be abandoned).
    bool push(float v, int t) {
        int k = key(v);
        int n = new_node(v, t);
        size++;
        uint64_t bit = 1ull << (k & 63);
        if (!(bitmap[k >> 6] & bit)) {
            bitmap[k >> 6] |= bit;
            head[k] = tail[k] = n;
            if (k < low) low = k;
            return true;
        }
        int h = head[k], e = tail[k];
        if (pair_less(v, t, p[h], id[h])) {
            next[n] = h;
            head[k] = n;
            return true;
        }
        if (!pair_less(v, t, p[e], id[e])) {
            next[e] = n;
            tail[k] = n;
            return true;
        }
        int at = h;  // the last node not after the new pair
        while (!pair_less(v, t, p[next[at]], id[next[at]])) {
            at = next[at];
            if (--walk_budget < 0) return false;
        }
        next[n] = next[at];
        next[at] = n;
        return true;
    }
    void pop() {
        int n = head[low];
        head[low] = next[n];
        next[n] = free_list;
        free_list = n;
        size--;
        if (head[low] < 0) {
            bitmap[low >> 6] &= ~(1ull << (low & 63));
            low = lowest_from(low);
        }
    }
    // The lowest non-empty bucket at or above k (buckets: none).
    int lowest_from(int k) const {
        if (k >= buckets) return buckets;
        int w = k >> 6;
        uint64_t bits = bitmap[w] & (~0ull << (k & 63));
        while (!bits) {
            if (++w == words) return buckets;
            bits = bitmap[w];
        }
        return w * 64 + __builtin_ctzll(bits);
    }
    // Writes the pairs to positions size-1 down to 0, smallest first.
    void drain_descending(float* temp_probs, int* temp_indices) const {
        int j = size - 1;
        for (int k = lowest_from(0); k < buckets; k = lowest_from(k + 1))
            for (int n = head[k]; n >= 0; n = next[n]) {
                temp_probs[j] = p[n];
                temp_indices[j] = id[n];
                j--;
            }
    }
};

// top_p_cpu with the binary heap: the reference walk, used when the bucket queue gives up.
static int top_p_heap(int num_candidates, float* temp_probs, int* temp_indices, float top_p) {
    MinHeap heap;
    float sum = 0.0f;
    for (int i = 0; i < num_candidates; i++) {
        float p = temp_probs[i];
        if (p < top_p_floor) continue;
        if (sum > top_p && heap.size > 0 && p < heap.top().first) continue;
        heap.push(p, temp_indices[i]);
        sum += p;
        while (sum > top_p && heap.size > 1) {
            sum -= heap.top().first;
            heap.pop();
        }
    }
    int k = heap.size;
    drain_heap_descending(heap, temp_probs, temp_indices);
    return k;
}

// The walk of the rules over the bucket queue. Blocks of probabilities are first tested at once for
// a candidate that the walk would insert (at or above the floor and, once the sum exceeds top_p, not
// below the queue's smallest); a block without one changes nothing and is skipped. In a block with
// one, only the positions at or above the floor (the only ones any state of the walk inserts) are
// walked, each by the full rule. A NaN passes every test and sends the walk back to the binary heap,
// whose comparisons define what it does there.
struct TopPWalk {
    TopPQueue q;
    float sum = 0.0f;
    float top_p;
    bool exact = true;
    TopPWalk(int num_candidates, float top_p) : q(num_candidates), top_p(top_p) {}
    float threshold() const { return sum > top_p && q.size > 0 ? q.min_p() : top_p_floor; }
    __attribute__((always_inline)) inline void consider(float p, int token) {
        if (p < top_p_floor) return;
        if (sum > top_p && q.size > 0 && p < q.min_p()) return;
        if (p != p || !q.push(p, token)) {
            exact = false;
            return;
        }
        sum += p;
        while (sum > top_p && q.size > 1) {
            sum -= q.min_p();
            q.pop();
        }
    }
};

// Lists up to this long take the binary heap: for them the bucket queue's setup (its bucket table
// and bitmap) costs more than the whole walk. Both give the same result.
constexpr int top_p_short_list = 256;

static int top_p_cpu(int num_candidates, float* temp_probs, int* temp_indices, float top_p) {
    if (num_candidates <= top_p_short_list) return top_p_heap(num_candidates, temp_probs, temp_indices, top_p);
    TopPWalk w(num_candidates, top_p);
    int i = 0;
    for (; w.exact && i + scan_block <= num_candidates; i += scan_block) {
        const float* p = temp_probs + i;
        float threshold = w.threshold();
        int count = 0;
        for (int l = 0; l < scan_block; l++) count += !(p[l] < threshold);
        if (count == 0) continue;
        uint32_t lanes = 0;
        for (int l = 0; l < scan_block; l++) lanes |= (uint32_t)!(p[l] < top_p_floor) << l;
        while (lanes && w.exact) {
            int l = __builtin_ctz(lanes);
            lanes &= lanes - 1;
            w.consider(p[l], temp_indices[i + l]);
        }
    }
    for (; w.exact && i < num_candidates; i++) w.consider(temp_probs[i], temp_indices[i]);
    if (!w.exact) return top_p_heap(num_candidates, temp_probs, temp_indices, top_p);
    int k = w.q.size;
    w.q.drain_descending(temp_probs, temp_indices);
    return k;
}

static int min_p_cpu(int num_candidates, float* temp_probs, int* temp_indices, float min_p) {
    if (num_candidates <= 0) return num_candidates;
    float top = temp_probs[0];
    for (int i = 1; i < num_candidates; i++) top = temp_probs[i] > top ? temp_probs[i] : top;
    return keep_threshold(num_candidates, temp_probs, temp_indices, top * min_p);
}

static int tfs_cpu(int num_candidates, float* temp_probs, int* temp_indices, float tfs) {
    if (num_candidates <= 2) return num_candidates;
    int nc = sort_descending(num_candidates, temp_probs, temp_indices, num_candidates);
    if (nc <= 2) return 1;
    std::vector<float> derivative(nc);
    float dsum = 0.0f;
    for (int i = 0; i < nc - 2; i++) {
        float d = (temp_probs[i + 1] + temp_probs[i + 1]) - temp_probs[i] - temp_probs[i + 2];
        derivative[i] = fabsf(d);
        dsum += derivative[i];
    }
    float idsum = 1.0f / dsum;
    float cum = 0.0f;
    for (int i = 0; i < nc - 2; i++) {
        cum += derivative[i] * idsum;
        if (cum > tfs) return i + 1;
    }
    return nc - 1;
}

static int typical_cpu(int num_candidates, float* temp_probs, int* temp_indices, float typical) {
    int r = pre_sort_descending(num_candidates, temp_probs, temp_indices);
    std::vector<float> deviation(r), prob_copy(r);
    std::vector<int> order(r), index_copy(r);
    float neg_entropy = 0.0f;
    for (int i = 0; i < r; i++) {
        float p = temp_probs[i];
        float y = p + logf(p + typical_epsilon);
        deviation[i] = y;  // y for now; the deviation once the entropy is known
        neg_entropy += p * y;
    }
    for (int i = 0; i < r; i++) {
        deviation[i] = fabsf(deviation[i] - neg_entropy);
        order[i] = i;
    }
    quicksort_with_idx<false>(deviation.data(), order.data(), 0, r - 1, r);
    for (int i = 0; i < r; i++) {
        prob_copy[i] = temp_probs[i];
        index_copy[i] = temp_indices[i];
    }
    float cum = 0.0f;
    for (int i = 0; i < r; i++) {
        int k = order[i];
        temp_probs[i] = prob_copy[k];
        temp_indices[i] = index_copy[k];
        cum += temp_probs[i];
        if (cum >= typical) return i == 0 ? 1 : i;
    }
    return r;
}

static int mirostat_pre_cpu(int num_candidates, float* temp_probs, int* temp_indices, float mirostat_mu,
                            float mirostat_tau, float mirostat_eta) {
    float mu = mirostat_mu == 0.0f ? 2.0f * mirostat_tau : mirostat_mu;
    int nc = sort_descending(num_candidates, temp_probs, temp_indices, num_candidates);
    float target = powf(2.0f, -mu);
    if (nc <= 1) return 1;
    int k = 1;
    while (k < nc && temp_probs[k] >= target) k++;
    return k;
}

static int post_softmax_temperature(int num_candidates, float* temp_probs, int* temp_indices, float temperature,
                                    float min_temp, float max_temp, float temp_exponent) {
    if (max_temp > min_temp) {
        float entropy = 0.0f;
        for (int i = 0; i < num_candidates; i++) {
            float p = temp_probs[i];
            if (p > 0.0f) entropy -= p * logf(p);
        }
        float max_entropy = logf(1.0f / (float)num_candidates);
        float normalised = max_entropy != 0.0f ? -entropy / max_entropy : entropy;
        temperature = (max_temp - min_temp) * powf(normalised, temp_exponent) + min_temp;
    }
    float itemp = 1.0f / temperature;
    float sum = 0.0f;
    for (int i = 0; i < num_candidates; i++) {
        float p = powf(temp_probs[i], itemp);
        temp_probs[i] = p;
        sum += p;
    }
    float isum = 1.0f / sum;
    for (int i = 0; i < num_candidates; i++) temp_probs[i] *= isum;
    return num_candidates;
}

static int multinomial_cpu(int num_candidates, float* temp_probs, int* temp_indices, float random) {
    if (num_candidates <= 0) return 0;
    int chosen = num_candidates - 1;
    float sum = temp_probs[0];
    if (sum >= random)
        chosen = 0;
    else
        for (int i = 1; i < num_candidates; i++) {
            sum += temp_probs[i];
            if (sum >= random) {
                chosen = i;
                break;
            }
        }
    swap_candidates(temp_probs, temp_indices, 0, chosen);
    return 1;
}

// True when no allowed logit of the row is NaN and at least one is finite: the row has a
// distribution. Branch-free, so that it vectorises; the caller looks for the culprit only when false.
static bool logit_row_is_sound(int vocab_size, const float* logits, const bool* logits_filter) {
    const uint8_t* allowed = reinterpret_cast<const uint8_t*>(logits_filter);
    int nan = 0, finite = 0;
    for (int i = 0; i < vocab_size; i++) {
        float x = logits[i];
        int a = allowed[i] != 0;
        nan |= a & (int)(x != x);
        finite |= a & (int)(x - x == 0.0f);  // 0 for infinities and NaN
    }
    return !nan && finite;
}

static void softmax_cpu_nonavx2(int vocab_size, float temperature, const float* logits, const bool* logits_filter,
                                float exponent, float* output) {
    float itemp = 1.0f / temperature;
    float maxl = softmax_floor;
    for (int i = 0; i < vocab_size; i++)
        if (logits_filter[i]) maxl = fmaxf(logits[i], maxl);
    float esum = 0.0f;
    for (int i = 0; i < vocab_size; i++) {
        if (!logits_filter[i]) continue;
        float x = logits[i] - maxl;
        float e;
        if (exponent == 2.0f)
            e = expf((-x * x) * itemp);
        else if (exponent == 1.0f)
            e = expf(x * itemp);
        else
            e = expf(-powf(fabsf(x), exponent) * itemp);
        output[i] = e;
        esum += e;
    }
    float isum = 1.0f / esum;
    for (int i = 0; i < vocab_size; i++) output[i] = logits_filter[i] ? output[i] * isum : 0.0f;
}

static void apply_rep_penalty_cpu(int vocab_size, const uint64_t* sequence, float penalty_max, int sustain, int decay,
                                  float alpha_frequency, float alpha_presence, int seq_len, float* logits) {
    uint8_t* mask = rep_mask_acquire(vocab_size);
    float rep_p = penalty_max, freq_p = alpha_frequency, pres_p = alpha_presence;
    float d_rep_p = 0.0f, d_freq_p = 0.0f, d_pres_p = 0.0f;
    if (decay != 0) {
        d_rep_p = (1.0f - penalty_max) / (float)decay;
        d_freq_p = (0.0f - alpha_frequency) / (float)decay;
        d_pres_p = (0.0f - alpha_presence) / (float)decay;
    }
    int64_t sustain_len = sustain == -1 ? (int64_t)seq_len : (int64_t)sustain;
    int64_t beg = (int64_t)seq_len - sustain_len - (int64_t)decay;
    if (beg < 0) beg = 0;
    int64_t sust = sustain_len;
    for (int64_t i = (int64_t)seq_len - 1; i >= beg; i--) {
        uint64_t t = sequence[i];
        if (!mask[t]) {
            if (logits[t] > 0.0f)
                logits[t] /= rep_p;
            else
                logits[t] *= rep_p;
            logits[t] -= pres_p;
            mask[t] = 1;
        }
        logits[t] -= freq_p;
        if (--sust < 0) {
            rep_p += d_rep_p;
            freq_p += d_freq_p;
            pres_p += d_pres_p;
        }
    }
}

static const SamplingRoutines routines = {
    build_name,      normalize_cpu,  pre_sort_descending, quicksort_desc,   quicksort_asc,
    sort_descending, keep_threshold, top_k_cpu,           top_p_cpu,        min_p_cpu,
    tfs_cpu,         typical_cpu,    mirostat_pre_cpu,    post_softmax_temperature,
    multinomial_cpu, softmax_cpu_nonavx2, apply_rep_penalty_cpu, top_k_scaled, logit_row_is_sound,
};
