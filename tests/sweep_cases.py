"""The bad-input sweep over every registered export: a valid call per export (a small factory of
valid arguments), the mutations derived from it, and the child process that runs them.

Each factory returns the positional arguments of one valid call; markers say what the sweep may
mutate: `Opt(t)` is an optional tensor (a meta tensor is allowed there), `H(v, cls)` an object
handle of class `cls` (`zero_ok` where 0 is a valid value), a list of `H` a list of handles; every
other tensor (also inside a dict of adapter tensors) is mandatory. From it the sweep derives, per
tensor argument: the wrong element type, the wrong rank, smaller sizes (first and last dimension),
a non-contiguous view and a meta tensor; per handle argument: 0, a freed handle, a live handle of
another class and two arbitrary integers (an unmapped address and the address of a Python object).
Entries add cases of their own for extents that only values reveal (token positions, byte ranges).

Every case must raise a RuntimeError whose first line names the argument (or is one of the
entry's own messages), leave every tensor argument's bytes unchanged, and, for entries that use
objects, leave the objects working: the valid call is repeated after each failed case and must give
the same result as before. Mutations that are valid by design are listed per entry in `accept`.

Run as a script (`python sweep_cases.py RESULTS START`), it executes the cases from index START
on and writes one JSON line per case start and end to RESULTS, so that the parent (test_sweep.py)
can tell which case killed the process and start a new child after it."""
import atexit
import json
import os
import re
import shutil
import sys
import tempfile
import traceback

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import ref_qformat as Q  # noqa: E402
from ref_blocks import GptqMatrix  # noqa: E402

HALF = torch.half
META = "meta"


# ---- argument markers -------------------------------------------------------------------------
class Opt:
    """An optional tensor argument: a meta tensor is a valid value here."""

    def __init__(self, t):
        self.t = t


class H:
    """An object handle argument of class `cls`."""

    def __init__(self, value, cls, zero_ok=False):
        self.value, self.cls, self.zero_ok = value, cls, zero_ok


def export_params():
    """Parameter names of every export, read from the declarations in ext_api.h."""
    text = open(os.path.join(ROOT, "ext_api.h")).read()
    text = re.sub(r"//[^\n]*", "", text)
    params = {}
    for m in re.finditer(r"(\w+)\s*\(([^;{()]*)\)\s*;", text):
        name, args = m.group(1), m.group(2).strip()
        names = []
        depth, cur = 0, ""
        for ch in args + ",":
            if ch == "<":
                depth += 1
            elif ch == ">":
                depth -= 1
            if ch == "," and depth == 0:
                if cur.strip():
                    names.append(re.findall(r"\w+", cur)[-1])
                cur = ""
            else:
                cur += ch
        params[name] = names
    return params


# ---- shared objects of the child process ------------------------------------------------------
def gen(seed):
    return torch.Generator().manual_seed(seed)


def halves(*shape, seed=0, scale=1.0):
    return (torch.randn(*shape, generator=gen(seed)) * scale).half()


def meta(dtype=torch.half, n=0):
    return torch.empty(n, dtype=dtype, device=META)


HIDDEN, HEADS, KV_HEADS, HEAD_DIM = 64, 2, 1, 32
MLP_INTER = 64
MOE_HIDDEN, MOE_INTER, MOE_EXPERTS = 32, 32, 4


class Ctx:
    """Objects shared by the cases of one child: matrices, blocks, a tensor file. Built lazily;
    each lives as long as the child (the valid call after every case checks that it still works)."""

    def __init__(self, ext):
        self.ext = ext
        self._cache = {}
        self.tmp = tempfile.mkdtemp(prefix="korvane-sweep-", dir=os.environ.get("KORVANE_SWEEP_TMP"))
        atexit.register(shutil.rmtree, self.tmp, True)

    def once(self, key, make):
        if key not in self._cache:
            self._cache[key] = make()
        return self._cache[key]

    def gptq(self, height, width, seed=0, bias=False):
        return self.once(("gptq", height, width, seed, bias),
                         lambda: GptqMatrix(self.ext, height, width, seed=seed, bias=bias))

    def stfile_path(self):
        def make():
            p = os.path.join(self.tmp, "data.bin")
            with open(p, "wb") as f:
                f.write(bytes((i * 7 + 3) & 0xFF for i in range(10000)))
            return p
        return self.once("stpath", make)

    def stfile(self):
        return self.once("stfile", lambda: self.ext.safetensors_open(self.stfile_path()))

    # Blocks: each entry that installs adapters gets its own block, so that no other entry sees them.
    def attn(self, key="attn"):
        def make():
            q = self.gptq(HIDDEN, HEADS * HEAD_DIM, 1)
            k = self.gptq(HIDDEN, KV_HEADS * HEAD_DIM, 2)
            v = self.gptq(HIDDEN, KV_HEADS * HEAD_DIM, 3)
            o = self.gptq(HEADS * HEAD_DIM, HIDDEN, 4)
            keep = [(torch.rand(HIDDEN, generator=gen(5)) + 0.5).half(), torch.zeros(16 * HIDDEN, dtype=HALF)]
            h = self.ext.make_q_attn(keep[0], meta(), True, 1e-5, q.handle, k.handle, v.handle, o.handle, keep[1],
                                     meta(), 16, HIDDEN, HEADS, KV_HEADS, HEAD_DIM, 64, True, True, meta(), meta())
            return h, keep
        return self.once(key, make)[0]

    def mlp(self, key="mlp"):
        def make():
            g, u = self.gptq(HIDDEN, MLP_INTER, 11), self.gptq(HIDDEN, MLP_INTER, 12)
            d = self.gptq(MLP_INTER, HIDDEN, 13)
            keep = [(torch.rand(HIDDEN, generator=gen(14)) + 0.5).half(), torch.zeros(8 * HIDDEN, dtype=HALF),
                    torch.zeros(8 * MLP_INTER, dtype=HALF), torch.zeros(8 * MLP_INTER, dtype=HALF)]
            h = self.ext.make_q_mlp(keep[0], meta(), True, 1e-5, g.handle, u.handle, d.handle, keep[1], keep[2],
                                    keep[3], meta(), 8, False, True)
            return h, keep
        return self.once(key, make)[0]

    def moe_mats(self):
        w1 = [self.gptq(MOE_HIDDEN, MOE_INTER, 30 + i) for i in range(MOE_EXPERTS)]
        w2 = [self.gptq(MOE_INTER, MOE_HIDDEN, 40 + i) for i in range(MOE_EXPERTS)]
        w3 = [self.gptq(MOE_HIDDEN, MOE_INTER, 50 + i) for i in range(MOE_EXPERTS)]
        return w1, w2, w3

    def moe_args(self, seed=60, max_rows=6):
        w1, w2, w3 = self.moe_mats()
        return [(torch.rand(MOE_HIDDEN, generator=gen(seed)) + 0.5).half(), meta(), True, 1e-5,
                halves(MOE_EXPERTS, MOE_HIDDEN, seed=seed + 1, scale=0.3), MOE_EXPERTS, 2,
                [m.handle for m in w1], [m.handle for m in w2], [m.handle for m in w3],
                torch.zeros(max_rows * MOE_HIDDEN, dtype=HALF), torch.zeros(max_rows * MOE_HIDDEN, dtype=HALF),
                torch.zeros(max_rows * MOE_INTER, dtype=HALF), torch.zeros(max_rows * MOE_INTER, dtype=HALF),
                torch.zeros(max_rows * MOE_EXPERTS, dtype=HALF), meta(), max_rows, False]

    def moe(self):
        def make():
            args = self.moe_args()
            return self.ext.make_q_moe_mlp(*args), args
        return self.once("moe", make)[0]

    # Handles for the handle mutations.
    def freed(self, cls):
        """A handle of class `cls` whose object has just been released."""
        ext = self.ext
        if cls == "QMatrix":
            h = Q.make_gptq_matrix(8, 8, 1, seed=99).make(ext)
            ext.free_q_matrix(h)
        elif cls == "STFile":
            h = ext.safetensors_open(self.stfile_path())
            ext.safetensors_close(h)
        elif cls == "QAttn":
            h = make_attn(self)
            ext.free_q_attn(h)
        elif cls == "QMLP":
            h = make_mlp(self)
            ext.free_q_mlp(h)
        elif cls == "QMoEMLP":
            h = ext.make_q_moe_mlp(*self.moe_args(seed=70))
            ext.free_q_moe_mlp(h)
        return h

    def foreign(self, cls):
        """A live handle of another class."""
        return {"QMatrix": self.stfile, "STFile": lambda: self.gptq(8, 8, 98).handle, "QAttn": self.mlp,
                "QMLP": self.attn, "QMoEMLP": self.mlp}[cls]()


_KEEP = []  # tensors that objects made by cases point to stay alive for the child's life


def make_attn(c, **kw):
    q, k = c.gptq(HIDDEN, HEADS * HEAD_DIM, 1), c.gptq(HIDDEN, KV_HEADS * HEAD_DIM, 2)
    v, o = c.gptq(HIDDEN, KV_HEADS * HEAD_DIM, 3), c.gptq(HEADS * HEAD_DIM, HIDDEN, 4)
    ln, ts = (torch.rand(HIDDEN) + 0.5).half(), torch.zeros(16 * HIDDEN, dtype=HALF)
    _KEEP.extend([ln, ts])
    return c.ext.make_q_attn(ln, meta(), True, 1e-5, q.handle, k.handle, v.handle, o.handle, ts, meta(), 16, HIDDEN,
                             HEADS, KV_HEADS, HEAD_DIM, 64, True, True, meta(), meta())


def make_mlp(c):
    g, u, d = c.gptq(HIDDEN, MLP_INTER, 11), c.gptq(HIDDEN, MLP_INTER, 12), c.gptq(MLP_INTER, HIDDEN, 13)
    keep = [(torch.rand(HIDDEN) + 0.5).half(), torch.zeros(8 * HIDDEN, dtype=HALF),
            torch.zeros(8 * MLP_INTER, dtype=HALF), torch.zeros(8 * MLP_INTER, dtype=HALF)]
    _KEEP.extend(keep)
    return c.ext.make_q_mlp(keep[0], meta(), True, 1e-5, g.handle, u.handle, d.handle, keep[1], keep[2], keep[3],
                            meta(), 8, False, True)


def block_with_freed_matrix(c, kind):
    """A block whose matrix (q_proj of an attention block, down_proj of an MLP, w2 of expert 0 of
    a mixture) has been released while the block lives: Python must free blocks first."""
    fresh = lambda h, w, s: GptqMatrix(c.ext, h, w, seed=s)  # noqa: E731
    if kind == "attn":
        ms = [fresh(HIDDEN, HEADS * HEAD_DIM, 1), fresh(HIDDEN, KV_HEADS * HEAD_DIM, 2),
              fresh(HIDDEN, KV_HEADS * HEAD_DIM, 3), fresh(HEADS * HEAD_DIM, HIDDEN, 4)]
        ln, ts = (torch.rand(HIDDEN) + 0.5).half(), torch.zeros(16 * HIDDEN, dtype=HALF)
        h = c.ext.make_q_attn(ln, meta(), True, 1e-5, *[m.handle for m in ms], ts, meta(), 16, HIDDEN, HEADS, KV_HEADS,
                              HEAD_DIM, 64, True, True, meta(), meta())
        gone = ms[0]
    elif kind == "mlp":
        ms = [fresh(HIDDEN, MLP_INTER, 11), fresh(HIDDEN, MLP_INTER, 12), fresh(MLP_INTER, HIDDEN, 13)]
        ln = (torch.rand(HIDDEN) + 0.5).half()
        bufs = [torch.zeros(8 * HIDDEN, dtype=HALF), torch.zeros(8 * MLP_INTER, dtype=HALF),
                torch.zeros(8 * MLP_INTER, dtype=HALF)]
        h = c.ext.make_q_mlp(ln, meta(), True, 1e-5, *[m.handle for m in ms], *bufs, meta(), 8, False, True)
        ts = bufs
        gone = ms[2]
    else:
        w1 = [fresh(MOE_HIDDEN, MOE_INTER, 130 + i) for i in range(MOE_EXPERTS)]
        w2 = [fresh(MOE_INTER, MOE_HIDDEN, 140 + i) for i in range(MOE_EXPERTS)]
        w3 = [fresh(MOE_HIDDEN, MOE_INTER, 150 + i) for i in range(MOE_EXPERTS)]
        args = c.moe_args(seed=160)
        args[7:10] = [[m.handle for m in w] for w in (w1, w2, w3)]
        h = c.ext.make_q_moe_mlp(*args)
        ms, ln, ts = w1 + w2 + w3, None, args
        gone = w2[0]
    _KEEP.append((ms, ln, ts))
    gone.free()
    return h


# ---- the valid calls --------------------------------------------------------------------------
class Entry:
    def __init__(self, export, build, variant=None, accept=(), messages=(), extra=(), cleanup=None,
                 objects=None, dtype_other=(), extra_ctx=(), skip=()):
        self.export, self.build, self.variant = export, build, variant
        self.accept = set(accept)  # "arg:mutation" or "*:mutation" valid by design
        self.messages = [re.compile(m) for m in messages]  # first lines that need not name the argument
        self.extra = list(extra)  # (name, function(args) -> args) value cases
        self.extra_ctx = list(extra_ctx)  # (name, function(ctx, args) -> args) cases that make objects
        self.cleanup = cleanup  # releases what a successful call returned
        self.objects = objects  # the valid call uses objects: repeat it after every failed case
        self.dtype_other = set(dtype_other)  # "arg:dtype" refused by another (named) check first
        self.skip = set(skip)  # "arg:mutation" not run: valid by design and it would fill gigabytes

    @property
    def name(self):
        return self.export + (f"[{self.variant}]" if self.variant else "")


def quilt_args(c, seed=0):
    m = c.once(("quilt", seed), lambda: Q.make_quilt_matrix([8, 6, 4, 4, 3, 2], 16, seed=seed))
    args = m.args(torch.zeros(m.height * m.width, dtype=HALF), m.height)
    args = [a.clone() if isinstance(a, torch.Tensor) and not a.is_meta else a for a in args]
    mandatory = {"q_weight", "q_scale", "q_scale_max", "q_groups", "q_group_map"}
    return [a if (n in mandatory or not isinstance(a, torch.Tensor) or a.is_meta) else Opt(a)
            for n, a in zip(list(Q.QuantMatrix.ARGS) + ["temp_dq", "max_dq_rows"], args)]


def gptq_args(c, act_order=False, bias=False):
    m = c.once(("gptqm", act_order), lambda: Q.make_gptq_matrix(64, 16, 4, act_order=act_order, seed=5))
    over = {"bias": halves(16, seed=6)}
    args = m.args(torch.zeros(64 * 16, dtype=HALF), 64, **over)
    args = [a.clone() if isinstance(a, torch.Tensor) and not a.is_meta else a for a in args]
    mandatory = {"q_weight", "gptq_qzeros", "gptq_scales"}
    if act_order:
        mandatory |= {"gptq_g_idx", "q_perm", "q_invperm"}
    return [a if (n in mandatory or not isinstance(a, torch.Tensor) or a.is_meta) else Opt(a)
            for n, a in zip(list(Q.QuantMatrix.ARGS) + ["temp_dq", "max_dq_rows"], args)]


def attn1_args(c, past_lens=None):
    bsz, q_len = 2, 3
    rows = bsz * q_len
    sin = halves(64, HEAD_DIM, seed=21, scale=0.5)
    cos = halves(64, HEAD_DIM, seed=22, scale=0.5)
    pl = Opt(torch.tensor(past_lens, dtype=torch.int32)) if past_lens is not None else meta(torch.int32)
    return [H(c.attn(), "QAttn"), halves(rows, HIDDEN, seed=20), bsz, q_len, -1 if past_lens is not None else 3, pl,
            torch.zeros(rows, HEADS * HEAD_DIM, dtype=HALF), torch.zeros(rows, KV_HEADS * HEAD_DIM, dtype=HALF),
            torch.zeros(rows, KV_HEADS * HEAD_DIM, dtype=HALF), sin, cos, [], meta()]


def lora_pair(height, width, rank, seed):
    return halves(height, rank, seed=seed, scale=0.1), halves(rank, width, seed=seed + 1, scale=0.1)


def attn_lora_args(c):
    qa, qb = lora_pair(HIDDEN, HEADS * HEAD_DIM, 4, 80)
    oa, ob = lora_pair(HEADS * HEAD_DIM, HIDDEN, 2, 82)
    return [H(c.attn("attn_lora"), "QAttn"), {5: qa}, {5: qb}, {}, {}, {}, {}, {9: oa}, {9: ob}]


def mlp_lora_args(c):
    ua, ub = lora_pair(HIDDEN, MLP_INTER, 4, 90)
    da, db = lora_pair(MLP_INTER, HIDDEN, 2, 92)
    return [H(c.mlp("mlp_lora"), "QMLP"), {}, {}, {3: ua}, {3: ub}, {3: da}, {3: db}]


def mlp_make_args(c):
    g, u, d = c.gptq(HIDDEN, MLP_INTER, 11), c.gptq(HIDDEN, MLP_INTER, 12), c.gptq(MLP_INTER, HIDDEN, 13)
    return [Opt((torch.rand(HIDDEN, generator=gen(15)) + 0.5).half()), Opt(halves(HIDDEN, seed=16)), False, 1e-5,
            H(g.handle, "QMatrix", zero_ok=True), H(u.handle, "QMatrix"), H(d.handle, "QMatrix"),
            torch.zeros(4 * HIDDEN, dtype=HALF), torch.zeros(4 * MLP_INTER, dtype=HALF),
            torch.zeros(4 * MLP_INTER, dtype=HALF), Opt(torch.zeros(HIDDEN * MLP_INTER, dtype=HALF)), 4, False, True]


def attn_make_args(c):
    q, k = c.gptq(HIDDEN, HEADS * HEAD_DIM, 1), c.gptq(HIDDEN, KV_HEADS * HEAD_DIM, 2)
    v, o = c.gptq(HIDDEN, KV_HEADS * HEAD_DIM, 3), c.gptq(HEADS * HEAD_DIM, HIDDEN, 4)
    return [Opt((torch.rand(HIDDEN, generator=gen(17)) + 0.5).half()), Opt(halves(HIDDEN, seed=18)), False, 1e-5,
            H(q.handle, "QMatrix"), H(k.handle, "QMatrix"), H(v.handle, "QMatrix"), H(o.handle, "QMatrix"),
            torch.zeros(4 * HIDDEN, dtype=HALF), Opt(torch.zeros(HIDDEN * HEADS * HEAD_DIM, dtype=HALF)), 4, HIDDEN,
            HEADS, KV_HEADS, HEAD_DIM, 64, True, True, Opt((torch.rand(HEADS, HEAD_DIM) + 0.5).half()),
            Opt((torch.rand(KV_HEADS, HEAD_DIM) + 0.5).half())]


def moe_make_args(c):
    a = c.moe_args(seed=61, max_rows=4)
    a[0] = a[0]
    a[1] = Opt(halves(MOE_HIDDEN, seed=62))
    a[2] = False
    a[15] = Opt(torch.zeros(MOE_HIDDEN * MOE_INTER, dtype=HALF))
    for i in (7, 8, 9):
        a[i] = [H(h, "QMatrix") for h in a[i]]
    return a


def cache4(dtype, seed):
    return halves(2, 8, 2, 32, seed=seed) if dtype == HALF else torch.randint(0, 255, (2, 8, 2, 32), generator=gen(seed),
                                                                             dtype=torch.uint8)


def q4_args(c, encode):
    k, v = halves(2, 8, 2, 32, seed=31), halves(2, 8, 2, 32, seed=32)
    kp = torch.randint(0, 255, (2, 8, 2, 16), generator=gen(33), dtype=torch.uint8)
    vp = torch.randint(0, 255, (2, 8, 2, 16), generator=gen(34), dtype=torch.uint8)
    ks, vs = halves(2 * 8 * 2, seed=35, scale=0.1), halves(2 * 8 * 2, seed=36, scale=0.1)
    if encode:
        return [k, kp, ks, v, vp, vs, 2, 0, 8]
    return [kp, k, ks, vp, v, vs, 2, 0, 8]


def load_args(c, offset=5, length=64):
    return [H(c.stfile(), "STFile"), torch.zeros(64, dtype=torch.uint8), offset, length]


def shift(args, i, value):
    args = list(args)
    args[i] = value
    return args


def set_pos(args, i, value):
    """Replaces the tensor wrapped at position i (keeps its marker)."""
    args = list(args)
    args[i] = Opt(value) if isinstance(args[i], Opt) else value
    return args


def rope_args(c, offsets=True):
    return [halves(2, 3, HEADS, HEAD_DIM, seed=41), halves(16, HEAD_DIM, seed=42), halves(16, HEAD_DIM, seed=43), 1,
            HEADS, HEAD_DIM, Opt(torch.tensor([0, 4], dtype=torch.int32)) if offsets else meta(torch.int32), True]


free_matrix = lambda ext, h: ext.free_q_matrix(h)  # noqa: E731

# Messages that name the argument's Part-defined relation rather than the argument itself.
SHAPE = r"\w+ and \w+ have incompatible shapes"
LORA_RANK = r"^\w+_lora_b\[\d+\] has \d+ rows, the adapter's rank is \d+"


ALL_TENSOR_MUTATIONS = ("dtype", "dtype8", "rank", "size", "size0", "noncontig", "meta", "empty_tail", "stride0",
                        "misaligned", "huge")
# In-place forms: x is also the output, so fewer rows are a smaller valid call.
INPLACE_ROWS = ["x:size0"]


def entries():
    E = []
    # -- bit packing
    E.append(Entry("pack_rows_4", lambda c: [torch.randint(0, 16, (4, 16), generator=gen(1)).short(),
                                             torch.zeros(4, 2, dtype=torch.int32)], messages=[SHAPE]))
    E.append(Entry("pack_columns", lambda c: [torch.randint(0, 16, (32, 8), generator=gen(2)).short(),
                                              torch.zeros(4, 8, dtype=torch.int32), 4],
                   messages=[SHAPE, r"^Wrong output shape for input and bitrate"]))
    # -- quantization toolkit
    codes = lambda r, k: Opt(torch.zeros(r, k, dtype=torch.int16))  # noqa: E731
    scale = lambda k, seed: (torch.rand(k, generator=gen(seed)) + 0.5) / 8  # noqa: E731
    E.append(Entry("quantize", lambda c: [halves(8, 16, seed=3).float(), torch.zeros(8, 16), scale(16, 4),
                                          codes(8, 16), 8.0, 15.0],
                   messages=[SHAPE, r"^scale must hold one value per column"], accept=["scale:rank"]))
    E.append(Entry("quantize_err", lambda c: [halves(8, 16, seed=3).float(), torch.zeros(9), scale(16, 4), 8.0, 15.0,
                                              2.4, 0.5, 1.0, 8],
                   messages=[SHAPE, r"^Output vector shape doesn't match grid", r"^scale must hold one value"],
                   accept=["scale:rank", "output:rank", "input:size0"],
                   extra=[("p_grid beyond the output", lambda a: shift(a, 8, 9))]))

    def qrange(c):
        w = halves(16, 8, seed=7).float()
        hinv = torch.linalg.cholesky(torch.eye(16) * 2.0 + 0.1).T.contiguous()
        return [torch.zeros(16, 8), scale(8, 8), codes(16, 8), 8.0, 15.0, hinv, w, torch.zeros(16, 8), 0, 8]
    rows_msg = r"^rows a = -?\d+ and b = -?\d+ are outside the matrix"
    E.append(Entry("quantize_range", qrange, messages=[SHAPE, r"^H shape mismatch", r"^scale must hold one value"],
                   accept=["scale:rank", "weights:size0", "hessian_inv:size0"],
                   extra=[("row range beyond the matrix", lambda a: shift(a, 9, 17)),
                          ("negative row", lambda a: shift(a, 8, -1))]))
    E.append(Entry("quantize_range_inplace", lambda c: [halves(16, 8, seed=9).float(), scale(8, 10), codes(16, 8),
                                                        8.0, 15.0, 0, 8],
                   messages=[SHAPE, r"^scale must hold one value"], accept=["scale:rank", "weights:size0"],
                   extra=[("row range beyond the matrix", lambda a: shift(a, 6, 17))]))
    E.append(Entry("sim_anneal", lambda c: [[[(10, 1.0), (20, 0.5)], [(5, 2.0), (15, 0.2)]], 30, 10.0, 0.9, 0.01,
                                            50, 1.0]))
    # -- sampling and logit utilities
    E.append(Entry("apply_rep_penalty", lambda c: [torch.randint(0, 32, (2, 8), generator=gen(11)),
                                                   1.3, 6, 2, 0.1, 0.1, torch.randn(2, 32, generator=gen(12))],
                   messages=[SHAPE, r"^sequence holds token id"],
                   accept=["sequence:size", "sequence:empty_tail"],  # a shorter (or empty) sequence
                   extra=[("token id beyond the vocabulary", lambda a: set_pos(a, 0, torch.full((2, 8), 32))),
                          ("negative token id", lambda a: set_pos(a, 0, torch.full((2, 8), -1)))]))

    def sample_args(c):
        return [torch.randn(2, 32, generator=gen(13)), 1.0, 5, 0.9, 0.0, 0.0, 1.0, 1.0, 0.5,
                torch.zeros(2, 1, dtype=torch.long), torch.zeros(2, 1), Opt(torch.zeros(2, 1, 3)),
                Opt(torch.zeros(2, 1, 3, dtype=torch.long)), torch.ones(2, 32, dtype=torch.bool), False, [], 0.0, 0.0,
                1.0, 1.0, 1.0, 1.0, 0.0, 0.0]
    # Outputs are written element by element through the tensor library: any strides, and any
    # element type for the top-k report; extents may exceed what is written.
    E.append(Entry("sample_basic", sample_args, messages=[SHAPE, r"^output_\w+ must have shape"],
                   accept=["output_tokens:size", "output_tokens:noncontig", "output_probs:size",
                           *[f"output_{x}:misaligned" for x in ("tokens", "probs", "kprobs", "ktokens")],
                           "output_probs:noncontig", "output_kprobs:size", "output_ktokens:size"]
                   + [f"output_k{x}:{k}" for x in ("probs", "tokens") for k in ("dtype", "dtype8", "noncontig")],
                   extra=[("filter allows no token", lambda a: set_pos(a, 13, torch.zeros(2, 32, dtype=torch.bool))),
                          ("mirostat without mu", lambda a: shift(a, 14, True))]))
    E.append(Entry("logit_filter_exclusive", lambda c: [torch.ones(2, 16, dtype=torch.bool), [[1, 3], [2]]],
                   messages=[r"^Number of lists does not match batch size"], accept=["filter:size"],
                   extra=[("more lists than rows", lambda a: shift(a, 1, [[1], [2], [3]]))]))
    # Host loops over 64-bit counts: any number of elements is valid (and a huge one would be filled).
    E.append(Entry("fast_fill_cpu_ones_bool", lambda c: [torch.zeros(3, 8, dtype=torch.bool)],
                   accept=["tensor:rank", "tensor:size0", "tensor:size", "tensor:empty_tail"], skip=["tensor:huge"]))
    E.append(Entry("fast_fadd_cpu", lambda c: [torch.randn(4, 8, generator=gen(14)), torch.randn(8, generator=gen(15))],
                   accept=["a:rank", "b:rank", "a:size0", "a:empty_tail"], messages=[r"^a and b are incompatible sizes"],
                   skip=["a:huge"]))
    E.append(Entry("fast_copy_cpu", lambda c: [torch.zeros(4, 8), torch.randn(4, 8, generator=gen(16))],
                   # Bytes are copied whatever the element types; the byte counts must match.
                   accept=["a:rank", "b:rank"], messages=[r"^a and b are not the same size"],
                   dtype_other=["a:dtype", "a:dtype8", "b:dtype", "b:dtype8"]))
    # -- diagnostics and the tensor-file reader
    E.append(Entry("dump_profile_results", lambda c: []))
    E.append(Entry("safetensors_open", lambda c: [c.stfile_path()], cleanup=lambda ext, h: ext.safetensors_close(h)))
    E.append(Entry("safetensors_close",
                   lambda c: [H(c.ext.safetensors_open(c.stfile_path()), "STFile", zero_ok=True)]))
    E.append(Entry("safetensors_load", load_args, objects=True,
                   # Bytes go into any element type and shape of the same size.
                   # A huge target takes the 64 bytes asked for (offsets and lengths are 64-bit).
                   accept=["target:dtype", "target:rank", "target:huge"],
                   extra=[("range past the end of the file", lambda a: shift(shift(a, 2, 9990), 3, 64)),
                          ("offset beyond the end of the file", lambda a: shift(a, 2, 20000)),
                          ("length larger than the target", lambda a: shift(a, 3, 65)),
                          ("offset plus length wraps around", lambda a: shift(shift(a, 2, 2**64 - 8), 3, 16))]))
    E.append(Entry("safetensors_pinned_buffer", lambda c: []))
    E.append(Entry("safetensors_free_pinned_buffer", lambda c: []))
    # -- quantized matrices
    mq_msgs = [SHAPE, r"is required for a", r"^Insufficient size of temp_dq buffer", r"^q_groups", r"^q_perm",
               r"^q_invperm", r"^gptq_g_idx", r"^QMatrix height"]
    E.append(Entry("make_q_matrix", quilt_args, "quilt", messages=mq_msgs, cleanup=free_matrix,
                   # temp_dq is a flat scratch buffer counted in elements; the packed tables are read
                   # through their element counts only.
                   accept=["temp_dq:rank", "q_scale_max:rank", "q_perm:rank", "q_invperm:rank"]))
    E.append(Entry("make_q_matrix", lambda c: gptq_args(c), "gptq", messages=mq_msgs, cleanup=free_matrix,
                   # Fewer packed rows or fewer groups describe another valid matrix.
                   accept=["temp_dq:rank", "q_weight:size0", "gptq_qzeros:size0"]))
    E.append(Entry("make_q_matrix", lambda c: gptq_args(c, act_order=True), "gptq act-order", messages=mq_msgs,
                   cleanup=free_matrix, accept=["temp_dq:rank"],
                   extra=[("group index beyond the groups",
                           lambda a: set_pos(a, 9, torch.full((64,), 4, dtype=torch.int32)))]))
    E.append(Entry("free_q_matrix", lambda c: [H(Q.make_gptq_matrix(8, 8, 1, seed=97).make(c.ext), "QMatrix",
                                                 zero_ok=True)]))
    E.append(Entry("reconstruct", lambda c: [H(c.gptq(64, 16, 7).handle, "QMatrix"), torch.zeros(64, 16, dtype=HALF)],
                   objects=True, messages=[r"^Output tensor doesn't match shape of QMatrix"]))
    E.append(Entry("gemm_half_q_half", lambda c: [halves(3, 64, seed=8), H(c.gptq(64, 16, 7).handle, "QMatrix"),
                                                  torch.zeros(3, 16, dtype=HALF), False], objects=True,
                   messages=[SHAPE],
                   extra=[("2**25 rows", lambda a: [torch.empty(2**25, 64, dtype=HALF), a[1],
                                                    torch.empty(2**25, 16, dtype=HALF), False])]))
    # -- cache conversion
    E.append(Entry("matrix_fp16_to_q4", lambda c: [halves(512, seed=51), torch.zeros(256, dtype=torch.uint8),
                                                   torch.zeros(16, dtype=HALF)],
                   accept=["in:rank", "out:rank", "scales:rank"],
                   messages=[r"^matrix_fp16_to_q4: tensor size mismatch"]))
    E.append(Entry("matrix_q4_to_fp16", lambda c: [torch.randint(0, 255, (256,), generator=gen(52), dtype=torch.uint8),
                                                   halves(16, seed=53, scale=0.1), torch.zeros(512, dtype=HALF)],
                   accept=["in:rank", "out:rank", "scales:rank"],
                   messages=[r"^matrix_q4_to_fp16: tensor size mismatch"]))
    # -- layer blocks
    E.append(Entry("make_q_attn", attn_make_args, messages=[r"_proj is wrong shape", SHAPE],
                   cleanup=lambda ext, h: ext.free_q_attn(h),
                   # Flat buffers counted in elements; head norms are num_heads x head_dim values.
                   accept=["temp_state:rank", "temp_dq:rank", "q_norm:rank", "k_norm:rank", "temp_state:size",
                           "temp_state:empty_tail", "temp_dq:empty_tail",
                           "temp_state:size0", "temp_dq:size", "temp_dq:size0", "layernorm_bias:rank",
                           "k_norm:size0"]))
    E.append(Entry("free_q_attn", lambda c: [H(make_attn(c), "QAttn", zero_ok=True)]))
    E.append(Entry("q_attn_forward_1", lambda c: attn1_args(c), objects=True,
                   extra_ctx=[("a matrix freed before its block",
                               lambda c, a: shift(a, 0, block_with_freed_matrix(c, "attn")))],
                   messages=[r"^(sin|cos) table does not match head_dim", r"^sin and cos have incompatible shapes",
                             r"^sin and cos tables have fewer rows"],
                   # q/k/v/x and the tables are read as flat arrays of their element counts.
                   accept=["x:rank", "q_temp:rank", "k_temp:rank", "v_temp:rank", "sin:rank", "cos:rank",
                           "sin:size0", "cos:size0"]))
    E.append(Entry("q_attn_forward_1", lambda c: attn1_args(c, past_lens=[1, 4]), "past_lens", objects=True,
                   messages=[r"^(sin|cos) table does not match head_dim", r"^sin and cos have incompatible shapes"],
                   accept=["x:rank", "q_temp:rank", "k_temp:rank", "v_temp:rank", "sin:rank", "cos:rank",
                           "sin:size0", "cos:size0", "past_lens:rank"],
                   extra=[("past_lens beyond the tables",
                           lambda a: set_pos(a, 5, torch.tensor([1, 1000], dtype=torch.int32)))]))
    E.append(Entry("q_attn_forward_2", lambda c: [H(c.attn(), "QAttn"), halves(6, HIDDEN, seed=23),
                                                  halves(6, HEADS * HEAD_DIM, seed=24), 2, 3, [], meta()],
                   objects=True, accept=["x:rank", "attn_output:rank"]))
    E.append(Entry("q_attn_set_loras", attn_lora_args, objects=True, messages=[LORA_RANK]))
    E.append(Entry("make_q_mlp", mlp_make_args, messages=[r"_proj is wrong shape"],
                   cleanup=lambda ext, h: ext.free_q_mlp(h),
                   accept=["temp_state:rank", "temp_a:rank", "temp_b:rank", "temp_dq:rank", "temp_dq:size",
                           "temp_dq:empty_tail",
                           "temp_dq:size0", "layernorm_bias:rank"]))
    E.append(Entry("free_q_mlp", lambda c: [H(make_mlp(c), "QMLP", zero_ok=True)]))
    E.append(Entry("make_q_moe_mlp", moe_make_args, messages=[r"^w[123] is wrong shape", SHAPE,
                                                              r"^gate output features != num_experts"],
                   cleanup=lambda ext, h: ext.free_q_moe_mlp(h),
                   # No operation of the block reads temp_gathered_state; the expert products always
                   # take the fused path, so temp_dq never has to hold a whole matrix.
                   accept=["temp_state:rank", "temp_a:rank", "temp_b:rank", "temp_logits:rank", "temp_dq:rank",
                           "temp_dq:empty_tail",
                           "temp_dq:size",
                           "layernorm_bias:rank"] + [f"temp_gathered_state:{k}" for k in ALL_TENSOR_MUTATIONS]))
    E.append(Entry("free_q_moe_mlp", lambda c: [H(c.ext.make_q_moe_mlp(*c.moe_args(seed=71)), "QMoEMLP",
                                                  zero_ok=True)]))
    E.append(Entry("q_mlp_forward_", lambda c: [H(c.mlp(), "QMLP"), halves(3, HIDDEN, seed=25), [], meta()],
                   extra_ctx=[("a matrix freed before its block",
                               lambda c, a: shift(a, 0, block_with_freed_matrix(c, "mlp")))],
                   objects=True, messages=[r"^Too many rows in x"], accept=["x:size0"]))
    E.append(Entry("q_mlp_set_loras", mlp_lora_args, objects=True, messages=[LORA_RANK]))
    E.append(Entry("q_moe_mlp_forward_", lambda c: [H(c.moe(), "QMoEMLP"), halves(3, MOE_HIDDEN, seed=26)],
                   extra_ctx=[("a matrix freed before its block",
                               lambda c, a: shift(a, 0, block_with_freed_matrix(c, "moe")))],
                   objects=True, messages=[r"^Too many rows in x"], accept=["x:size0"]))
    # -- cache windows
    win = [("window beyond the positions", lambda a: shift(shift(a, 3, 6), 4, 4)),
           ("negative offset", lambda a: shift(a, 3, -1)),
           ("batch_size beyond the cache", lambda a: shift(a, 2, 3))]
    E.append(Entry("fp16_to_fp8", lambda c: [cache4(HALF, 27), cache4(torch.uint8, 28), 2, 1, 4], messages=[SHAPE],
                   extra=win))
    E.append(Entry("fp8_to_fp16", lambda c: [cache4(torch.uint8, 29), cache4(HALF, 30), 2, 1, 4], messages=[SHAPE],
                   extra=win))
    win6 = [("window beyond the positions", lambda a: shift(shift(a, 7, 6), 8, 4)),
            ("negative offset", lambda a: shift(a, 7, -1)),
            ("batch_size beyond the cache", lambda a: shift(a, 6, 3))]
    E.append(Entry("fp16_to_q4_kv", lambda c: q4_args(c, True), messages=[SHAPE], extra=win6,
                   accept=["k_scales:rank", "v_scales:rank", "k_scales:size0", "v_scales:size0"]))
    E.append(Entry("q4_to_fp16_kv", lambda c: q4_args(c, False), messages=[SHAPE], extra=win6,
                   accept=["k_scales:rank", "v_scales:rank", "k_scales:size0", "v_scales:size0"]))
    # -- Hadamard matrices
    E.append(Entry("had_paley", lambda c: [torch.zeros(12, 12, dtype=HALF)]))
    # had_paley2 fills a non-contiguous view through its strides.
    E.append(Entry("had_paley2", lambda c: [torch.zeros(20, 20, dtype=HALF)], accept=["h:noncontig"]))
    # -- dense operations
    E.append(Entry("gemm_half_half_half", lambda c: [halves(4, 32, seed=44), halves(32, 16, seed=45),
                                                     halves(4, 16, seed=46), 1.0, 0.0, False], messages=[SHAPE],
                   # Sizes that agree with each other but leave the ints of the kernels and hipBLAS.
                   extra=[("inner size 2**31", lambda a: [torch.empty(1, BIG, dtype=HALF),
                                                          torch.empty(BIG, 1, dtype=HALF), a[2][:1, :1].clone(),
                                                          1.0, 0.0, False])]))
    E.append(Entry("rms_norm", lambda c: [halves(4, 64, seed=47), halves(64, seed=48), torch.zeros(4, 64, dtype=HALF),
                                          1e-5], messages=[SHAPE]))
    E.append(Entry("rms_norm_", lambda c: [halves(4, 64, seed=47), halves(64, seed=48), 1e-5], messages=[SHAPE],
                   accept=INPLACE_ROWS))
    E.append(Entry("layer_norm", lambda c: [halves(4, 64, seed=47), halves(64, seed=48), Opt(halves(64, seed=49)),
                                            torch.zeros(4, 64, dtype=HALF), 1e-5], messages=[SHAPE]))
    E.append(Entry("layer_norm_", lambda c: [halves(4, 64, seed=47), halves(64, seed=48), Opt(halves(64, seed=49)),
                                             1e-5], messages=[SHAPE], accept=INPLACE_ROWS))
    E.append(Entry("head_norm", lambda c: [halves(4, HEADS, HEAD_DIM, seed=50), halves(HEADS, HEAD_DIM, seed=51),
                                           Opt(halves(HEADS, HEAD_DIM, seed=52)),
                                           torch.zeros(4, HEADS, HEAD_DIM, dtype=HALF), 1e-5], messages=[SHAPE]))
    E.append(Entry("head_norm_", lambda c: [halves(4, HEADS, HEAD_DIM, seed=50), halves(HEADS, HEAD_DIM, seed=51),
                                            Opt(halves(HEADS, HEAD_DIM, seed=52)), 1e-5], messages=[SHAPE],
                   accept=INPLACE_ROWS))
    E.append(Entry("rope_", lambda c: rope_args(c), messages=[r"^(sin|cos) table does not match head_dim"],
                   # x is read as batch blocks of (numel / head_dim / batch) rows of head_dim values.
                   accept=["sin:rank", "cos:rank", "sin:size0", "cos:size0", "offsets:rank", "x:rank", "x:size",
                           "x:size0"],
                   extra=[("offsets beyond the tables",
                           lambda a: set_pos(a, 6, torch.tensor([0, 100], dtype=torch.int32)))]))
    E.append(Entry("rope_", lambda c: rope_args(c, offsets=False), "no offsets",
                   messages=[r"^(sin|cos) table does not match head_dim"],
                   accept=["sin:rank", "cos:rank", "sin:size0", "cos:size0", "x:rank", "x:size", "x:size0"],
                   extra=[("past_len beyond the tables", lambda a: shift(a, 3, 20))]))
    return E


# ---- mutations --------------------------------------------------------------------------------
OTHER_DTYPE = {torch.half: torch.float32, torch.float32: torch.half, torch.int32: torch.int16,
               torch.int16: torch.int32, torch.int64: torch.int32, torch.uint8: torch.int8, torch.bool: torch.uint8,
               torch.int8: torch.uint8}


def noncontig(t):
    base = torch.zeros(*t.shape, 2, dtype=t.dtype)
    v = base[..., 0]
    v.copy_(t)
    return v


def resized(t, dim, delta):
    shape = list(t.shape)
    shape[dim] += delta
    out = torch.zeros(shape, dtype=t.dtype)
    idx = tuple(slice(0, min(a, b)) for a, b in zip(t.shape, shape))
    out[idx] = t[idx]
    return out


def empty_tail(t):
    """The same leading sizes with one more dimension of size 0: no data at all."""
    return torch.empty(*t.shape, 0, dtype=t.dtype)


def stride0(t):
    """The same shape over one element (every stride 0)."""
    return t.reshape(-1)[:1].clone().reshape(()).expand(t.shape)


def misaligned(t):
    """The same values in a contiguous tensor whose data starts one byte past an element boundary."""
    buf = bytearray(t.numel() * t.element_size() + 1)
    out = torch.frombuffer(buf, dtype=t.dtype, offset=1, count=t.numel()).view(t.shape)
    out.copy_(t)
    out._keep = buf  # noqa: SLF001 (the buffer lives as long as the tensor)
    return out


BIG = 2**31  # one element more than a 32-bit int counts
HUGE_BYTES = 8 << 30  # the largest lazily mapped tensor a case may make


def huge(t):
    """A lazily mapped tensor of the same rank with more elements than an int counts (its first
    size grown), never touched unless a check is missing."""
    rest = int(np.prod(t.shape[1:])) if t.dim() > 1 else 1
    return torch.empty((BIG // rest + 1, *t.shape[1:]), dtype=t.dtype)


def tensor_mutations(t, optional):
    """(name, function(t) -> mutated tensor) for one tensor argument."""
    m = [("dtype", lambda t: t.to(OTHER_DTYPE[t.dtype]))]
    if t.element_size() > 1:
        # A narrower element type: a raw pointer of the expected type would reach past its end.
        m.append(("dtype8", lambda t: t.to(torch.uint8 if t.dtype != torch.bool else torch.int8)))
    m.append(("rank", lambda t: t.reshape(-1) if t.dim() >= 2 else t.reshape(1, *t.shape)))
    if t.dim() >= 1:
        m.append(("size", lambda t: resized(t, -1, -1 if t.shape[-1] > 1 else 1)))
    if t.dim() >= 2:
        m.append(("size0", lambda t: resized(t, 0, -1 if t.shape[0] > 1 else 1)))
    if t.numel() > 1 and t.dim() >= 1:
        m.append(("noncontig", noncontig))
    if not optional:
        m.append(("meta", lambda t: t.to(META)))
    m.append(("empty_tail", empty_tail))
    if t.numel() > 1:
        m.append(("stride0", stride0))
    if t.element_size() > 1 and t.numel() > 0:
        m.append(("misaligned", misaligned))
    rest = int(np.prod(t.shape[1:])) if t.dim() > 1 else 1
    if t.dim() >= 1 and rest > 0 and (BIG // rest + 1) * rest * t.element_size() <= HUGE_BYTES:
        m.append(("huge", huge))
    return m


def walk(args):
    """(path, value) for every mutable argument: tensors (also in lists and dicts) and handles."""
    for i, a in enumerate(args):
        if isinstance(a, torch.Tensor) and a.is_meta:
            continue  # an absent optional tensor
        if isinstance(a, (torch.Tensor, Opt, H)):
            yield (i,), a
        elif isinstance(a, list):
            for j, x in enumerate(a):
                if isinstance(x, (torch.Tensor, Opt, H)):
                    yield (i, j), x
        elif isinstance(a, dict):
            for k, x in a.items():
                if isinstance(x, torch.Tensor):
                    yield (i, k), x


def arg_name(params, path):
    name = params[path[0]]
    return name if len(path) == 1 else f"{name}[{path[1]}]"


def replace(args, path, value):
    args = list(args)
    if len(path) == 1:
        args[path[0]] = value
    else:
        inner = args[path[0]]
        inner = dict(inner) if isinstance(inner, dict) else list(inner)
        inner[path[1]] = value
        args[path[0]] = inner
    return args


def plain(a):
    """A marker-free argument value."""
    if isinstance(a, Opt):
        return a.t
    if isinstance(a, H):
        return a.value
    if isinstance(a, list):
        return [plain(x) for x in a]
    if isinstance(a, dict):
        return {k: plain(x) for k, x in a.items()}
    return a


def cases(ents=None):
    """Every case: (case id, entry, argument name or None, mutation name, mutate(ctx, args) -> args)."""
    params = export_params()
    out = []
    for e in ents or entries():
        names = params[e.export]
        out.append((f"{e.name}: valid call", e, None, "valid", None))
        # The structure of the valid call decides the mutations; it is rebuilt for every case.
        shape_ctx = _ShapeCtx()
        try:
            proto = e.build(shape_ctx)
        except Exception:  # factories that need live objects are enumerated through a real context
            proto = None
        if proto is None:
            continue
        for path, a in walk(proto):
            name = arg_name(names, path)
            if isinstance(a, H):
                kinds = ["freed", "foreign", "unmapped", "pyobject"] + ([] if a.zero_ok else ["zero"])
                for k in kinds:
                    out.append((f"{e.name}: {name}: {k}", e, name, k, _handle_mutator(path, k, a.cls)))
            else:
                t = a.t if isinstance(a, Opt) else a
                for k, f in tensor_mutations(t, isinstance(a, Opt)):
                    if f"{name}:{k}" in e.skip:
                        continue
                    out.append((f"{e.name}: {name}: {k}", e, name, k, _tensor_mutator(path, f)))
        for label, f in e.extra:
            out.append((f"{e.name}: {label}", e, None, "value", lambda c, args, f=f: f(args)))
        for label, f in e.extra_ctx:
            out.append((f"{e.name}: {label}", e, None, "value", f))
    return out


def _tensor_mutator(path, f):
    def mutate(c, args):
        a = args[path[0]] if len(path) == 1 else args[path[0]][path[1]]
        t = a.t if isinstance(a, Opt) else a
        return replace(args, path, f(t))
    return mutate


def _handle_mutator(path, kind, cls):
    def mutate(c, args):
        if kind == "zero":
            v = 0
        elif kind == "freed":
            v = c.freed(cls)
        elif kind == "foreign":
            v = c.foreign(cls)
        elif kind == "unmapped":
            v = 0x7F00DEAD0000
        else:
            v = id(c)  # a real address that is not a native object
        return replace(args, path, v)
    return mutate


class _ShapeCtx:
    """A stand-in context for enumerating cases: gives objects with the right structure without
    calling the module (handles are placeholders; factories needing the module return None)."""

    class _M:
        handle = 1

    def __init__(self):
        self.ext = _NoExt()

    def once(self, key, make):
        return make()

    def gptq(self, *a, **k):
        return self._M()

    def stfile_path(self):
        return "/nonexistent"

    def stfile(self):
        return 1

    def attn(self, key="attn"):
        return 1

    def mlp(self, key="mlp"):
        return 1

    def moe(self):
        return 1

    def moe_args(self, seed=60, max_rows=6):
        return Ctx.moe_args(self, seed, max_rows)

    def moe_mats(self):
        m = [self._M()] * MOE_EXPERTS
        return m, m, m


class _NoExt:
    def __getattr__(self, name):
        return lambda *a, **k: 1


# ---- the child: run cases, record results -----------------------------------------------------
def tensor_args(args):
    return [x for _, x in walk(args) if isinstance(x, torch.Tensor) and not x.is_meta]


SNAPSHOT_LIMIT = 1 << 24  # larger (lazily mapped) tensors are not copied: that would map them in


def snapshot(args):
    return [x.detach().clone() if x.numel() <= SNAPSHOT_LIMIT else None for x in tensor_args(args)]


def same_bytes(a, b):
    if a is None or b is None or a.numel() == 0:
        return True
    return torch.equal(a.contiguous().reshape(-1).view(torch.uint8), b.contiguous().reshape(-1).view(torch.uint8))


def outputs_close(a, b):
    for x, y in zip(a, b):
        if x.dtype.is_floating_point:
            if not torch.allclose(x.float(), y.float(), rtol=1e-3, atol=1e-3, equal_nan=True):
                return False
        elif not torch.equal(x, y):
            return False
    return True


def run_child(results_path, start):
    import korvane_ext as ext

    all_cases = cases()
    ctx = Ctx(ext)
    baselines = {}  # entry name -> (tensors after the valid call, result) or an error text
    out = open(results_path, "a", buffering=1)

    def valid_call(e):
        args = e.build(ctx)
        res = getattr(ext, e.export)(*plain(args))
        snap = snapshot(args)
        if e.cleanup is not None:
            e.cleanup(ext, res)
            res = None
        return snap, res

    for i in range(start, len(all_cases)):
        cid, e, name, kind, mutate = all_cases[i]
        out.write(json.dumps({"begin": i, "id": cid}) + "\n")
        rec = {"end": i, "id": cid, "problems": []}
        p = rec["problems"]
        try:
            if e.name not in baselines:
                try:
                    baselines[e.name] = valid_call(e)
                except Exception as ex:  # noqa: BLE001
                    baselines[e.name] = f"{type(ex).__name__}: {ex}".split("\n")[0]
            base = baselines[e.name]
            if isinstance(base, str):
                rec["status"] = "not built" if "is not built yet" in base else "valid call failed"
                rec["msg"] = base
                out.write(json.dumps(rec) + "\n")
                continue
            if kind == "valid":
                rec["status"] = "ok"
                out.write(json.dumps(rec) + "\n")
                continue
            args = mutate(ctx, e.build(ctx))
            before = snapshot(args)
            try:
                res = getattr(ext, e.export)(*plain(args))
                accepted = f"{name}:{kind}" in e.accept or f"*:{kind}" in e.accept
                rec["status"] = "accepted" if accepted else "not refused"
                if not accepted:
                    p.append("the call succeeded")
                if e.cleanup is not None:
                    e.cleanup(ext, res)
            except Exception as ex:  # noqa: BLE001
                msg = str(ex)
                first = msg.split("\n")[0]
                rec["status"], rec["msg"] = "raised", first
                if not isinstance(ex, RuntimeError):
                    p.append(f"raised {type(ex).__name__}, not RuntimeError")
                if first.startswith("device fault"):
                    p.append("a kernel ran and faulted: the arguments were not checked before the launch")
                if not first.strip():
                    p.append("empty message")
                elif kind in ("dtype", "dtype8") and f"{name}:{kind}" not in e.dtype_other:
                    if not first.startswith(f"{name} is incorrect datatype, must be "):
                        p.append("not the element-type message of the argument")
                elif kind in ("freed", "foreign", "unmapped", "pyobject", "zero"):
                    if "handle" not in first:
                        p.append("the message does not say that the handle is invalid")
                elif kind != "value" and name is not None:
                    if not (re.search(rf"\b{re.escape(name.split('[')[0])}\b", first)
                            or any(r.search(first) for r in e.messages)):
                        p.append("the message names neither the argument nor a known check")
                after = snapshot(args)
                for x, y in zip(before, after):
                    if not same_bytes(x, y):
                        p.append("an input tensor changed on a failed call")
                        break
                if e.objects:
                    snap, r = valid_call(e)
                    if not outputs_close(snap, base[0]) or r != base[1]:
                        p.append("the valid call gives another result after the failed case")
        except Exception:  # noqa: BLE001
            rec["status"] = "harness error"
            p.append(traceback.format_exc().splitlines()[-1])
        out.write(json.dumps(rec) + "\n")
    out.write(json.dumps({"done": True}) + "\n")


if __name__ == "__main__":
    sys.path.insert(0, os.environ.get("KORVANE_EXT_DIR", ROOT))
    run_child(sys.argv[1], int(sys.argv[2]))
