"""Mixture-of-experts MLP block: 4, 8 and 16 experts, top-1 and top-2 routing, any row count, an
expert that no row selects, and the checks of construction and forward, against a torch reference
built from the matrices' reconstruct output."""
import pytest
import torch

import ref_blocks as R
from ref_blocks import FORMATS, GptqMatrix, block_maker, h, meta

H = torch.half
HIDDEN, INTER = 64, 96
EPS = 1e-5


class Moe:
    def __init__(self, ext, experts=4, topk=2, gelu=False, norm="rms", max_rows=12, seed=0, dead_expert=None, fmt="gptq"):
        g = torch.Generator().manual_seed(seed)
        self.ext, self.experts, self.topk, self.gelu, self.norm = ext, experts, topk, gelu, norm
        M = FORMATS[fmt]
        self.w1 = [M(ext, HIDDEN, INTER, seed=seed * 100 + 3 * i) for i in range(experts)]
        self.w2 = [M(ext, INTER, HIDDEN, seed=seed * 100 + 3 * i + 1) for i in range(experts)]
        self.w3 = [M(ext, HIDDEN, INTER, seed=seed * 100 + 3 * i + 2) for i in range(experts)]
        self.ln_w = (torch.rand(HIDDEN, generator=g) + 0.5).half()
        self.ln_b = (torch.randn(HIDDEN, generator=g) * 0.1).half() if norm == "layer" else meta()
        gate = torch.randn(experts, HIDDEN, generator=g) * 0.3
        if dead_expert is not None:
            # With all-positive normalized inputs this expert scores far below every other one.
            gate[dead_expert] = -1.0
        self.gate = gate.half()
        self.temp_state = torch.zeros(max_rows * HIDDEN, dtype=H)
        self.temp_gathered = torch.zeros(max_rows * HIDDEN, dtype=H)
        self.temp_a = torch.zeros(max_rows * INTER, dtype=H)
        self.temp_b = torch.zeros(max_rows * INTER, dtype=H)
        self.temp_logits = torch.zeros(max_rows * experts, dtype=H)
        self.handle = ext.make_q_moe_mlp(
            self.ln_w, self.ln_b, norm == "rms", EPS, self.gate, experts, topk, [m.handle for m in self.w1],
            [m.handle for m in self.w2], [m.handle for m in self.w3], self.temp_state, self.temp_gathered,
            self.temp_a, self.temp_b, self.temp_logits, meta(), max_rows, gelu)

    def ref(self, x):
        hx = R.rms_norm(x, self.ln_w, EPS) if self.norm == "rms" else R.layer_norm(x, self.ln_w, self.ln_b, EPS)
        logits = h(hx @ self.gate.float().t())
        w = h(R.routing(logits, self.topk))
        out = x.float().clone()
        for i in range(self.experts):
            t = h(R.act(h(self.w1[i].ref(hx)), self.gelu) * h(self.w3[i].ref(hx)))
            out = out + w[:, i : i + 1] * self.w2[i].ref(t)
        return out, w

    def free(self):
        self.ext.free_q_moe_mlp(self.handle)
        for m in self.w1 + self.w2 + self.w3:
            m.free()


@pytest.fixture
def make(ext):
    yield from block_maker(Moe, ext)


# (experts, topk, rows, gelu, norm, format): every routing kernel, top-1 and top-2, 1 to 4 rows and
# more than 4 (rows beyond one four-row block and beyond the 32-row block of the routing kernel are
# processed like the others), both stored formats.
CASES = [
    (4, 1, 1, False, "rms", "gptq"),
    (4, 2, 4, True, "layer", "quilt"),
    (8, 2, 3, False, "rms", "gptq"),
    (8, 1, 5, True, "rms", "quilt"),
    (16, 2, 2, False, "layer", "gptq"),
    (16, 1, 9, False, "rms", "gptq"),
    (4, 2, 12, False, "rms", "gptq"),
    (4, 2, 40, False, "rms", "quilt"),
]


@pytest.mark.parametrize("experts,topk,rows,gelu,norm,fmt", CASES)
def test_forward_matches_reference(ext, make, experts, topk, rows, gelu, norm, fmt):
    m = make(experts=experts, topk=topk, gelu=gelu, norm=norm, fmt=fmt, max_rows=max(12, rows))
    x = (torch.randn(rows, HIDDEN) * 2).half()
    want, w = m.ref(x)
    ext.q_moe_mlp_forward_(m.handle, x)
    # The routing weights the block used: at most topk per row, summing to one.
    got_w = m.temp_logits[: rows * experts].reshape(rows, experts).float()
    assert ((got_w != 0).sum(-1) <= topk).all()
    torch.testing.assert_close(got_w.sum(-1), torch.ones(rows), atol=3e-3, rtol=0)
    torch.testing.assert_close(got_w, w, atol=2e-3, rtol=1e-2)
    torch.testing.assert_close(x.float(), want, atol=3e-2, rtol=2e-2)


def test_more_than_four_rows_is_not_skipped(ext, make, capsys):
    m = make(experts=8, topk=2)
    x = torch.randn(7, HIDDEN).half()
    x0 = x.clone()
    ext.q_moe_mlp_forward_(m.handle, x)
    assert capsys.readouterr().out == ""
    assert (x != x0).any(dim=-1).all(), "every row receives its experts' output"
    torch.testing.assert_close(x.float(), m.ref(x0)[0], atol=3e-2, rtol=2e-2)


def test_unselected_expert_contributes_nothing(ext, make):
    m = make(experts=4, topk=2, dead_expert=2)
    # Scale the dead expert's down projection so that any share of it would show.
    big = GptqMatrix(ext, INTER, HIDDEN, seed=999, scale=50.0)
    m.w2[2].free()
    m.w2[2] = big
    ext.free_q_moe_mlp(m.handle)
    m.handle = ext.make_q_moe_mlp(
        m.ln_w, m.ln_b, True, EPS, m.gate, 4, 2, [a.handle for a in m.w1], [a.handle for a in m.w2],
        [a.handle for a in m.w3], m.temp_state, m.temp_gathered, m.temp_a, m.temp_b, m.temp_logits, meta(), 12, False)
    x = (torch.rand(4, HIDDEN) + 0.5).half()
    want, w = m.ref(x)
    assert (w[:, 2] == 0).all()
    ext.q_moe_mlp_forward_(m.handle, x)
    assert (m.temp_logits[:16].reshape(4, 4)[:, 2] == 0).all()
    torch.testing.assert_close(x.float(), want, atol=3e-2, rtol=2e-2)


def test_top1_takes_best_expert_with_weight_one(ext, make):
    m = make(experts=8, topk=1)
    x = torch.randn(3, HIDDEN).half()
    _, w = m.ref(x)
    ext.q_moe_mlp_forward_(m.handle, x)
    got = m.temp_logits[:24].reshape(3, 8).float()
    assert ((got == 1.0).sum(-1) == 1).all() and ((got == 0).sum(-1) == 7).all()
    assert torch.equal(got.argmax(-1), w.argmax(-1))


def test_forward_checks(ext, make):
    m = make(max_rows=6)
    with pytest.raises(RuntimeError, match="^x is incorrect datatype, must be kHalf"):
        ext.q_moe_mlp_forward_(m.handle, torch.randn(9, HIDDEN + 1))
    with pytest.raises(RuntimeError, match="^x is wrong shape"):
        ext.q_moe_mlp_forward_(m.handle, torch.randn(2, HIDDEN + 8).half())
    with pytest.raises(RuntimeError, match="^Too many rows in x"):
        ext.q_moe_mlp_forward_(m.handle, torch.randn(7, HIDDEN).half())
    ext.q_moe_mlp_forward_(m.handle, torch.randn(6, HIDDEN).half())


def test_make_checks_in_order(ext, make):
    m = make(experts=4)
    w1, w2, w3 = [a.handle for a in m.w1], [a.handle for a in m.w2], [a.handle for a in m.w3]
    t = torch.zeros(12 * INTER, dtype=H)
    tl = torch.zeros(12 * 16, dtype=H)

    def make_with(ln, gate, experts, topk=2, l1=w1, l2=w2, l3=w3):
        return ext.make_q_moe_mlp(ln, meta(), True, EPS, gate, experts, topk, l1, l2, l3, t, t, t, t, tl, meta(), 12,
                                  False)

    ln = m.ln_w
    cases = [
        # A float layernorm fails on its type even on the meta device.
        ((torch.empty(HIDDEN, device="meta"), m.gate, 4), "layernorm is incorrect datatype, must be kHalf"),
        ((torch.ones(HIDDEN + 1, dtype=H), m.gate, 4), "layernorm and gate have incompatible shapes"),
        ((ln, m.gate, 8), "gate output features != num_experts"),
        ((ln, torch.zeros(6, HIDDEN, dtype=H), 6), "num_experts must be 4, 8 or 16"),
    ]
    for args, msg in cases:
        with pytest.raises(RuntimeError, match="^" + msg):
            make_with(*args)
    with pytest.raises(RuntimeError, match="num_experts_per_token"):
        make_with(ln, m.gate, 4, topk=5)
    with pytest.raises(RuntimeError, match="num_experts entries"):
        make_with(ln, m.gate, 4, l1=w1[:3], l2=w2[:3], l3=w3[:3])
    with pytest.raises(RuntimeError, match="w2 is wrong shape"):
        make_with(ln, m.gate, 4, l2=w1)
    ext.free_q_moe_mlp(0)
