"""Plain-python reference of the sampling chain, written from its rules (single precision throughout).

A candidate list is a pair of python lists (probabilities as numpy float32, token ids as int). Each
stage returns the new list; the driver `sample_row` chains them exactly as the rules order them and
returns what a row of sample_basic produces. The softmax here uses numpy's float32 exp, so its
probabilities agree with the module's to rounding only: tests choose inputs away from ties.
"""
import heapq
import math

import numpy as np

F = np.float32


def f32(x):
    return F(x)


def softmax(logits, allowed, temperature, exponent):
    itemp = F(1) / F(temperature)
    maxl = F(-1e38)
    for x, a in zip(logits, allowed):
        if a:
            maxl = max(F(x), maxl)
    out, esum = [], F(0)
    for x, a in zip(logits, allowed):
        if not a:
            out.append(None)
            continue
        d = F(x) - maxl
        if exponent == 2:
            e = np.exp((-d * d) * itemp, dtype=F)
        else:
            e = np.exp(d * itemp, dtype=F)
        out.append(F(e))
        esum = F(esum + e)
    isum = F(1) / esum
    return [F(0) if e is None else F(e * isum) for e in out]


def normalize(p):
    s = F(0)
    for v in p:
        s = F(s + v)
    inv = F(1) / s
    return [F(v * inv) for v in p]


def pre_sort(p, ids):
    p, ids = list(p), list(ids)
    i, j = 0, len(p) - 1
    while i <= j:
        if p[j] < F(1e-8):
            j -= 1
        elif p[i] >= F(1e-8):
            i += 1
        else:
            p[i], p[j] = p[j], p[i]
            ids[i], ids[j] = ids[j], ids[i]
            i += 1
            j -= 1
    return i, p, ids


def quicksort(a, ids, low, high, max_index, desc):
    """The index-carrying quicksort, as its rules state it (in place on the two lists)."""
    before = (lambda x, y: x > y) if desc else (lambda x, y: x < y)

    def swap(i, j):
        a[i], a[j] = a[j], a[i]
        ids[i], ids[j] = ids[j], ids[i]

    while high > low:
        length = high - low + 1
        if length <= 5:
            for p in range(length - 1):
                for j in range(low, high - p):
                    if before(a[j + 1], a[j]):
                        swap(j, j + 1)
            return
        pivot, i = a[high], low - 1
        for j in range(low, high):
            if not before(pivot, a[j]):
                i += 1
                swap(i, j)
        swap(i + 1, high)
        pos = i + 1
        if max_index == 0 or low <= max_index:
            quicksort(a, ids, low, pos - 1, max_index, desc)
        if not (max_index == 0 or pos <= max_index):
            return
        low = pos + 1


def sort_desc(p, ids, max_index=0):
    """The pre-partition, then the descending sort of the candidates at or above 1e-8."""
    n, p, ids = pre_sort(p, ids)
    p, ids = p[:n], ids[:n]
    quicksort(p, ids, 0, n - 1, max_index, True)
    return p, ids


def keep_threshold(p, ids, thr):
    p, ids = list(p), list(ids)
    i, j = 0, len(p) - 1
    while i <= j:
        if p[i] >= thr:
            i += 1
        elif p[j] >= thr:
            p[i], p[j] = p[j], p[i]
            ids[i], ids[j] = ids[j], ids[i]
            i += 1
            j -= 1
        else:
            j -= 1
    return p[:i], ids[:i]


def drain(heap):
    """Min-heap of (p, id) to a list in descending order (ties: larger id first)."""
    out = sorted(heap, reverse=True)
    return [x[0] for x in out], [x[1] for x in out]


def top_k(p, ids, k):
    if k == 1:
        best = 0
        for i in range(1, len(p)):
            if p[i] > p[best]:
                best = i
        return [p[best]], [ids[best]]
    heap = [(p[i], ids[i]) for i in range(k)]
    heapq.heapify(heap)
    for i in range(k, len(p)):
        if p[i] > heap[0][0]:
            heapq.heapreplace(heap, (p[i], ids[i]))
    return drain(heap)


def top_p(p, ids, top_p_):
    heap, s = [], F(0)
    tp = F(top_p_)
    for v, t in zip(p, ids):
        if v < F(1e-6):
            continue
        if s > tp and heap and v < heap[0][0]:
            continue
        heapq.heappush(heap, (v, t))
        s = F(s + v)
        while s > tp and len(heap) > 1:
            s = F(s - heapq.heappop(heap)[0])
    return drain(heap)


def top_a(p, ids, a):
    top = max(p)
    return keep_threshold(p, ids, F(F(F(a) * top) * top))


def min_p(p, ids, m):
    return keep_threshold(p, ids, F(max(p) * F(m)))


def tfs(p, ids, z):
    if len(p) <= 2:
        return p, ids
    p, ids = sort_desc(p, ids)
    nc = len(p)
    if nc <= 2:
        return p[:1], ids[:1]
    d = [F(abs(F(F(F(p[i + 1] + p[i + 1]) - p[i]) - p[i + 2]))) for i in range(nc - 2)]
    dsum = F(0)
    for v in d:
        dsum = F(dsum + v)
    inv, c = F(1) / dsum, F(0)
    for i in range(nc - 2):
        c = F(c + F(d[i] * inv))
        if c > F(z):
            return p[: i + 1], ids[: i + 1]
    return p[: nc - 1], ids[: nc - 1]


def typical(p, ids, mass):
    n, p, ids = pre_sort(p, ids)
    p, ids = p[:n], ids[:n]
    y = [F(v + np.log(F(v + F(1e-10)), dtype=F)) for v in p]
    neg_entropy = F(0)
    for v, yy in zip(p, y):
        neg_entropy = F(neg_entropy + F(v * yy))
    dev = [abs(F(yy - neg_entropy)) for yy in y]
    order = list(range(n))
    quicksort(dev, order, 0, n - 1, n, False)
    cum = F(0)
    for i, k in enumerate(order):
        cum = F(cum + p[k])
        if cum >= F(mass):
            count = max(i, 1)
            return [p[order[j]] for j in range(count)], [ids[order[j]] for j in range(count)]
    return [p[k] for k in order], [ids[k] for k in order]


def mirostat_pre(p, ids, mu, tau):
    mu = F(2) * F(tau) if F(mu) == 0 else F(mu)
    p, ids = sort_desc(p, ids)
    target = F(2.0 ** (-float(mu)))
    if len(p) <= 1:
        return p[:1], ids[:1]
    k = 1
    while k < len(p) and p[k] >= target:
        k += 1
    return p[:k], ids[:k]


def mirostat_post(p0, mu, tau, eta):
    mu = F(2) * F(tau) if F(mu) == 0 else F(mu)
    return F(F(F(np.log2(F(p0), dtype=F) + F(tau)) * F(eta)) + mu)


def post_temperature(p, temperature, min_temp, max_temp, exponent):
    if max_temp > min_temp:
        ent = F(0)
        for v in p:
            if v > 0:
                ent = F(ent - F(v * np.log(v, dtype=F)))
        max_ent = np.log(F(1) / F(len(p)), dtype=F)
        norm = F(-ent / max_ent) if max_ent != 0 else ent
        temperature = F(F(F(max_temp) - F(min_temp)) * F(norm ** F(exponent)) + F(min_temp))
    itemp = F(1) / F(temperature)
    q = [F(v ** itemp) for v in p]
    s = F(0)
    for v in q:
        s = F(s + v)
    inv = F(1) / s
    return [F(v * inv) for v in q]


def draw(p, r):
    """Position chosen by the multinomial walk."""
    s = p[0]
    if s >= r:
        return 0
    for i in range(1, len(p)):
        s = F(s + p[i])
        if s >= r:
            return i
    return len(p) - 1


def next_random(s):
    s = F(s)
    r = s
    for _ in range(10):
        t = F(float(r) + (float(s) + 1.337))
        r = F(math.fmod(float(F(t * t)), 1.0))
    return r


def filler_ids(live, count):
    live, out, fid = set(live), [], 0
    while len(out) < count:
        if fid not in live:
            out.append(fid)
        fid += 1
    return out


def sample_row(logits, allowed, temperature=1.0, top_k_=0, top_p_=0.0, top_a_=0.0, min_p_=0.0, tfs_=0.0,
               typical_=0.0, random=0.5, num_probs=0, mirostat=False, mu=0.0, tau=0.0, eta=0.0,
               post_temp=1.0, min_temp=0.0, max_temp=0.0, temp_exponent=1.0, smoothing=0.0, skew=0.0):
    """One row of the chain. Returns a dict: the list before the draw, the report, token, prob, mu."""
    vocab = len(logits)
    if float(F(temperature)) < 0.01:
        top_k_, temperature = 1, 1.0
    exponent, temp = (2, F(temperature) / F(smoothing)) if smoothing > 0 else (1, F(temperature))
    p = softmax(logits, allowed, temp, exponent)
    ids = list(range(vocab))
    if 0 < top_k_ < vocab:
        p, ids = top_k(p, ids, top_k_)
        p = normalize(p)
    stages = [
        (0 < top_p_ < 1, lambda p, i: top_p(p, i, top_p_)),
        (top_a_ > 0, lambda p, i: top_a(p, i, top_a_)),
        (0 < min_p_ < 1, lambda p, i: min_p(p, i, min_p_)),
        (0 < tfs_ < 1, lambda p, i: tfs(p, i, tfs_)),
        (0 < typical_ < 1, lambda p, i: typical(p, i, typical_)),
        (mirostat, lambda p, i: mirostat_pre(p, i, mu, tau)),
    ]
    for on, stage in stages:
        if on and len(p) > 1:
            p, ids = stage(p, ids)
            p = normalize(p)
    if len(p) > 1 and (post_temp != 1.0 or max_temp > min_temp):
        p = post_temperature(p, post_temp, min_temp, max_temp, temp_exponent)
    if num_probs != 0 or skew != 0:
        p, ids = sort_desc(p, ids, num_probs)
    report = None
    if num_probs > 0:
        n = 0
        while n < min(num_probs, len(p)) and p[n] != 0:
            n += 1
        report = (ids[:n] + filler_ids(ids, num_probs - n), [float(v) for v in p[:n]] + [0.0] * (num_probs - n))
    r = F(random)
    if skew != 0:
        r = F(np.power(r, np.exp(F(-skew), dtype=F), dtype=F))
    pos = draw(p, r)
    out = {"ids": list(ids), "probs": [float(v) for v in p], "report": report, "token": ids[pos],
           "prob": float(p[pos]), "mu": None}
    if mirostat:
        out["mu"] = float(mirostat_post(p[pos], mu, tau, eta))
    return out


def rep_penalty(logits, sequence, penalty_max, sustain, decay, alpha_frequency, alpha_presence):
    """One row of the repetition penalty on a list of float32 logits (returns a new list)."""
    lg = [F(x) for x in logits]
    rep, freq, pres = F(penalty_max), F(alpha_frequency), F(alpha_presence)
    d_rep = d_freq = d_pres = F(0)
    if decay:
        d_rep = F(F(1) - F(penalty_max)) / F(decay)
        d_freq = F(F(0) - F(alpha_frequency)) / F(decay)
        d_pres = F(F(0) - F(alpha_presence)) / F(decay)
    n = len(sequence)
    if sustain == -1:
        sustain = n
    beg = max(n - sustain - decay, 0)
    seen, sust = set(), sustain
    for pos in range(n - 1, beg - 1, -1):
        t = sequence[pos]
        if t not in seen:
            lg[t] = F(lg[t] / rep) if lg[t] > 0 else F(lg[t] * rep)
            lg[t] = F(lg[t] - pres)
            seen.add(t)
        lg[t] = F(lg[t] - freq)
        sust -= 1
        if sust < 0:
            rep, freq, pres = F(rep + d_rep), F(freq + d_freq), F(pres + d_pres)
    return lg
