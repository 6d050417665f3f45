"""A small Llama-style model in plain torch: grouped-query attention, RMS norm, rotary embedding,
SwiGLU MLPs and one mixture-of-experts layer (the weights come from a checkpoint: convert.py reads
it, train_tiny.py made the example's own).

Weights of every projection are kept as (in_features, out_features): the orientation the module's
quantized matrices use (rows are the inner dimension)."""
import math
from dataclasses import dataclass

import torch


@dataclass
class Config:
    vocab: int = 512
    hidden: int = 256
    heads: int = 8
    kv_heads: int = 2
    head_dim: int = 32
    intermediate: int = 512
    layers: int = 3
    moe_layers: tuple = (1,)
    experts: int = 4
    experts_per_token: int = 2
    max_seq: int = 128
    eps: float = 1e-5
    rope_theta: float = 10000.0
    tied_head: bool = False
    seed: int = 1234

    @staticmethod
    def small():
        return Config(vocab=256, hidden=128, heads=4, kv_heads=2, head_dim=32, intermediate=256, layers=2,
                      moe_layers=(1,), experts=4, experts_per_token=2, max_seq=64)


def projection_names(cfg, layer):
    names = [f"layers.{layer}.attn.{p}" for p in ("q", "k", "v", "o")]
    if layer in cfg.moe_layers:
        for e in range(cfg.experts):
            names += [f"layers.{layer}.moe.{e}.{p}" for p in ("w1", "w2", "w3")]
    else:
        names += [f"layers.{layer}.mlp.{p}" for p in ("gate", "up", "down")]
    return names


def projection_shape(cfg, name):
    h, i = cfg.hidden, cfg.intermediate
    kind = name.rsplit(".", 1)[1]
    return {
        "q": (h, cfg.heads * cfg.head_dim), "k": (h, cfg.kv_heads * cfg.head_dim),
        "v": (h, cfg.kv_heads * cfg.head_dim), "o": (cfg.heads * cfg.head_dim, h),
        "gate": (h, i), "up": (h, i), "down": (i, h), "w1": (h, i), "w3": (h, i), "w2": (i, h),
    }[kind]


def rope_tables(cfg, dtype=torch.float16):
    """sin/cos tables of (max_seq, head_dim) for the rotate-half pairing."""
    half_dim = cfg.head_dim // 2
    inv = 1.0 / (cfg.rope_theta ** (torch.arange(half_dim, dtype=torch.float64) / half_dim))
    ang = torch.arange(cfg.max_seq, dtype=torch.float64)[:, None] * inv[None, :]
    ang = torch.cat([ang, ang], dim=1)
    return torch.sin(ang).to(dtype).contiguous(), torch.cos(ang).to(dtype).contiguous()


def rms_norm(x, w, eps, dtype=torch.float16):
    xf = x.float()
    return (xf * torch.rsqrt(xf.pow(2).mean(-1, keepdim=True) + eps) * w.float()).to(dtype)


def apply_rope(x, sin, cos, positions, dtype=torch.float16):
    """x: (tokens, heads, head_dim) half; rotate-half pairing."""
    d = x.shape[-1] // 2
    c, s = cos[positions][:, None, :].float(), sin[positions][:, None, :].float()
    xf = x.float()
    x1, x2 = xf[..., :d], xf[..., d:]
    out = torch.cat([x1 * c[..., :d] - x2 * s[..., :d], x2 * c[..., d:] + x1 * s[..., d:]], dim=-1)
    return out.to(dtype)


def attention(q, k, v, cfg, past, dtype=torch.float16):
    """Causal grouped-query attention of the new rows q (t, heads, hd) against all keys (past + t)."""
    t = q.shape[0]
    total = k.shape[0]
    rep = cfg.heads // cfg.kv_heads
    kf = k.float().repeat_interleave(rep, dim=1)
    vf = v.float().repeat_interleave(rep, dim=1)
    scores = torch.einsum("thd,shd->hts", q.float(), kf) / math.sqrt(cfg.head_dim)
    qpos = torch.arange(past, past + t)[:, None]
    kpos = torch.arange(total)[None, :]
    scores = scores.masked_fill((kpos > qpos)[None], float("-inf"))
    out = torch.einsum("hts,shd->thd", scores.softmax(-1), vf)
    return out.reshape(t, cfg.heads * cfg.head_dim).to(dtype)


def silu(x):
    return x / (1 + torch.exp(-x))


def weight_shapes(cfg):
    """{name: shape} of every tensor of a model of cfg."""
    shapes = {"embed": (cfg.vocab, cfg.hidden), "final_norm": (cfg.hidden,), "head": (cfg.hidden, cfg.vocab)}
    for layer in range(cfg.layers):
        shapes[f"layers.{layer}.attn_norm"] = shapes[f"layers.{layer}.mlp_norm"] = (cfg.hidden,)
        for name in projection_names(cfg, layer):
            shapes[name] = projection_shape(cfg, name)
        if layer in cfg.moe_layers:
            shapes[f"layers.{layer}.moe.gate"] = (cfg.experts, cfg.hidden)
    return shapes


def check_weight_shapes(cfg, weights):
    for name, shape in weight_shapes(cfg).items():
        if name not in weights:
            raise RuntimeError(f"weights: {name} is missing")
        if tuple(weights[name].shape) != shape:
            raise RuntimeError(f"weights: {name} has shape {tuple(weights[name].shape)}, the configuration wants {shape}")


class TorchModel:
    """The reference: the same model run with its weights in plain torch, in fp16 (every step
    rounded to half, as the module's kernels store their results) or, with dtype=torch.float32,
    in float32 throughout. kv_transform(k, v), if given, is applied to the whole cache window
    before attention (the 4-bit cache's round trip, for one reference row)."""

    def __init__(self, cfg, weights, dtype=torch.float16, kv_transform=None):
        self.cfg, self.w = cfg, weights
        self.dt = dtype
        self.kv_transform = kv_transform
        self.sin, self.cos = rope_tables(cfg, dtype)
        self.reset()

    def reset(self):
        self.cache = [([], []) for _ in range(self.cfg.layers)]
        self.past = 0

    def mm(self, x, name):
        return (x.float() @ self.w[name].float()).to(self.dt)

    def mlp(self, layer, h):
        p = f"layers.{layer}.mlp."
        a = silu(self.mm(h, p + "gate").float()) * self.mm(h, p + "up").float()
        return self.mm(a.to(self.dt), p + "down")

    def moe(self, layer, h):
        """Top-k routing; each expert runs on the rows routed to it."""
        cfg = self.cfg
        p = f"layers.{layer}.moe."
        probs = (h.float() @ self.w[p + "gate"].float().t()).softmax(-1)
        top = probs.topk(cfg.experts_per_token, dim=-1)
        weights = torch.zeros_like(probs).scatter(1, top.indices, top.values)
        weights = weights / weights.sum(-1, keepdim=True)
        out = torch.zeros(h.shape[0], cfg.hidden)
        for e in range(cfg.experts):
            rows = (weights[:, e] > 0).nonzero().squeeze(1)
            if not len(rows):
                continue
            he = h[rows]
            a = silu(self.mm(he, f"{p}{e}.w1").float()) * self.mm(he, f"{p}{e}.w3").float()
            out[rows] += weights[rows, e:e + 1] * self.mm(a.to(self.dt), f"{p}{e}.w2").float()
        return out.to(self.dt)

    def forward(self, tokens):
        """Logits (float) of the new tokens, appending them to the cache."""
        cfg, t, dt = self.cfg, len(tokens), self.dt
        x = self.w["embed"][torch.as_tensor(tokens)].to(dt)
        positions = torch.arange(self.past, self.past + t)
        for layer in range(cfg.layers):
            h = rms_norm(x, self.w[f"layers.{layer}.attn_norm"], cfg.eps, dt)
            q = self.mm(h, f"layers.{layer}.attn.q").view(t, cfg.heads, cfg.head_dim)
            k = self.mm(h, f"layers.{layer}.attn.k").view(t, cfg.kv_heads, cfg.head_dim)
            v = self.mm(h, f"layers.{layer}.attn.v").view(t, cfg.kv_heads, cfg.head_dim)
            q, k = apply_rope(q, self.sin, self.cos, positions, dt), apply_rope(k, self.sin, self.cos, positions, dt)
            ks, vs = self.cache[layer]
            ks.append(k)
            vs.append(v)
            keys, values = torch.cat(ks), torch.cat(vs)
            if self.kv_transform is not None:
                keys, values = self.kv_transform(keys, values)
            o = attention(q, keys, values, cfg, self.past, dt)
            x = (x.float() + self.mm(o, f"layers.{layer}.attn.o").float()).to(dt)
            h = rms_norm(x, self.w[f"layers.{layer}.mlp_norm"], cfg.eps, dt)
            y = self.moe(layer, h) if layer in cfg.moe_layers else self.mlp(layer, h)
            x = (x.float() + y.float()).to(dt)
        self.past += t
        h = rms_norm(x, self.w["final_norm"], cfg.eps, dt)
        return (h.float() @ self.w["head"].float()).float()


def calibration_inputs(cfg, weights, sequences):
    """Runs the fp16 reference on each sequence (a fresh cache each) and records the input of every
    projection; an expert records only the rows routed to it."""
    model = TorchModel(cfg, weights)
    inputs = {}
    original_mm = model.mm

    def recording_mm(x, name):
        inputs.setdefault(name, []).append(x.float())
        return original_mm(x, name)

    model.mm = recording_mm
    for seq in sequences:
        model.reset()
        model.forward(seq)
    return {k: torch.cat(v) for k, v in inputs.items()}


def _hadamard32():
    i = torch.arange(32)
    bits = (i[:, None] & i[None, :]).tolist()
    return torch.tensor([[(-1.0) ** bin(b).count("1") for b in row] for row in bits])


_H32 = _hadamard32()


def q4_roundtrip(x):
    """The 4-bit cache form's rules in plain float32: spans of 64 consecutive values, their even and
    odd values each rotated by the unnormalized 32-point Walsh-Hadamard transform, two groups of 32
    rotated values (t < 16, t >= 16) with m = the largest magnitude, codes rounded to the nearest of
    16 steps of m / 8 around zero (code 8), clamped to [0, 15], decoded and rotated back. x is any
    tensor whose element count is a multiple of 64."""
    spans = x.float().reshape(-1, 32, 2).transpose(1, 2)  # (spans, a|b, t): a[t] = v[2t], b[t] = v[2t + 1]
    u = spans @ _H32
    groups = u.reshape(-1, 2, 2, 16)  # (spans, a|b, group, t within group)
    m = groups.abs().amax(dim=(1, 3), keepdim=True)
    safe = torch.where(m > 0, m, torch.ones_like(m))
    codes = torch.where(m > 0, torch.floor(groups / safe * 8 + 8.5), torch.zeros_like(groups)).clamp(0, 15)
    decoded = ((codes - 8) * m / 8).reshape(-1, 2, 32) @ _H32 / 32
    return decoded.transpose(1, 2).reshape(x.shape).to(x.dtype)


def q4_kv_roundtrip(k, v):
    """The whole cache window (positions, kv_heads, head_dim) of keys and values through the 4-bit
    form, laid out as the runtime's cache (values of a position consecutive, zeros after the last)."""
    def one(x):
        flat = x.reshape(-1)
        pad = (-flat.numel()) % 64
        full = torch.cat([flat, flat.new_zeros(pad)]) if pad else flat
        return q4_roundtrip(full)[:flat.numel()].view_as(x)

    return one(k), one(v)
