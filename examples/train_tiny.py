"""Trains the example's models on the synthetic task and writes them as checkpoints in the usual
Llama/Mixtral layout (config.json + model.safetensors). The checkpoints in examples/models/ were
made with it:

    taskset -c 0-3 /usr/bin/python3 examples/train_tiny.py --out examples/models/tiny
    taskset -c 0-3 /usr/bin/python3 examples/train_tiny.py --small --out examples/models/tiny-small

(800 and 600 steps of 32 sequences; 19 and 4 minutes on 4 cores of a busy machine). Training is
seeded; on the CPU its result still depends on the thread count and the torch build, which is why
the example ships the checkpoints it made instead of training on every run."""
import argparse
import math
import os
import sys
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from convert import write_checkpoint  # noqa: E402
from task import TRAIN_SEED, MarkovCopyTask  # noqa: E402
from tiny_model import Config, projection_names, projection_shape, rope_tables  # noqa: E402


class TrainModel(torch.nn.Module):
    """The architecture of tiny_model.TorchModel in float32 with autograd, projections kept as
    (in_features, out_features) like the weights of the example."""

    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        g = torch.Generator().manual_seed(cfg.seed)
        p = {}

        def rnd(*shape, scale):
            return torch.nn.Parameter(torch.randn(*shape, generator=g) * scale)

        p["embed"] = rnd(cfg.vocab, cfg.hidden, scale=1.0)
        p["final_norm"] = torch.nn.Parameter(torch.ones(cfg.hidden))
        for layer in range(cfg.layers):
            p[f"layers.{layer}.attn_norm"] = torch.nn.Parameter(torch.ones(cfg.hidden))
            p[f"layers.{layer}.mlp_norm"] = torch.nn.Parameter(torch.ones(cfg.hidden))
            for name in projection_names(cfg, layer):
                rows, cols = projection_shape(cfg, name)
                out_scale = 1.0 / math.sqrt(2 * cfg.layers) if name.rsplit(".", 1)[1] in ("o", "down", "w2") else 1.0
                p[name] = rnd(rows, cols, scale=out_scale / math.sqrt(rows))
            if layer in cfg.moe_layers:
                p[f"layers.{layer}.moe.gate"] = rnd(cfg.experts, cfg.hidden, scale=1.0 / math.sqrt(cfg.hidden))
        p["head"] = rnd(cfg.hidden, cfg.vocab, scale=1.0 / math.sqrt(cfg.hidden))
        self.names = sorted(p)
        self.params = torch.nn.ParameterDict({k.replace(".", "_"): v for k, v in p.items()})
        sin, cos = rope_tables(cfg)
        self.sin, self.cos = sin.float(), cos.float()

    def w(self, name):
        return self.params[name.replace(".", "_")]

    def weights(self):
        return {n: self.w(n).detach().half().contiguous() for n in self.names}

    def norm(self, x, name):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.cfg.eps) * self.w(name)

    def rope(self, x):
        t, d = x.shape[1], x.shape[-1] // 2
        c, s = self.cos[:t][None, :, None, :], self.sin[:t][None, :, None, :]
        x1, x2 = x[..., :d], x[..., d:]
        return torch.cat([x1 * c[..., :d] - x2 * s[..., :d], x2 * c[..., d:] + x1 * s[..., d:]], dim=-1)

    def swiglu(self, h, gate, up, down):
        return (torch.nn.functional.silu(h @ self.w(gate)) * (h @ self.w(up))) @ self.w(down)

    def forward(self, tokens):
        cfg = self.cfg
        b, t = tokens.shape
        x = self.w("embed")[tokens]
        mask = torch.ones(t, t, dtype=torch.bool).triu(1)
        rep = cfg.heads // cfg.kv_heads
        for layer in range(cfg.layers):
            p = f"layers.{layer}."
            h = self.norm(x, p + "attn_norm")
            q = self.rope((h @ self.w(p + "attn.q")).view(b, t, cfg.heads, cfg.head_dim))
            k = self.rope((h @ self.w(p + "attn.k")).view(b, t, cfg.kv_heads, cfg.head_dim))
            v = (h @ self.w(p + "attn.v")).view(b, t, cfg.kv_heads, cfg.head_dim)
            k, v = k.repeat_interleave(rep, dim=2), v.repeat_interleave(rep, dim=2)
            scores = torch.einsum("bthd,bshd->bhts", q, k) / math.sqrt(cfg.head_dim)
            att = scores.masked_fill(mask, float("-inf")).softmax(-1)
            o = torch.einsum("bhts,bshd->bthd", att, v).reshape(b, t, -1)
            x = x + o @ self.w(p + "attn.o")
            h = self.norm(x, p + "mlp_norm")
            if layer in cfg.moe_layers:
                probs = (h @ self.w(p + "moe.gate").t()).softmax(-1)
                top = probs.topk(cfg.experts_per_token, dim=-1)
                route = torch.zeros_like(probs).scatter(-1, top.indices, top.values)
                route = route / route.sum(-1, keepdim=True)
                y = sum(route[..., e:e + 1] * self.swiglu(h, f"{p}moe.{e}.w1", f"{p}moe.{e}.w3", f"{p}moe.{e}.w2")
                        for e in range(cfg.experts))
            else:
                y = self.swiglu(h, p + "mlp.gate", p + "mlp.up", p + "mlp.down")
            x = x + y
        return self.norm(x, "final_norm") @ self.w("head")


def train(cfg, steps, batch, lr=3e-3, say=print):
    task = MarkovCopyTask(cfg.vocab)
    model = TrainModel(cfg)
    opt = torch.optim.AdamW(model.parameters(), lr=lr, betas=(0.9, 0.95), weight_decay=0.01)
    warmup = max(1, steps // 20)
    sched = torch.optim.lr_scheduler.LambdaLR(
        opt, lambda s: min(1.0, (s + 1) / warmup) * 0.5 * (1 + math.cos(math.pi * min(s, steps) / steps)))
    t0 = time.perf_counter()
    for step in range(steps):
        seqs = task.sample(batch, cfg.max_seq, seed=TRAIN_SEED + step)
        logits = model(seqs[:, :-1])
        loss = torch.nn.functional.cross_entropy(logits.reshape(-1, cfg.vocab), seqs[:, 1:].reshape(-1))
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        sched.step()
        if step % 50 == 0 or step == steps - 1:
            say(f"step {step + 1}/{steps} loss {loss.item():.4f} ({time.perf_counter() - t0:.0f} s)")
    return model


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--steps", type=int, default=None)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--out", required=True)
    args = ap.parse_args(argv)
    torch.manual_seed(0)
    cfg = Config.small() if args.small else Config()
    steps = args.steps or (600 if args.small else 800)
    model = train(cfg, steps, args.batch)
    write_checkpoint(args.out, cfg, model.weights())
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
