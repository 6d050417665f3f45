"""A small Llama-style model in plain torch: grouped-query attention, RMS norm, rotary embedding,
SwiGLU MLPs and one mixture-of-experts layer, with seeded fp16 weights.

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
    head_scale: float = 3.0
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


def make_weights(cfg):
    """Seeded fp16 weights: projections, norms, embedding, router gates and the head."""
    g = torch.Generator().manual_seed(cfg.seed)

    def rnd(*shape, scale):
        return (torch.randn(*shape, generator=g) * scale).half()

    w = {"embed": rnd(cfg.vocab, cfg.hidden, scale=1.0), "final_norm": (1 + rnd(cfg.hidden, scale=0.05).float()).half()}
    for layer in range(cfg.layers):
        w[f"layers.{layer}.attn_norm"] = (1 + rnd(cfg.hidden, scale=0.05).float()).half()
        w[f"layers.{layer}.mlp_norm"] = (1 + rnd(cfg.hidden, scale=0.05).float()).half()
        for name in projection_names(cfg, layer):
            rows, cols = projection_shape(cfg, name)
            w[name] = rnd(rows, cols, scale=1.0 / math.sqrt(rows))
        if layer in cfg.moe_layers:
            w[f"layers.{layer}.moe.gate"] = rnd(cfg.experts, cfg.hidden, scale=1.0 / math.sqrt(cfg.hidden))
    # The head is scaled so that next-token distributions are peaked, as a trained model's are.
    w["head"] = ((w["embed"].t().float() * cfg.head_scale / math.sqrt(cfg.hidden)).half().contiguous() if cfg.tied_head
                 else rnd(cfg.hidden, cfg.vocab, scale=cfg.head_scale / math.sqrt(cfg.hidden)))
    return w


def rope_tables(cfg):
    """sin/cos tables of (max_seq, head_dim) for the rotate-half pairing."""
    half_dim = cfg.head_dim // 2
    inv = 1.0 / (cfg.rope_theta ** (torch.arange(half_dim, dtype=torch.float64) / half_dim))
    ang = torch.arange(cfg.max_seq, dtype=torch.float64)[:, None] * inv[None, :]
    ang = torch.cat([ang, ang], dim=1)
    return torch.sin(ang).half().contiguous(), torch.cos(ang).half().contiguous()


def rms_norm(x, w, eps):
    xf = x.float()
    return (xf * torch.rsqrt(xf.pow(2).mean(-1, keepdim=True) + eps) * w.float()).half()


def apply_rope(x, sin, cos, positions):
    """x: (tokens, heads, head_dim) half; rotate-half pairing."""
    d = x.shape[-1] // 2
    c, s = cos[positions][:, None, :].float(), sin[positions][:, None, :].float()
    xf = x.float()
    x1, x2 = xf[..., :d], xf[..., d:]
    out = torch.cat([x1 * c[..., :d] - x2 * s[..., :d], x2 * c[..., d:] + x1 * s[..., d:]], dim=-1)
    return out.half()


def attention(q, k, v, cfg, past):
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
    return out.reshape(t, cfg.heads * cfg.head_dim).half()


def silu(x):
    return x / (1 + torch.exp(-x))


class TorchModel:
    """The fp16 reference: the same model run with its original weights in plain torch."""

    def __init__(self, cfg, weights):
        self.cfg, self.w = cfg, weights
        self.sin, self.cos = rope_tables(cfg)
        self.reset()

    def reset(self):
        self.cache = [([], []) for _ in range(self.cfg.layers)]
        self.past = 0

    def mm(self, x, name):
        return (x.float() @ self.w[name].float()).half()

    def mlp(self, layer, h):
        p = f"layers.{layer}.mlp."
        a = silu(self.mm(h, p + "gate").float()) * self.mm(h, p + "up").float()
        return self.mm(a.half(), p + "down")

    def moe(self, layer, h):
        cfg = self.cfg
        p = f"layers.{layer}.moe."
        probs = (h.float() @ self.w[p + "gate"].float().t()).softmax(-1)
        top = probs.topk(cfg.experts_per_token, dim=-1)
        weights = torch.zeros_like(probs).scatter(1, top.indices, top.values)
        weights = weights / weights.sum(-1, keepdim=True)
        out = torch.zeros(h.shape[0], cfg.hidden)
        for e in range(cfg.experts):
            a = silu(self.mm(h, f"{p}{e}.w1").float()) * self.mm(h, f"{p}{e}.w3").float()
            out += weights[:, e:e + 1] * self.mm(a.half(), f"{p}{e}.w2").float()
        return out.half()

    def forward(self, tokens):
        """Logits (float) of the new tokens, appending them to the cache."""
        cfg, t = self.cfg, len(tokens)
        x = self.w["embed"][torch.tensor(tokens)]
        positions = torch.arange(self.past, self.past + t)
        for layer in range(cfg.layers):
            h = rms_norm(x, self.w[f"layers.{layer}.attn_norm"], cfg.eps)
            q = self.mm(h, f"layers.{layer}.attn.q").view(t, cfg.heads, cfg.head_dim)
            k = self.mm(h, f"layers.{layer}.attn.k").view(t, cfg.kv_heads, cfg.head_dim)
            v = self.mm(h, f"layers.{layer}.attn.v").view(t, cfg.kv_heads, cfg.head_dim)
            q, k = apply_rope(q, self.sin, self.cos, positions), apply_rope(k, self.sin, self.cos, positions)
            ks, vs = self.cache[layer]
            ks.append(k)
            vs.append(v)
            o = attention(q, torch.cat(ks), torch.cat(vs), cfg, self.past)
            x = (x.float() + self.mm(o, f"layers.{layer}.attn.o").float()).half()
            h = rms_norm(x, self.w[f"layers.{layer}.mlp_norm"], cfg.eps)
            y = self.moe(layer, h) if layer in cfg.moe_layers else self.mlp(layer, h)
            x = (x.float() + y.float()).half()
        self.past += t
        h = rms_norm(x, self.w["final_norm"], cfg.eps)
        return (h.float() @ self.w["head"].float()).float()


def calibration_inputs(cfg, weights, tokens):
    """Runs the reference model on calibration tokens and records the input of every projection."""
    model = TorchModel(cfg, weights)
    inputs = {}
    original_mm = model.mm

    def recording_mm(x, name):
        inputs.setdefault(name, []).append(x.float())
        return original_mm(x, name)

    model.mm = recording_mm
    model.forward(tokens)
    return {k: torch.cat(v) for k, v in inputs.items()}
