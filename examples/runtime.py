"""The converted model run through the module: QMatrix, QAttn, QMLP and QMoEMLP objects built from
the tensors of the converted .safetensors file, attention in plain torch between the two attention
forwards, the head through gemm_half_half_half, and sampling on the CPU.

make_q_matrix rewrites the packed weights (q_weight) in place when it makes a matrix, so a tensor
given to one model must never be given to another: every QuantizedModel reads its own tensors from
the file."""
import torch

from convert import load_safetensors, read_quantized_config
from tiny_model import attention, projection_names, projection_shape, rope_tables

META = torch.empty(0, device="meta")
QUILT_KEYS = ("q_weight", "q_perm", "q_invperm", "q_scale", "q_scale_max", "q_groups", "q_group_map")


def load_quantized(ext, path):
    """(Config, tensors) of a converted file, every tensor read anew with the direct reader."""
    return read_quantized_config(path), load_safetensors(ext, path)


class QuantizedModel:
    """The converted model in `path`, with a half or a 4-bit ("q4") KV cache; forwards of up to
    max_rows tokens at a time (forward_all splits longer runs)."""

    def __init__(self, ext, path, max_rows, kv_cache="half"):
        if kv_cache not in ("half", "q4"):
            raise ValueError(f"kv_cache must be 'half' or 'q4', not {kv_cache!r}")
        cfg, tensors = load_quantized(ext, path)  # fresh tensors: make_q_matrix rewrites q_weight
        self.ext, self.cfg, self.t = ext, cfg, tensors
        self.max_rows = max_rows
        self.kv_cache = kv_cache
        self.sin, self.cos = rope_tables(cfg)
        h, i = cfg.hidden, cfg.intermediate
        biggest = max(projection_shape(cfg, n)[0] * projection_shape(cfg, n)[1]
                      for layer in range(cfg.layers) for n in projection_names(cfg, layer))
        self.temp_dq = torch.zeros(biggest, dtype=torch.half)
        self.temp_state = torch.zeros(max_rows, h, dtype=torch.half)
        self.temp_a = torch.zeros(max_rows, i, dtype=torch.half)
        self.temp_b = torch.zeros(max_rows, i, dtype=torch.half)
        self.temp_logits = torch.zeros(max_rows, cfg.experts, dtype=torch.half)
        self.temp_gathered = torch.zeros(max_rows, h, dtype=torch.half)
        self.q_temp = torch.zeros(max_rows, cfg.heads * cfg.head_dim, dtype=torch.half)
        self.k_temp = torch.zeros(max_rows, cfg.kv_heads * cfg.head_dim, dtype=torch.half)
        self.v_temp = torch.zeros(max_rows, cfg.kv_heads * cfg.head_dim, dtype=torch.half)
        self.matrices, self.attn, self.mlp = {}, [], []
        for layer in range(cfg.layers):
            for name in projection_names(cfg, layer):
                self.matrices[name] = self._make_matrix(name)
            m = lambda p: self.matrices[f"layers.{layer}.{p}"]  # noqa: E731
            self.attn.append(ext.make_q_attn(
                tensors[f"layers.{layer}.attn_norm"], META, True, cfg.eps, m("attn.q"), m("attn.k"), m("attn.v"),
                m("attn.o"), self.temp_state, self.temp_dq, max_rows, h, cfg.heads, cfg.kv_heads, cfg.head_dim,
                cfg.max_seq, True, True, META, META))
            if layer in cfg.moe_layers:
                w = [[m(f"moe.{e}.{p}") for e in range(cfg.experts)] for p in ("w1", "w2", "w3")]
                self.mlp.append(("moe", ext.make_q_moe_mlp(
                    tensors[f"layers.{layer}.mlp_norm"], META, True, cfg.eps, tensors[f"layers.{layer}.moe.gate"],
                    cfg.experts, cfg.experts_per_token, w[0], w[1], w[2], self.temp_state, self.temp_gathered,
                    self.temp_a, self.temp_b, self.temp_logits, self.temp_dq, max_rows, False)))
            else:
                self.mlp.append(("mlp", ext.make_q_mlp(
                    tensors[f"layers.{layer}.mlp_norm"], META, True, cfg.eps, m("mlp.gate"), m("mlp.up"),
                    m("mlp.down"), self.temp_state, self.temp_a, self.temp_b, self.temp_dq, max_rows, False, True)))
        self.reset()

    def _make_matrix(self, name):
        t = [self.t[f"{name}.{k}"] for k in QUILT_KEYS]
        height = t[1].shape[0]
        return self.ext.make_q_matrix(*t, META, META, META, META, self.temp_dq, height)

    def close(self):
        for h in self.attn:
            self.ext.free_q_attn(h)
        for kind, h in self.mlp:
            (self.ext.free_q_moe_mlp if kind == "moe" else self.ext.free_q_mlp)(h)
        for h in self.matrices.values():
            self.ext.free_q_matrix(h)
        self.attn, self.mlp, self.matrices = [], [], {}

    def reset(self):
        cfg = self.cfg
        # The 4-bit form converts whole blocks of 256 values: the cache holds whole blocks.
        self.unit = max(1, 256 // (cfg.kv_heads * cfg.head_dim))
        capacity = -(-cfg.max_seq // self.unit) * self.unit
        shape = (1, capacity, cfg.kv_heads, cfg.head_dim)
        self.k_cache = [torch.zeros(shape, dtype=torch.half) for _ in range(cfg.layers)]
        self.v_cache = [torch.zeros(shape, dtype=torch.half) for _ in range(cfg.layers)]
        if self.kv_cache == "q4":
            qshape = (1, capacity, cfg.kv_heads, cfg.head_dim // 2)
            n_scales = capacity * cfg.kv_heads * cfg.head_dim // 32
            self.k_q4 = [torch.zeros(qshape, dtype=torch.uint8) for _ in range(cfg.layers)]
            self.v_q4 = [torch.zeros(qshape, dtype=torch.uint8) for _ in range(cfg.layers)]
            self.k_scales = [torch.zeros(n_scales, dtype=torch.half) for _ in range(cfg.layers)]
            self.v_scales = [torch.zeros(n_scales, dtype=torch.half) for _ in range(cfg.layers)]
        self.past = 0

    def _cache_window(self, layer, k, v, t):
        """Stores the new keys/values; with the 4-bit cache they are compressed and the whole
        window read back is the decompressed form (what a compressed cache gives attention)."""
        ext, p = self.ext, self.past
        self.k_cache[layer][0, p:p + t] = k
        self.v_cache[layer][0, p:p + t] = v
        if self.kv_cache != "q4":
            return self.k_cache[layer][0, :p + t], self.v_cache[layer][0, :p + t]
        # The 4-bit form converts whole blocks of 256 values: windows start and end on block
        # boundaries (positions past p + t are zero and are encoded again when they are filled).
        unit = self.unit
        start, end = p // unit * unit, -(-(p + t) // unit) * unit
        ext.fp16_to_q4_kv(self.k_cache[layer], self.k_q4[layer], self.k_scales[layer], self.v_cache[layer],
                          self.v_q4[layer], self.v_scales[layer], 1, start, end - start)
        k_out = torch.zeros_like(self.k_cache[layer])
        v_out = torch.zeros_like(self.v_cache[layer])
        ext.q4_to_fp16_kv(self.k_q4[layer], k_out, self.k_scales[layer], self.v_q4[layer], v_out,
                          self.v_scales[layer], 1, 0, end)
        return k_out[0, :p + t], v_out[0, :p + t]

    def forward(self, tokens):
        """Logits (float) of the new tokens."""
        ext, cfg, t = self.ext, self.cfg, len(tokens)
        if not 0 < t <= self.max_rows or self.past + t > cfg.max_seq:
            raise ValueError(f"forward of {t} tokens at position {self.past}: at most {self.max_rows} at a time "
                             f"and {cfg.max_seq} in all")
        x = self.t["embed"][torch.tensor(tokens)].contiguous()
        for layer in range(cfg.layers):
            q, k, v = self.q_temp[:t], self.k_temp[:t], self.v_temp[:t]
            ext.q_attn_forward_1(self.attn[layer], x, 1, t, self.past, META, q, k, v, self.sin, self.cos, [], META)
            qh = q.view(t, cfg.heads, cfg.head_dim)
            kh = k.view(t, cfg.kv_heads, cfg.head_dim)
            vh = v.view(t, cfg.kv_heads, cfg.head_dim)
            keys, values = self._cache_window(layer, kh, vh, t)
            o = attention(qh, keys, values, cfg, self.past).contiguous()
            ext.q_attn_forward_2(self.attn[layer], x, o, 1, t, [], META)
            kind, handle = self.mlp[layer]
            if kind == "moe":
                ext.q_moe_mlp_forward_(handle, x)
            else:
                ext.q_mlp_forward_(handle, x, [], META)
        self.past += t
        y = torch.empty_like(x)
        ext.rms_norm(x, self.t["final_norm"], y, cfg.eps)
        logits = torch.empty(t, cfg.vocab, dtype=torch.half)
        ext.gemm_half_half_half(y, self.t["head"], logits, 1.0, 0.0, False)
        return logits.float()

    def forward_all(self, tokens):
        """Logits of a run of tokens of any length, fed max_rows at a time."""
        return torch.cat([self.forward(tokens[i:i + self.max_rows]) for i in range(0, len(tokens), self.max_rows)])


def sample(ext, logits_row, sequence, rng, temperature=0.8, top_k=40, top_p=0.9, min_p=0.02,
           rep_penalty=1.1):
    """One token from a (vocab,) float row: repetition penalty, then the sampling chain."""
    logits = logits_row.reshape(1, -1).contiguous().clone()
    seq = torch.tensor([sequence], dtype=torch.long)
    ext.apply_rep_penalty(seq, rep_penalty, 64, 64, 0.0, 0.0, logits)
    vocab = logits.shape[1]
    tokens = torch.zeros(1, 1, dtype=torch.long)
    probs = torch.zeros(1, 1, dtype=torch.float)
    allowed = torch.ones(1, vocab, dtype=torch.bool)
    ext.sample_basic(logits, temperature, top_k, top_p, 0.0, min_p, 0.0, 0.0, float(rng.random()), tokens, probs,
                     torch.empty(0, device="meta"), torch.empty(0), allowed, False, [], 0.0, 0.0, 1.0, 0.0, 0.0,
                     1.0, 0.0, 0.0)
    return int(tokens[0, 0]), float(probs[0, 0])
