"""Object lifetime: every object type made from tensors that Python then drops (each tensor's
memory handed to new tensors filled with 0xFF bytes, which are NaN halves and -1 words) still runs
its forwards to the reference result, because the object holds each tensor it points to; freeing
the object releases them; the contract's order of frees (blocks first) works; a block whose
matrix was freed and replaced by another matrix at the same address is refused."""
import gc
import os
import subprocess
import sys
import types
import weakref

import pytest
import torch

import ref_blocks as R
from ref_blocks import meta
from ref_qformat import make_gptq_matrix, make_quilt_matrix
from test_attn import Attn
from test_attn import HEAD_DIM as A_HEAD_DIM
from test_attn import HEADS as A_HEADS
from test_attn import HIDDEN as A_HIDDEN
from test_attn import tables as attn_tables
from test_mlp import COLS, Mlp
from test_moe import HIDDEN as MOE_HIDDEN
from test_moe import Moe

H = torch.half
REFERENCES = ("w", "b", "weight")  # float copies the tests compute with; never given to the module


def drop_tensors(obj):
    """Replaces every tensor that `obj` and the objects it holds (matrices, tensor tables) keep, but
    the references, by a copy, so that the tests still compute their references while nothing in
    Python refers to the tensors given to the module. Returns a weak reference to each replaced
    tensor and their byte sizes."""
    dropped = []

    def walk(o, seen):
        if id(o) in seen or isinstance(o, (types.ModuleType, types.FunctionType, torch.Generator)):
            return
        seen.add(id(o))
        items = o.items() if isinstance(o, dict) else vars(o).items() if hasattr(o, "__dict__") else ()
        for name, v in list(items):
            if isinstance(v, torch.Tensor):
                if v.device.type != "meta" and name not in REFERENCES:
                    dropped.append(v)
                    if isinstance(o, dict):
                        o[name] = v.clone()
                    else:
                        setattr(o, name, v.clone())
            elif isinstance(v, (list, tuple)):
                for e in v:
                    walk(e, seen)
            else:
                walk(v, seen)

    walk(obj, set())
    refs = [weakref.ref(t) for t in dropped]
    sizes = [t.numel() * t.element_size() for t in dropped]
    dropped.clear()
    gc.collect()
    return refs, sizes


def reuse_freed_memory(sizes):
    """New tensors of the dropped tensors' sizes, so that memory freed under an object is overwritten."""
    return [torch.full((max(n, 1),), 255, dtype=torch.uint8) for n in sizes for _ in range(2)]


def check_held_then_released(refs, free):
    assert refs and all(r() is not None for r in refs), "a dropped tensor was freed while its object lives"
    free()
    gc.collect()
    assert all(r() is None for r in refs), "freeing the object did not release its tensors"


# QMatrix: both formats, an act-order matrix (construction writes its q_perm / q_invperm), a bias and a
# scratch buffer that the reconstruct path (64 rows) writes through.
MATRICES = [
    ("quilt", lambda: make_quilt_matrix([8, 6, 4, 4, 3, 2], 64, seed=3), 2, False),
    ("gptq act-order", lambda: make_gptq_matrix(128, 64, 4, act_order=True, seed=4), 3, False),
    ("gptq bias, reconstruct path", lambda: make_gptq_matrix(128, 64, 2, seed=5), 64, True),
]


@pytest.mark.parametrize("name,build,rows,scratch", MATRICES, ids=[m[0] for m in MATRICES])
def test_matrix_holds_its_tensors(ext, name, build, rows, scratch):
    qm = build()
    if scratch:
        qm.tensors["bias"] = (torch.randn(qm.width) * 0.1).half()
    bias = qm.tensors["bias"].float() if "bias" in qm.tensors else 0
    weight = qm.weight.float()
    # Temporaries only: nothing but the object refers to these tensors after the call.
    given = {k: v.clone() for k, v in qm.tensors.items()}
    temp_dq = torch.zeros(qm.height * qm.width, dtype=H) if scratch else None
    handle = qm.make(ext, temp_dq=temp_dq, max_dq_rows=qm.height if scratch else 0, **given)
    # gptq_g_idx is read during construction only.
    held = [t for k, t in given.items() if k != "gptq_g_idx"] + ([temp_dq] if scratch else [])
    refs, sizes = [weakref.ref(t) for t in held], [t.numel() * t.element_size() for t in held]
    del given, temp_dq, held
    gc.collect()
    junk = reuse_freed_memory(sizes)
    try:
        out = torch.empty(qm.height, qm.width, dtype=H)
        ext.reconstruct(handle, out)
        assert torch.equal(out.float(), weight)
        a = torch.randn(rows, qm.height).half()
        c = torch.empty(rows, qm.width, dtype=H)
        ext.gemm_half_q_half(a, handle, c, False)
        torch.testing.assert_close(c.float(), a.float() @ weight + bias, atol=2e-2, rtol=2e-2)
    finally:
        check_held_then_released(refs, lambda: ext.free_q_matrix(handle))
    del junk


def attn_run(ext, a):
    """Both forwards of an attention block on fresh inputs; checked against the reference."""
    sin, cos = attn_tables(True)
    x = torch.randn(3, A_HIDDEN).half()
    q = torch.zeros(3, A_HEADS * A_HEAD_DIM, dtype=H)
    kv = torch.zeros(3, a.k.width, dtype=H)
    k, v = kv.clone(), kv.clone()
    wq, wk, wv = a.ref1(x, 1, 3, 2, None, sin, cos)
    ext.q_attn_forward_1(a.handle, x, 1, 3, 2, meta(), q, k, v, sin, cos, [], meta())
    for got, want in ((q, wq), (k, wk), (v, wv)):
        torch.testing.assert_close(got.float(), want, atol=3e-2, rtol=2e-2)
    out = torch.randn(3, A_HEADS * A_HEAD_DIM).half()
    want = a.ref2(x, out)
    ext.q_attn_forward_2(a.handle, x, out, 1, 3, [], meta())
    torch.testing.assert_close(x.float(), want, atol=3e-2, rtol=2e-2)


def mlp_run(ext, m, adapters):
    x = torch.randn(3, COLS).half()
    want = m.ref(x, lora_up=R.lora(m.input(x), adapters, [1]))
    ext.q_mlp_forward_(m.handle, x, [1], torch.zeros(3 * 8, dtype=H))
    torch.testing.assert_close(x.float(), want, atol=4e-2, rtol=2e-2)


def moe_run(ext, m):
    x = torch.randn(5, MOE_HIDDEN).half()
    want, _ = m.ref(x)
    ext.q_moe_mlp_forward_(m.handle, x)
    torch.testing.assert_close(x.float(), want, atol=3e-2, rtol=2e-2)


def make_attn(ext):
    return Attn(ext, norm="layer", q_norm=True, k_norm=True, bias=True, max_dq_rows=4096, fmt="quilt"), []


def make_mlp(ext):
    m = Mlp(ext, norm="layer", bias=True, max_dq_rows=4096)
    # An adapter on up_proj installed from temporaries too; the reference keeps float copies.
    a, b = torch.randn(COLS, 8).half() * 0.1, torch.randn(8, m.up.width).half() * 0.1
    adapters = {1: (a.float(), b.float())}
    ext.q_mlp_set_loras(m.handle, {}, {}, {1: a.clone()}, {1: b.clone()}, {}, {})
    return m, [adapters]


def make_moe(ext):
    return Moe(ext, experts=8, topk=2, norm="layer", fmt="quilt"), []


BLOCKS = [
    ("QAttn", make_attn, attn_run),
    ("QMLP", make_mlp, mlp_run),
    ("QMoEMLP", make_moe, moe_run),
]


@pytest.mark.parametrize("name,make,run", BLOCKS, ids=[b[0] for b in BLOCKS])
def test_block_holds_its_tensors_and_its_matrices_theirs(ext, name, make, run):
    block, extra = make(ext)
    run(ext, block, *extra)  # with every tensor still referenced from Python
    refs, sizes = drop_tensors(block)
    junk = reuse_freed_memory(sizes)
    for _ in range(2):
        run(ext, block, *extra)
    # The contract's order: the block first, then its matrices.
    check_held_then_released(refs, block.free)
    del junk


def test_adapters_are_released_when_replaced(ext):
    m = Mlp(ext)
    try:
        a, b = torch.zeros(COLS, 4, dtype=H), torch.zeros(4, m.up.width, dtype=H)
        refs = [weakref.ref(a), weakref.ref(b)]
        ext.q_mlp_set_loras(m.handle, {}, {}, {3: a}, {3: b}, {}, {})
        del a, b
        gc.collect()
        check_held_then_released(refs, lambda: ext.q_mlp_set_loras(m.handle, {}, {}, {}, {}, {}, {}))
    finally:
        m.free()


def test_freed_matrix_refused_then_block_freed(ext):
    # Breaking the order (a matrix freed under its block) is refused on every use, and the block can
    # still be freed afterwards.
    m = Mlp(ext)
    m.up.free()
    with pytest.raises(RuntimeError, match="a matrix of this block has been freed"):
        ext.q_mlp_forward_(m.handle, torch.zeros(2, COLS, dtype=H), [], meta())
    with pytest.raises(RuntimeError, match="a matrix of this block has been freed"):
        ext.q_mlp_set_loras(m.handle, {}, {}, {}, {}, {}, {})
    m.free()


REPLACED_MATRIX = """
import os, sys
sys.path[:0] = [os.environ.get("KORVANE_EXT_DIR", {root!r}), {tests!r}]
import torch
import korvane_ext as ext
from ref_blocks import GptqMatrix, meta
from test_mlp import COLS, Mlp

m = Mlp(ext, inter=96)
old = m.up.handle
m.up.free()
made = []
for i in range(200):
    made.append(GptqMatrix(ext, 16, 8, seed=i))
    if made[-1].handle == old:
        break
else:
    sys.exit("the freed address was not reused")
x = torch.randn(2, COLS).half()
before = x.clone()
try:
    ext.q_mlp_forward_(m.handle, x, [], meta())
    print("ran")
except RuntimeError as e:
    print(str(e).splitlines()[0], torch.equal(x, before))
m.free()
for n in made:
    n.free()
"""


def test_matrix_replaced_at_the_same_address_is_refused():
    # A block made with a 128 x 96 up_proj; that matrix is freed and new 16 x 8 matrices are made
    # until one lands at the freed address (the allocator hands back a freed block of the same
    # size). The block must refuse it, not run with its sizes. In a child process, so that the
    # sanitizer build can be told to reuse freed memory at once (no quarantine).
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"
    src = REPLACED_MATRIX.format(root=os.path.dirname(here), tests=here)
    r = subprocess.run([sys.executable, "-c", src], env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "QMLP: a matrix of this block has been freed (free a block before the matrices it uses) True", r.stdout
