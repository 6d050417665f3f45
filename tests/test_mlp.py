"""MLP block: gated and ungated forms, SiLU and GELU, residual, input norms, and the checks of
construction and forward, against a torch reference built from the matrices' reconstruct output."""
import pytest
import torch

from ref_blocks import FORMATS, GptqMatrix, act, block_maker, h, layer_norm, meta, rms_norm

H = torch.half
COLS = 128


class Mlp:
    """An MLP block with its matrices and buffers; `ref` computes the expected x after a forward."""

    def __init__(self, ext, inter=96, gated=True, gelu=False, residual=True, norm="rms", max_rows=8, bias=False,
                 seed=0, max_dq_rows=0, fmt="gptq"):
        g = torch.Generator().manual_seed(seed)
        self.ext, self.gelu, self.residual, self.norm = ext, gelu, residual, norm
        self.temp_dq = torch.zeros(COLS * inter, dtype=H) if max_dq_rows else meta()
        mk = lambda hh, ww, s, b=False: FORMATS[fmt](ext, hh, ww, seed=seed * 10 + s, bias=b, max_dq_rows=max_dq_rows)
        self.gate = mk(COLS, inter, 1, bias) if gated else None
        self.up = mk(COLS, inter, 2)
        self.down = mk(inter, COLS, 3, bias)
        self.ln_w = (torch.rand(COLS, generator=g) + 0.5).half()
        self.ln_b = (torch.randn(COLS, generator=g) * 0.1).half() if norm == "layer" else meta()
        self.temp_state = torch.zeros(max_rows * COLS, dtype=H)
        self.temp_a = torch.zeros(max_rows * inter, dtype=H)
        self.temp_b = torch.zeros(max_rows * inter, dtype=H)
        self.handle = ext.make_q_mlp(self.ln_w if norm else meta(), self.ln_b, norm == "rms", 1e-5,
                                     self.gate.handle if gated else 0, self.up.handle, self.down.handle,
                                     self.temp_state, self.temp_a, self.temp_b, self.temp_dq, max_rows, gelu, residual)

    def input(self, x):
        if self.norm == "rms":
            return rms_norm(x, self.ln_w, 1e-5)
        if self.norm == "layer":
            return layer_norm(x, self.ln_w, self.ln_b, 1e-5)
        return x.float()

    def ref(self, x, lora_gate=0, lora_up=0, lora_down=None):
        hx = self.input(x)
        if self.gate:
            a = h(h(self.gate.ref(hx)) + lora_gate)
            b = h(h(self.up.ref(hx)) + lora_up)
            t = h(act(a, self.gelu) * b)
        else:
            t = h(act(h(h(self.up.ref(hx)) + lora_up), self.gelu))
        y = self.down.ref(t)
        if lora_down is not None:
            y = y + lora_down(t)
        return x.float() + y if self.residual else y

    def free(self):
        self.ext.free_q_mlp(self.handle)
        for m in (self.gate, self.up, self.down):
            if m:
                m.free()


@pytest.fixture
def make(ext):
    yield from block_maker(Mlp, ext)


# (gated, gelu, residual, norm, inter, rows, bias, format): every form and activation, with and
# without the residual and each input norm; intermediate sizes off the 64-column grid of the
# activation launch; both stored formats.
CASES = [
    (True, False, True, "rms", 96, 3, False, "gptq"),
    (True, True, True, "layer", 96, 4, True, "quilt"),
    (True, False, False, None, 64, 1, False, "gptq"),
    (True, True, False, "rms", 136, 5, False, "gptq"),
    (False, False, True, "rms", 96, 2, True, "gptq"),
    (False, True, True, None, 72, 3, False, "gptq"),
    (False, True, False, "layer", 64, 4, False, "quilt"),
    (True, False, True, "rms", 160, 2, False, "quilt"),
]


@pytest.mark.parametrize("gated,gelu,residual,norm,inter,rows,bias,fmt", CASES)
def test_forward_matches_reference(ext, make, gated, gelu, residual, norm, inter, rows, bias, fmt):
    m = make(gated=gated, gelu=gelu, residual=residual, norm=norm, inter=inter, bias=bias, fmt=fmt)
    x = (torch.randn(rows, COLS) * 2).half()
    want = m.ref(x)
    x_in = x.clone()
    ext.q_mlp_forward_(m.handle, x, [], meta())
    torch.testing.assert_close(x.float(), want, atol=3e-2, rtol=2e-2)
    if residual:
        # The MLP's own contribution is not lost in the residual's magnitude.
        torch.testing.assert_close((x.float() - x_in.float()), want - x_in.float(), atol=3e-2, rtol=3e-2)


def test_large_batch_takes_reconstruct_path(ext, make):
    # 40 rows with a scratch buffer that holds each matrix: dequantize and multiply with hipBLAS.
    m = make(gated=True, inter=96, max_rows=40, max_dq_rows=4096, fmt="quilt")
    x = torch.randn(40, COLS).half()
    want = m.ref(x)
    ext.q_mlp_forward_(m.handle, x, [], meta())
    torch.testing.assert_close(x.float(), want, atol=3e-2, rtol=2e-2)


def test_scratch_for_reconstruct_path_is_checked(ext, make):
    # Matrices whose reconstruct path can be taken need the block's temp_dq to hold them whole.
    m = make(gated=True, inter=96, max_rows=40, max_dq_rows=4096)
    t = torch.zeros(40 * 96, dtype=H)
    with pytest.raises(RuntimeError, match="temp_dq is too small for gate_proj"):
        ext.make_q_mlp(meta(), meta(), True, 1e-5, m.gate.handle, m.up.handle, m.down.handle, t, t, t,
                       m.temp_dq[: COLS * 96 - 1], 40, False, True)


def test_ungated_leaves_temp_b_and_no_norm_leaves_temp_state(ext, make):
    m = make(gated=False, norm=None)
    m.temp_b.fill_(7.0)
    m.temp_state.fill_(5.0)
    x = torch.randn(3, COLS).half()
    ext.q_mlp_forward_(m.handle, x, [], meta())
    assert (m.temp_b == 7.0).all()
    assert (m.temp_state == 5.0).all()


def test_activation_switch_only_changes_activation(ext, make):
    x = torch.randn(2, COLS).half()
    outs = []
    for gelu in (False, True):
        m = make(gelu=gelu, seed=3)
        y = x.clone()
        ext.q_mlp_forward_(m.handle, y, [], meta())
        torch.testing.assert_close(y.float(), m.ref(x), atol=3e-2, rtol=2e-2)
        outs.append(y)
    assert not torch.equal(outs[0], outs[1])


def test_row_checks(ext, make):
    m = make(max_rows=4, norm=None)
    ext.q_mlp_forward_(m.handle, torch.randn(4, COLS).half(), [], meta())  # max_rows accepted
    with pytest.raises(RuntimeError, match="^Too many rows in x"):
        ext.q_mlp_forward_(m.handle, torch.randn(5, COLS).half(), [], meta())
    # Width checked against the up matrix even without an input norm.
    with pytest.raises(RuntimeError, match="^x is wrong shape"):
        ext.q_mlp_forward_(m.handle, torch.randn(2, COLS + 8).half(), [], meta())
    with pytest.raises(RuntimeError, match="^x is wrong shape"):
        ext.q_mlp_forward_(m.handle, torch.randn(2 * COLS).half(), [], meta())
    # Element type first, before the shape.
    with pytest.raises(RuntimeError, match="^x is incorrect datatype, must be kHalf"):
        ext.q_mlp_forward_(m.handle, torch.randn(9, COLS + 1), [], meta())


def test_make_checks_in_order(ext, make):
    m = make()
    ln = torch.ones(COLS, dtype=H)
    t = torch.zeros(8 * COLS, dtype=H)
    wrong = GptqMatrix(ext, COLS + 8, 96, seed=50)
    try:
        args = lambda ln_, gate, up: (ln_, meta(), True, 1e-5, gate, up, m.down.handle, t, t, t, meta(), 8, False,
                                      True)
        cases = [
            ((ln.float(), wrong.handle, wrong.handle), "layernorm is incorrect datatype, must be kHalf"),
            ((ln, wrong.handle, wrong.handle), "gate_proj is wrong shape"),
            ((ln, m.gate.handle, wrong.handle), "up_proj is wrong shape"),
        ]
        for a, msg in cases:
            with pytest.raises(RuntimeError, match="^" + msg):
                ext.make_q_mlp(*args(*a))
        # Without a norm nothing is compared with it; a down matrix that does not fit up is refused.
        with pytest.raises(RuntimeError, match="down_proj is wrong shape"):
            ext.make_q_mlp(meta(), meta(), True, 1e-5, 0, m.up.handle, m.up.handle, t, t, t, meta(), 8, False,
                           True)
        # Scratch smaller than max_rows rows.
        with pytest.raises(RuntimeError, match="temp_a is too small"):
            ext.make_q_mlp(meta(), meta(), True, 1e-5, 0, m.up.handle, m.down.handle, t, t[:10], t, meta(), 8,
                           False, True)
    finally:
        wrong.free()


def test_free_zero_and_stale_handles(ext, make):
    ext.free_q_mlp(0)
    m = Mlp(ext, norm=None)
    ext.free_q_mlp(m.handle)
    with pytest.raises(RuntimeError, match="invalid QMLP handle"):
        ext.q_mlp_forward_(m.handle, torch.randn(1, COLS).half(), [], meta())
    with pytest.raises(RuntimeError, match="invalid QMLP handle"):
        ext.free_q_mlp(m.handle)
    for mat in (m.gate, m.up, m.down):
        mat.free()
