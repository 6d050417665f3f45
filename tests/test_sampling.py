"""sample_basic: the filter chain's survivors and their order, the driver's stage conditions, the
report, the draw, mirostat, the batch random derivation, and the argument checks."""
import math

import pytest
import torch

import ref_sampling as ref

META = torch.empty(0, device="meta")
SENTINEL = -7


class Result:
    pass


def call(ext, logits, allowed=None, *, temperature=1.0, top_k=0, top_p=0.0, top_a=0.0, min_p=0.0, tfs=0.0,
         typical=0.0, random=0.5, num_probs=0, mirostat=False, mu=None, tau=0.0, eta=0.0, post_temp=1.0,
         min_temp=0.0, max_temp=0.0, temp_exponent=1.0, smoothing=0.0, skew=0.0):
    logits = torch.as_tensor(logits, dtype=torch.float32)
    if logits.dim() == 1:
        logits = logits.unsqueeze(0)
    bsz = logits.shape[0]
    filt = torch.ones_like(logits, dtype=torch.bool) if allowed is None else torch.as_tensor(allowed).reshape(
        logits.shape).bool()
    out_t = torch.full((bsz, 1), SENTINEL, dtype=torch.long)
    out_p = torch.full((bsz, 1), float(SENTINEL))
    if num_probs:
        kp = torch.full((bsz, 1, num_probs), float(SENTINEL))
        kt = torch.full((bsz, 1, num_probs), SENTINEL, dtype=torch.long)
    else:
        kp = kt = META
    mu = [0.0] * bsz if mu is None else mu
    res = Result()
    res.mu = ext.sample_basic(logits, temperature, top_k, top_p, top_a, min_p, tfs, typical, random, out_t, out_p,
                              kp, kt, filt, mirostat, mu, tau, eta, post_temp, min_temp, max_temp, temp_exponent,
                              smoothing, skew)
    res.tokens = out_t[:, 0].tolist()
    res.probs = out_p[:, 0].tolist()
    if num_probs:
        res.ktokens = kt[:, 0].tolist()
        res.kprobs = kp[:, 0].tolist()
    return res


def logits_of(probs):
    """Logits whose softmax at temperature 1 is `probs` (0 stays 0 through the filter)."""
    return [math.log(p) if p > 0 else 0.0 for p in probs], [p > 0 for p in probs]


def draws_along(probs):
    """A random number inside each candidate's slice of the walk, in list order."""
    cum, out = 0.0, []
    for p in probs:
        out.append(cum + p / 2)
        cum += p
    return out


def ref_args(**kw):
    names = {"top_k": "top_k_", "top_p": "top_p_", "top_a": "top_a_", "min_p": "min_p_", "tfs": "tfs_",
             "typical": "typical_"}
    return {names.get(k, k): v for k, v in kw.items()}


# (input probabilities, parameters) -> kept token ids in the order the filters leave them.
FILTER_CASES = [
    ([0.3, 0.3, 0.3, 0.1], dict(top_k=2), [1, 0]),  # equal probabilities: larger id first, earlier survive
    ([0.2, 0.4, 0.4], dict(top_k=1), [1]),  # the first maximum
    ([0.05, 0.4, 0.25, 0.2, 0.1], dict(top_k=3), [1, 2, 3]),
    ([0.2, 0.5, 0.3], dict(top_p=0.75), [1]),  # the running sum is brought to at most top_p
    ([0.5, 0.3, 0.2], dict(top_p=0.75), [0, 2]),  # ... so the result depends on the input order
    ([0.6, 0.35, 0.05], dict(min_p=0.5), [0, 1]),
    ([0.1, 0.4, 0.05, 0.45], dict(min_p=0.5), [3, 1]),  # the threshold partition swaps from the back
    ([0.6, 0.35, 0.05], dict(top_a=1.0), [0]),
    ([0.3, 0.3, 0.25, 0.15], dict(top_a=2.0), [0, 1, 2]),  # threshold 2 * 0.3^2 = 0.18
    ([0.1, 0.7, 0.2], dict(tfs=0.5), [1]),
    ([0.5, 0.25, 0.15, 0.1], dict(tfs=0.5), [0]),  # normalised differences 0.75, 0.25
    ([0.5, 0.25, 0.15, 0.1], dict(tfs=0.9), [0, 1]),
    ([0.4, 0.35, 0.25], dict(typical=0.7), [1]),  # the one reaching the mass is not counted
    ([0.4, 0.35, 0.25], dict(typical=0.9), [1, 0]),
    ([0.9, 0.06, 0.04], dict(typical=0.2), [0]),  # at least one survives
    ([0.5, 0.3, 0.2], dict(mirostat=True, tau=1.0, eta=0.1), [0, 1]),  # mu 0 -> 2 tau, target 1/4
    ([0.2, 0.3, 0.5], dict(mirostat=True, mu=[4.0], tau=1.0, eta=0.1), [2, 1, 0]),  # target 1/16
    ([0.05, 0.4, 0.25, 0.2, 0.1], dict(top_k=3, top_p=0.8), [1, 2]),
    ([0.05, 0.4, 0.25, 0.2, 0.1], dict(top_k=4, min_p=0.55), [1, 2]),
    ([0.1, 0.0, 0.5, 0.4], dict(), [0, 2, 3]),  # no stage: the softmax order, excluded token gone
]


@pytest.mark.parametrize("probs,params,kept", FILTER_CASES)
def test_filters_keep_these_candidates_in_this_order(ext, probs, params, kept):
    logits, allowed = logits_of(probs)
    rp = ref_args(**params)
    if "mu" in rp:
        rp["mu"] = rp["mu"][0]
    want = ref.sample_row(logits, allowed, **rp)
    live = [i for i, p in enumerate(want["probs"]) if p > 0]
    assert [want["ids"][i] for i in live] == kept  # the reference reads the rules the same way

    # The walk of the draw follows the list order (no report, no skew): one draw inside each slice.
    slices = draws_along(want["probs"])
    for pos in live:
        got = call(ext, logits, allowed, random=slices[pos], **params)
        assert got.tokens == [want["ids"][pos]]
        assert got.probs[0] == pytest.approx(want["probs"][pos], rel=1e-5)

    # The report: survivors by descending probability, then the smallest ids that are not candidates.
    v = len(probs)
    got = call(ext, logits, allowed, num_probs=v, **params)
    want = ref.sample_row(logits, allowed, num_probs=v, **rp)
    assert got.ktokens[0] == want["report"][0]
    assert sorted(got.ktokens[0][: len(kept)]) == sorted(kept)
    assert got.ktokens[0][len(kept):] == [t for t in range(v) if t not in kept]
    assert got.kprobs[0][len(kept):] == [0.0] * (v - len(kept))
    assert sum(got.kprobs[0]) == pytest.approx(1.0, rel=1e-5)


LOGITS_16 = [0.3, -1.2, 2.5, 0.9, 1.7, -0.4, 3.1, 0.0, 2.2, -2.0, 1.1, 0.6, -0.9, 2.8, 1.4, -0.1]


# Whole chains against the reference, through the report (probabilities and order) and the draw.
CHAIN_CASES = [
    dict(temperature=0.7),
    dict(temperature=1.3, top_k=6, top_p=0.85),
    dict(top_k=10, min_p=0.1, tfs=0.95),
    dict(top_p=0.9, typical=0.8),
    dict(top_k=8, post_temp=0.6),
    dict(top_k=8, min_temp=0.5, max_temp=1.5, temp_exponent=1.0),  # dynamic temperature
    dict(top_k=8, min_temp=0.2, max_temp=2.0, temp_exponent=0.5, post_temp=7.0),  # argument ignored
    dict(smoothing=2.0),  # exponent 2 at temperature 1 / 2
    dict(smoothing=0.5, temperature=2.0, top_k=5),
    dict(skew=0.8),
    dict(skew=-0.5, top_k=7),
]


@pytest.mark.parametrize("params", CHAIN_CASES)
@pytest.mark.parametrize("random", [0.05, 0.5, 0.93])
def test_chain_matches_reference(ext, params, random):
    want = ref.sample_row(LOGITS_16, [True] * 16, random=random, num_probs=16, **ref_args(**params))
    got = call(ext, LOGITS_16, random=random, num_probs=16, **params)
    assert got.ktokens[0] == want["report"][0]
    torch.testing.assert_close(torch.tensor(got.kprobs[0]), torch.tensor(want["report"][1]), rtol=2e-5, atol=1e-7)
    assert got.tokens == [want["token"]]
    assert got.probs[0] == pytest.approx(want["prob"], rel=2e-5)
    # Without the report (and without skew) the same chain draws along the filters' own order.
    want_nr = ref.sample_row(LOGITS_16, [True] * 16, random=random, **ref_args(**params))
    assert call(ext, LOGITS_16, random=random, **params).tokens == [want_nr["token"]]


@pytest.mark.parametrize("temperature", [0.005, 0.0, -1.0, 0.01])  # 0.01 as a float is just below 0.01
def test_greedy_below_one_hundredth(ext, temperature):
    logits = [0.5, 3.0, -1.0, 3.0, 2.9]
    got = call(ext, logits, temperature=temperature, random=0.999, top_p=0.5, post_temp=0.3)
    assert got.tokens == [1] and got.probs == [1.0]  # the first of the two maxima
    excluded = call(ext, logits, [True, False, True, True, True], temperature=temperature, random=0.999)
    assert excluded.tokens == [3]


def test_temperature_just_above_the_greedy_rule_samples(ext):
    t = 0.0100001
    want = ref.sample_row([0.0, 0.001], [True, True], temperature=t, random=0.999)
    got = call(ext, [0.0, 0.001], temperature=t, random=0.999)
    assert got.probs[0] < 1.0 and got.tokens == [want["token"]]


@pytest.mark.parametrize("neutral", [
    dict(top_k=0), dict(top_k=-3), dict(top_k=16), dict(top_k=99),
    dict(top_p=0.0), dict(top_p=1.0), dict(top_p=1.5), dict(top_p=-0.2),
    dict(top_a=0.0), dict(top_a=-1.0), dict(min_p=0.0), dict(min_p=1.0),
    dict(tfs=0.0), dict(tfs=1.0), dict(typical=0.0), dict(typical=1.0),
    dict(post_temp=1.0, min_temp=1.0, max_temp=1.0), dict(min_temp=2.0, max_temp=0.5),
    dict(smoothing=0.0), dict(smoothing=-1.0),
])
def test_neutral_values_skip_their_stage(ext, neutral):
    base = call(ext, LOGITS_16, num_probs=16)
    got = call(ext, LOGITS_16, num_probs=16, **neutral)
    assert got.ktokens == base.ktokens and got.kprobs == base.kprobs
    assert all(p > 0 for p in got.kprobs[0])  # nothing was cut


def test_one_candidate_left_skips_the_rest(ext):
    # After top-k 1 no later stage runs: post temperature and dynamic temperature leave 1.0, the
    # mirostat cut does not run, and its update still does (from the probability 1.0).
    got = call(ext, LOGITS_16, top_k=1, top_p=0.1, typical=0.5, post_temp=0.2, min_temp=0.1, max_temp=3.0,
               mirostat=True, mu=[5.0], tau=2.0, eta=0.5, random=0.999)
    assert got.tokens == [6] and got.probs == [1.0]
    assert got.mu == [pytest.approx((0.0 + 2.0) * 0.5 + 5.0)]


def test_vocabulary_of_one(ext):
    got = call(ext, [[-3.0]], top_k=5, top_p=0.5, min_p=0.5, tfs=0.5, typical=0.5, mirostat=True, tau=1.0,
               post_temp=0.5, num_probs=3, skew=2.0, random=0.9)
    assert got.tokens == [0] and got.probs == [1.0]
    assert got.ktokens == [[0, 1, 2]] and got.kprobs == [[1.0, 0.0, 0.0]]


def test_smoothing_uses_exponent_two_on_every_row(ext):
    rows = [LOGITS_16, LOGITS_16[::-1], [x * 0.5 for x in LOGITS_16]]
    got = call(ext, rows, smoothing=2.0, temperature=1.0, num_probs=16)
    for row, ktok, kprob in zip(rows, got.ktokens, got.kprobs):
        m = max(row)
        w = [math.exp(-((x - m) ** 2) / 0.5) for x in row]
        s = sum(w)
        want = sorted(((w[i] / s, i) for i in range(16)), key=lambda t: -t[0])
        assert ktok[:5] == [i for _, i in want[:5]]
        torch.testing.assert_close(torch.tensor(kprob[:5]), torch.tensor([p for p, _ in want[:5]]), rtol=1e-5,
                                   atol=0)


def test_skew_sorts_before_the_draw(ext):
    probs = [0.1, 0.2, 0.7]
    logits, _ = logits_of(probs)
    assert call(ext, logits, random=0.75).tokens == [2]  # walk 0.1, 0.3, 1.0
    assert call(ext, logits, random=0.75, skew=1e-6).tokens == [1]  # walk 0.7, 0.9
    assert call(ext, logits, random=0.75, num_probs=1).tokens == [1]  # a report sorts too


def test_report_fillers_and_untouched_without_report(ext):
    logits = [5.0, 0.0, 0.0, 0.0, 6.0, 0.0, 5.5, 0.0]
    got = call(ext, logits, top_k=3, num_probs=5)
    assert got.ktokens == [[4, 6, 0, 1, 2]]
    assert got.kprobs[0][3:] == [0.0, 0.0]
    # More slots than the vocabulary: fillers go on past its end.
    got = call(ext, [1.0, 2.0], num_probs=4)
    assert got.ktokens == [[1, 0, 2, 3]]


def test_candidates_below_the_floor_leave_the_report(ext):
    # A tail below 1e-8 is dropped by the pre-partition: those tokens appear only as fillers.
    logits = [0.0, -30.0, 1.0, -40.0, 0.5]
    got = call(ext, logits, num_probs=5)
    assert got.ktokens == [[2, 4, 0, 1, 3]]
    assert got.kprobs[0][3:] == [0.0, 0.0]


def test_mirostat_updates_every_row(ext):
    rows = [LOGITS_16, [x * 1.5 for x in LOGITS_16], LOGITS_16[::-1]]
    mu_in = [0.0, 3.0, 6.5]
    got = call(ext, rows, mirostat=True, mu=mu_in, tau=3.0, eta=0.1, random=0.3)
    r = 0.3
    for i, row in enumerate(rows):
        want = ref.sample_row(row, [True] * 16, random=r, mirostat=True, mu=mu_in[i], tau=3.0, eta=0.1)
        assert got.tokens[i] == want["token"]
        assert got.mu[i] == pytest.approx(want["mu"], rel=1e-6)
        r = ref.next_random(r)
    # Without mirostat the list comes back as it went in.
    assert call(ext, rows, mu=[1.0, 2.0, 3.0, 4.0]).mu == [1.0, 2.0, 3.0, 4.0]


def test_batch_random_derivation(ext):
    v = 1000
    rows = torch.zeros(5, v)  # uniform rows: the drawn token shows the row's random number
    got = call(ext, rows, random=0.123)
    r, want = ref.F(0.123), []
    for _ in range(5):
        want.append(ref.sample_row([0.0] * v, [True] * v, random=r)["token"])  # about r * v
        r = ref.next_random(r)
    assert got.tokens == want
    assert len(set(got.tokens)) > 1
    assert call(ext, rows, random=0.123).tokens == got.tokens  # reproducible
    assert call(ext, rows[:1], random=0.123).tokens == want[:1]  # one row: no derivation


def test_top_p_that_keeps_nothing_keeps_the_most_probable(ext):
    # Every probability of a flat 2^21-token row is below top-p's floor of 1e-6: the stage keeps
    # nothing, and the row then keeps its most probable candidate instead of drawing from an empty list.
    v = 1 << 21
    logits = torch.zeros(1, v)
    logits[0, 1234] = 0.5
    got = call(ext, logits, top_p=0.9, random=0.7)
    assert got.tokens == [1234] and got.probs == [1.0]


# ---- argument checks: message, and nothing written -------------------------------------------------
def good_args(bsz=2, v=8, num_probs=3):
    return dict(logits=torch.randn(bsz, v), out_t=torch.full((bsz, 1), SENTINEL, dtype=torch.long),
                out_p=torch.full((bsz, 1), float(SENTINEL)), kp=torch.full((bsz, 1, num_probs), float(SENTINEL)),
                kt=torch.full((bsz, 1, num_probs), SENTINEL, dtype=torch.long),
                filt=torch.ones(bsz, v, dtype=torch.bool), mirostat=False, mu=[0.0] * bsz)


def run(ext, a):
    return ext.sample_basic(a["logits"], 1.0, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.5, a["out_t"], a["out_p"], a["kp"],
                            a["kt"], a["filt"], a["mirostat"], a["mu"], 1.0, 0.1, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0)


BAD = [
    ("logits", lambda: torch.randn(2, 8).double(), "logits is incorrect datatype, must be kFloat"),
    ("out_t", lambda: torch.zeros(2, 1, dtype=torch.int), "output_tokens is incorrect datatype, must be kLong"),
    ("out_p", lambda: torch.zeros(2, 1).half(), "output_probs is incorrect datatype, must be kFloat"),
    ("filt", lambda: torch.ones(2, 8, dtype=torch.uint8), "logit_filter is incorrect datatype, must be kBool"),
    ("filt", lambda: torch.ones(3, 8, dtype=torch.bool), "logit_filter and logits have incompatible shapes"),
    ("filt", lambda: torch.ones(2, 9, dtype=torch.bool), "logit_filter and logits have incompatible shapes"),
    ("logits", lambda: torch.randn(8, 2).t(), "logits must be a contiguous CPU tensor"),
    ("filt", lambda: torch.ones(8, 2, dtype=torch.bool).t(), "logit_filter must be a contiguous CPU tensor"),
    ("out_t", lambda: torch.zeros(1, 1, dtype=torch.long), "output_tokens must have shape (bsz, >=1)"),
    ("out_p", lambda: torch.zeros(2), "output_probs must have shape (bsz, >=1)"),
    ("kt", lambda: torch.zeros(2, 1, 2, dtype=torch.long), "output_ktokens must have shape (bsz, >=1, num_probs)"),
    ("kt", lambda: META, "output_ktokens must be given when output_kprobs is"),
    ("kp", lambda: torch.zeros(2, 3), "output_kprobs must have shape (bsz, >=1, num_probs)"),
    ("filt", lambda: torch.tensor([[True] * 8, [False] * 8]), "logit_filter allows no token in row 1"),
]


@pytest.mark.parametrize("name,make,message", BAD)
def test_bad_arguments_are_refused_before_anything_is_written(ext, name, make, message):
    a = good_args()
    a[name] = make()
    before = {k: a[k].clone() for k in ("logits", "out_t", "out_p", "kp", "kt", "filt") if a[k].device.type != "meta"}
    with pytest.raises(RuntimeError) as e:
        run(ext, a)
    assert str(e.value).startswith(message)
    for key, old in before.items():
        assert torch.equal(a[key], old), key


@pytest.mark.parametrize("dtype,ok", [(torch.int8, False), (torch.int16, True), (torch.half, True),
                                      (torch.uint8, False), (torch.int32, True)])
def test_report_ids_must_fit_their_type(ext, dtype, ok):
    a = good_args(bsz=2, v=300, num_probs=3)  # ids up to 302
    a["kt"] = torch.zeros(2, 1, 3, dtype=dtype)
    if ok:
        run(ext, a)
        assert (a["out_t"] != SENTINEL).all()
        return
    with pytest.raises(RuntimeError, match="^output_ktokens cannot hold token ids up to 302"):
        run(ext, a)
    assert (a["out_t"] == SENTINEL).all() and (a["kt"] == 0).all() and (a["kp"] == SENTINEL).all()


def test_short_mirostat_state_is_refused(ext):
    a = good_args(bsz=3)
    a["mirostat"], a["mu"] = True, [0.5, 0.5]
    with pytest.raises(RuntimeError, match="mirostat_mu must hold at least bsz"):
        run(ext, a)
    assert (a["out_t"] == SENTINEL).all()
    a["mirostat"] = False  # without mirostat the state is not read
    run(ext, a)
    assert (a["out_t"] != SENTINEL).all()


def test_wider_outputs_are_written_at_their_first_column(ext):
    a = good_args(bsz=2, v=8, num_probs=3)
    a["out_t"] = torch.full((2, 3), SENTINEL, dtype=torch.long)
    a["kp"] = torch.full((2, 2, 3), float(SENTINEL))
    a["kt"] = torch.full((2, 2, 4), SENTINEL, dtype=torch.int32)  # any type, wider than needed
    run(ext, a)
    assert (a["out_t"][:, 0] >= 0).all() and (a["out_t"][:, 1:] == SENTINEL).all()
    assert (a["kt"][:, 0, :3] >= 0).all() and (a["kt"][:, 0, 3] == SENTINEL).all() and (a["kt"][:, 1] == SENTINEL).all()
    assert (a["kp"][:, 1] == SENTINEL).all()


def test_empty_batch_returns_the_state(ext):
    a = good_args(bsz=0)
    a["mu"] = [1.5]
    assert run(ext, a) == [1.5]


# ---- a single row is checked by its own passes ------------------------------------------------------
def single_row(logits, allowed=None, top_k=5):
    logits = torch.tensor([logits], dtype=torch.float32)
    return dict(logits=logits, out_t=torch.full((1, 1), SENTINEL, dtype=torch.long),
                out_p=torch.full((1, 1), float(SENTINEL)), kp=torch.full((1, 1, 3), float(SENTINEL)),
                kt=torch.full((1, 1, 3), SENTINEL, dtype=torch.long),
                filt=torch.ones_like(logits, dtype=torch.bool) if allowed is None else torch.tensor([allowed]),
                top_k=top_k)


def run_row(ext, a):
    return ext.sample_basic(a["logits"], 0.8, a["top_k"], 0.9, 0.0, 0.0, 0.0, 0.0, 0.3, a["out_t"], a["out_p"],
                            a["kp"], a["kt"], a["filt"], False, [0.0] * a["logits"].shape[0], 0.0, 0.0, 1.0, 0.0,
                            0.0, 1.0, 0.0, 0.0)


# 70 logits: two whole groups of 32 and a tail of 6. NaN in the first and last lane of each group and
# in the tail; the one-pass top-k (top_k 5) and the plain softmax (top_k 0) both fold the check in.
@pytest.mark.parametrize("top_k", [5, 0])
@pytest.mark.parametrize("at", [0, 7, 31, 32, 63, 64, 69])
def test_single_row_with_a_nan_is_refused_before_anything_is_written(ext, top_k, at):
    x = torch.randn(70).tolist()
    x[at] = float("nan")
    a = single_row(x, top_k=top_k)
    before = {k: a[k].clone() for k in ("out_t", "out_p", "kp", "kt")}
    with pytest.raises(RuntimeError, match=f"^logits row 0 holds NaN at token {at}$"):
        run_row(ext, a)
    for key, old in before.items():
        assert torch.equal(a[key], old), key
    allowed = [True] * 70
    allowed[at] = False  # an excluded NaN does not count
    b = single_row(x, allowed, top_k=top_k)
    run_row(ext, b)
    assert b["out_t"][0, 0] not in (SENTINEL, at)


@pytest.mark.parametrize("top_k", [5, 0])
def test_single_row_without_a_finite_logit_is_refused(ext, top_k):
    a = single_row([float("-inf")] * 70, top_k=top_k)
    with pytest.raises(RuntimeError, match="^logits row 0 has no finite logit among its allowed tokens$"):
        run_row(ext, a)
    assert (a["out_t"] == SENTINEL).all() and (a["kt"] == SENTINEL).all()


# Sound rows that the folded check cannot vouch for (every allowed logit at or below the floor value
# -1e38, an infinite logit beside finite ones) are checked in full and sampled as in a batch.
@pytest.mark.parametrize("top_k", [5, 0])
@pytest.mark.parametrize("shape", ["below the floor", "infinite beside finite", "plain"])
def test_single_row_samples_as_in_a_batch(ext, top_k, shape):
    x = torch.randn(70)
    if shape == "below the floor":
        x = -2e38 + x * 1e37
    elif shape == "infinite beside finite":
        x[40] = float("inf")
    one = single_row(x.tolist(), top_k=top_k)
    run_row(ext, one)
    two = single_row(x.tolist(), top_k=top_k)
    for k in ("logits", "out_t", "out_p", "kp", "kt", "filt"):
        two[k] = torch.cat([two[k], two[k]])
    run_row(ext, two)  # row 0 of a batch: checked up front, the same random number
    assert one["out_t"][0, 0] != SENTINEL
    for k in ("out_t", "out_p", "kp", "kt"):
        torch.testing.assert_close(one[k][0], two[k][0], rtol=0, atol=0, equal_nan=True, msg=k)
