"""Torch references for the layer blocks, written from the arithmetic rules of each step, and a small
GPTQ packer that builds test matrices from the stored format (eight 4-bit rows per word, lowest
nibble first; zero points stored one less than the zero subtracted).

The weight matrices of the references always come from the module's own `reconstruct` output, so
the references test the blocks' sequencing, not the dequantization."""
import math

import numpy as np
import torch

META = torch.empty(0, device="meta")


def meta():
    return torch.empty(0, device="meta")


def _pack_u32_to_i32(a):
    return torch.from_numpy(np.ascontiguousarray(a.astype(np.uint32)).view(np.int32))


class GptqMatrix:
    """A GPTQ-format QMatrix with random codes; keeps every tensor it points to alive."""

    def __init__(self, ext, height, width, groups=None, bias=False, seed=0, scale=None, temp_dq=None, max_dq_rows=0):
        assert height % 8 == 0 and width % 8 == 0
        g = torch.Generator().manual_seed(seed)
        groups = groups or max(1, height // 32)
        q = torch.randint(0, 16, (height, width), generator=g).numpy().astype(np.uint64)
        z = torch.randint(6, 9, (groups, width), generator=g).numpy().astype(np.uint64)
        scale = scale if scale is not None else 1.0 / math.sqrt(height) / 4
        scales = (torch.rand(groups, width, generator=g) * 0.5 + 0.75) * scale

        qw = np.zeros((height // 8, width), dtype=np.uint64)
        for t in range(8):
            qw |= q[t::8] << np.uint64(4 * t)
        qz = np.zeros((groups, width // 8), dtype=np.uint64)
        for t in range(8):
            qz |= z[:, t::8] << np.uint64(4 * t)

        self.q_weight = _pack_u32_to_i32(qw)
        self.qzeros = _pack_u32_to_i32(qz)
        self.scales = scales.half()
        self.bias = (torch.randn(width, generator=g) * 0.1).half() if bias else meta()
        self.temp_dq = temp_dq if temp_dq is not None else meta()
        self.height, self.width = height, width
        self.handle = ext.make_q_matrix(self.q_weight, meta(), meta(), meta(), meta(), meta(), meta(), self.qzeros,
                                        self.scales, meta(), self.bias, self.temp_dq, max_dq_rows)
        out = torch.empty(height, width, dtype=torch.half)
        ext.reconstruct(self.handle, out)
        self.w = out.float()
        self.b = self.bias.float() if bias else None
        self._ext = ext

    def ref(self, a):
        """a (rows x height) times the matrix, plus its bias, in float."""
        y = a.float() @ self.w
        return y + self.b if self.b is not None else y

    def free(self):
        if self.handle:
            self._ext.free_q_matrix(self.handle)
            self.handle = 0


class QuiltMatrix(GptqMatrix):
    """A quilt-format QMatrix from the reference packer: groups of 32 rows at falling bit widths
    (8, 6, 5, 4, 3, 2 bits, chosen by the seed), a row permutation, per-group scale multipliers
    sized so that products stay near unit scale."""

    BITS = (8, 6, 5, 4, 3, 2)

    def __init__(self, ext, height, width, bias=False, seed=0, scale=None, temp_dq=None, max_dq_rows=0, **_):
        from ref_qformat import make_quilt_matrix

        assert height % 32 == 0 and width % 8 == 0
        rng = np.random.default_rng(seed)
        groups = height // 32
        bits = sorted((int(b) for b in rng.choice(self.BITS, size=groups)), reverse=True)
        scale = scale if scale is not None else 1.0 / math.sqrt(height) / 4
        # s = (code + 1)^2 * scale_max with codes uniform in 0..15: mean square about 80 * scale_max.
        scale_max = torch.tensor([scale / (2 ** (b - 1)) / 9.0 for b in bits]).half()
        self.qm = make_quilt_matrix(bits, width, group_rows=32, permute=True, seed=seed, scale_max=scale_max)
        g = torch.Generator().manual_seed(seed + 1)
        self.bias = (torch.randn(width, generator=g) * 0.1).half() if bias else meta()
        if bias:
            self.qm.tensors["bias"] = self.bias
        self.temp_dq = temp_dq if temp_dq is not None else meta()
        self.height, self.width = height, width
        self.handle = self.qm.make(ext, temp_dq=temp_dq, max_dq_rows=max_dq_rows)
        out = torch.empty(height, width, dtype=torch.half)
        ext.reconstruct(self.handle, out)
        self.w = out.float()
        self.b = self.bias.float() if bias else None
        self._ext = ext


FORMATS = {"gptq": GptqMatrix, "quilt": QuiltMatrix}


def block_maker(cls, ext):
    """The body of a block test's `make` fixture: `make(**kw)` builds `cls(ext, **kw)`, and every
    block built is freed when the test ends."""
    made = []

    def build(**kw):
        block = cls(ext, **kw)
        made.append(block)
        return block

    yield build
    for block in made:
        block.free()


def h(t):
    """Round to half and back to float: the precision of every buffer between two steps."""
    return t.half().float()


def rms_norm(x, w, eps):
    x = x.float().clamp(-65504, 65504)
    return h(x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w.float())


def layer_norm(x, w, b, eps):
    x = x.float().clamp(-65504, 65504)
    d = x - x.mean(-1, keepdim=True)
    y = h(d * torch.rsqrt((d * d).mean(-1, keepdim=True) + eps) * w.float())
    return h(y + b.float()) if b is not None else y


def head_norm(x, w, eps, heads, head_dim):
    """Layer norm of every head of every row (weights per head, no bias)."""
    rows = x.shape[0]
    xh = x.float().reshape(rows, heads, head_dim).clamp(-65504, 65504)
    d = xh - xh.mean(-1, keepdim=True)
    y = d * torch.rsqrt((d * d).mean(-1, keepdim=True) + eps) * w.float().reshape(heads, head_dim)
    return h(y.reshape(rows, heads * head_dim))


def positions(batch_size, q_len, past_len, past_lens):
    """Table row of every token, per batch entry (batch_size x q_len)."""
    t = torch.arange(q_len)
    out = []
    for b in range(batch_size):
        if past_len == -1:
            base = max(int(past_lens[b]), 0)
        elif past_lens is not None:
            base = int(past_lens[b]) + past_len
        else:
            base = past_len
        out.append((base + t).clamp(min=0))
    return torch.stack(out)


def rope(x, sin, cos, batch_size, q_len, heads, head_dim, past_len, past_lens, neox_style):
    """Rotary embedding of x (batch_size * q_len rows of heads * head_dim) in float."""
    x = x.float().reshape(batch_size, q_len, heads, head_dim).clone()
    pos = positions(batch_size, q_len, past_len, past_lens)
    s = sin.float().reshape(-1, head_dim)[pos][:, :, None, :]  # batch, token, 1, head_dim
    c = cos.float().reshape(-1, head_dim)[pos][:, :, None, :]
    if neox_style:
        half = head_dim // 2
        x1, x2 = x[..., :half], x[..., half:]
        c1, s1 = c[..., :half], s[..., :half]
        y = torch.cat([x1 * c1 - x2 * s1, x2 * c1 + x1 * s1], dim=-1)
    else:
        x1, x2 = x[..., 0::2], x[..., 1::2]
        y = torch.empty_like(x)
        y[..., 0::2] = x1 * c[..., 0::2] - x2 * s[..., 0::2]
        y[..., 1::2] = x2 * c[..., 1::2] + x1 * s[..., 1::2]
    return y.reshape(batch_size * q_len, heads * head_dim)


def silu(v):
    return v / (1 + torch.exp(-v))


def gelu(v):
    return 0.5 * v * (1 + torch.tanh(math.sqrt(2 / math.pi) * (v + 0.044715 * v**3)))


def act(v, use_gelu):
    return gelu(v) if use_gelu else silu(v)


def lora(x, adapters, ids):
    """Sum of (x A) B over the listed ids that `adapters` (id -> (A, B)) holds, in list order."""
    out = 0
    for i in ids:
        if i in adapters:
            a, b = adapters[i]
            out = out + h(x.float() @ a.float()) @ b.float()
    return out


def routing(scores, topk):
    """Softmax over experts, top-k kept (lower index first among equals), renormalized."""
    p = torch.softmax(scores.float(), dim=-1)
    idx = torch.sort(p, dim=-1, descending=True, stable=True).indices[:, :topk]
    keep = torch.zeros_like(p, dtype=torch.bool).scatter_(1, idx, True)
    p = torch.where(keep, p, torch.zeros_like(p))
    return p / p.sum(-1, keepdim=True)


def sin_cos_tables(positions_count, head_dim, base=10000.0):
    inv = 1.0 / (base ** (torch.arange(0, head_dim, 2).float() / head_dim))
    t = torch.arange(positions_count).float()
    f = torch.outer(t, inv)
    emb = torch.cat([f, f], dim=-1)  # rotate-half layout: column j and j + head_dim / 2 share a frequency
    return emb.sin().half(), emb.cos().half()


def sin_cos_tables_interleaved(positions_count, head_dim, base=10000.0):
    inv = 1.0 / (base ** (torch.arange(0, head_dim, 2).float() / head_dim))
    t = torch.arange(positions_count).float()
    f = torch.outer(t, inv).repeat_interleave(2, dim=-1)  # columns 2i and 2i + 1 share a frequency
    return f.sin().half(), f.cos().half()
