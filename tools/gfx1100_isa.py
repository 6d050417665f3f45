#!/usr/bin/env python3
"""Instruction mix of the hot loops of the fused quantized GEMM kernels, read from gfx1100 code.

The gfx1100 check (tools/gfx1100_check.py) compiles the GPU sources device-only; this module
disassembles those code objects (llvm-objdump-15), rebuilds each kernel's control-flow graph from
its branches, finds its loops (back edges to a dominating block) and counts, for one lane, the
instructions per weight of every unit that reads packed weights or multiplies staged ones: VALU
(packed-half / dot and other), SALU, branches, scalar loads, global loads by width, LDS operations
and waits. From these it gives the VALU bound, the memory-bandwidth bound and which one binds, and
the cost of the compare-and-swap reduction of the z slices.

Run alone it compiles a generated source that instantiates the survey variants (or, with
--units, the variant units) of any source tree, and prints the table; a few seconds:

    tools/gfx1100_isa.py [--tree PATH] [--filter REGEX] [--units] [--build DIR]

Units
- A loop whose own blocks read packed words (a global load of 12 bytes or more: a lane's four
  columns hold 16 bytes per packed row; narrower loads are group data) or multiply weights staged
  in LDS. Its pass is one iteration over its steady blocks: inner loops, and the blocks that lead
  only into or out of them, are left out (a general path for partial runs, say).
- The kernel's straight-line path, when packed words are also read outside every loop (a run
  decoded without a loop): its blocks outside loops, every loop but the reduction into c replaced
  by an edge past it, counted once per work-item along the heaviest path (below). When that path
  has no multiply-adds, its loads only start a loop's work (a prefetch) and it is no unit.

How a pass is counted
- The heaviest path from the header back to it (or, straight-line, from the entry to the end) is
  the one with the most multiply-adds, then packed bytes, then instructions.
- In a loop, a block runs on every iteration when every path around the loop passes through it.
  A conditional region (the conditional blocks that one conditional block dominates) runs
  * on every iteration, as far as the heaviest path goes through it, when it multiplies (the
    regions it leaves out are alternatives, such as a general path),
  * once per L bytes of packed words when it loads them (a refill: 8 L / bits weights of a lane),
  * once per group when it loads only narrower data (scales, zero points, group map; a group is
    32 rows (quilt) or 128 rows (GPTQ) of the lane's 4 columns),
  * on every iteration when it neither loads nor multiplies (an upper bound, noted in the row).
- Weights per pass (one lane) come from the packed-weight loads of the pass (8 x bytes / bits),
  else from the multiply-adds with activations (one per weight and activation row: v_dot2 2;
  v_dot4 4; v_dot8 8; v_fma_mix, v_fma, v_fmac 1, but only in a unit without dot products, where
  they would apply a group's scale to the dot products' sums; v_pk_fma_f16 2, but only in a unit
  without any of the others, where it would dequantize; divided by m_count), else from the
  halves a decode loop stores to LDS. A multiply-add one of whose two factors is a constant (a
  literal, an inline constant or a scalar register) multiplies by a fixed bias or scale, not a
  weight by an activation: it is counted as VALU but not as a multiply-add. The loads' figure is taken unless the multiply-adds fall
  short of it (the words are read more than once) or exceed m_count times it (some words are
  loaded in conditional refills); the row says so. Activation rows served = multiply-adds /
  weights.
- Bands: a unit whose packed bytes and multiply-adds imply one of the mask's widths (within 10 %)
  belongs to that band (the bytes of a pass with those of its refill regions: a loop that loads the
  next run's words in a region of their own has only part of them on its heaviest path); one that
  implies more than 8 bits reads its words more than once (a general path: it takes a band only when that band has no other unit, as above); the units left take the remaining bands in address order when
  there are as many of them, or the only band (GPTQ and one-band masks). The implied width is
  taken at m_count activation rows; for GPTQ also at fewer (a loop for the rows that are live).
  Per band and count of rows served the unit with the most weights per pass is the main one (held
  to the goals); a unit that only decodes into LDS has the
  first multiply loop after it (the one that reads the stage) added to it.
- A VOPD pair (v_dual_x :: v_dual_y) is one VALU instruction (one issue); it is packed/dot when
  either half is. s_delay_alu, s_clause and s_nop are not counted; s_waitcnt* are counted apart.
"""

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

CUS, SIMDS, LANES, CLOCK_HZ = 96, 2, 32, 2.5e9
VALU_RATE = CUS * SIMDS * LANES * CLOCK_HZ  # lane-instructions per second over the whole device
BANDWIDTH = 960e9  # bytes per second
COLUMNS_PER_LANE = 4
QUILT_GROUP_ROWS = 32
GPTQ_GROUP_ROWS = 128
QUILT_BANDS = (8, 6, 5, 4, 3, 2)
GPTQ_SLICE = 128
# A global load of at least this many bytes reads packed weights (the four columns of a lane hold
# 16 bytes of packed words per packed row); narrower loads read group data (a GPTQ lane's four
# half scales are 8 bytes, a quilt lane's four scale codes share one 32-bit word).
PACKED_LOAD_BYTES = 12
# Estimated cost of the compare-and-swap reduction (no GPU here: assumptions, see the README).
L2_REQUEST_RATE = 16 * 2.5e9  # L2 requests per second: 16 channels, one request per clock each
UPDATE_REQUESTS = 2  # an update reads the word, then compare-and-swaps it (no retry counted)
ATOMIC_ROUND_TRIP_S = 300e-9  # one contended update of a word: read, add, CAS and its reply
MATRIX_K = MATRIX_N = 4096
# Goals (per weight, one lane, m_count 1; per weight and activation row for m_count 2 to 4).
GOAL_VALU = 2.0
GOAL_VALU_4BIT = 1.75
GOAL_SALU = 1.0
GOAL_BOUND_RATIO = 2.0
GOAL_VALU_PER_ROW = 1.0

MAC_WEIGHT = [  # (pattern on the VALU mnemonic, weights x activation rows per instruction, counter)
    (re.compile(r"v_(dual_)?dot8\w*"), 8, "mac"),
    (re.compile(r"v_(dual_)?dot4\w*"), 4, "mac"),
    (re.compile(r"v_(dual_)?dot2\w*"), 2, "mac"),
    (re.compile(r"v_pk_fma_f16"), 2, "mac_pk"),  # counted apart (see unit_macs)
    (re.compile(r"v_(dual_)?(fma_mix_f32|fma_mixlo_f16|fma_mixhi_f16|fma_f32|fmac_f32|fmaak_f32|fmamk_f32|"
                r"fma_f16|fmac_f16|fmaak_f16|fmamk_f16|mac_f32|mad_f32|mac_f16)(_e32|_e64)?"), 1, "mac_f"),
]
NOT_COUNTED = {"s_delay_alu", "s_clause", "s_nop", "s_code_end", "s_set_inst_prefetch_distance"}
LOAD_BYTES = {"u8": 1, "i8": 1, "u16": 2, "i16": 2, "b16": 2, "d16_u8": 1, "d16_i8": 1, "d16_b16": 2,
              "d16_hi_u8": 1, "d16_hi_i8": 1, "d16_hi_b16": 2, "b32": 4, "b64": 8, "b96": 12, "b128": 16}
SYMBOL = re.compile(r"^[0-9a-f]+ <(?P<name>[^>]+)>:$")


# ---- disassembly ---------------------------------------------------------------------------------
class Inst:
    __slots__ = ("addr", "op", "args")

    def __init__(self, addr, op, args):
        self.addr, self.op, self.args = addr, op, args


BUNDLE_MAGIC = b"__CLANG_OFFLOAD_BUNDLE__"
GFX1100_TRIPLE = "hipv4-amdgcn-amd-amdhsa--gfx1100"


def code_object(obj, out):
    """Path of the gfx1100 code object in a device-only object: the object itself, or its entry
    of an offload bundle (magic, entry count, then offset, size, triple length and triple of each
    entry, little-endian 64-bit) written to `out`."""
    with open(obj, "rb") as f:
        data = f.read()
    if not data.startswith(BUNDLE_MAGIC):
        return obj
    at = len(BUNDLE_MAGIC)

    def u64():
        nonlocal at
        at += 8
        return int.from_bytes(data[at - 8:at], "little")

    for _ in range(u64()):
        offset, size, tlen = u64(), u64(), u64()
        triple = data[at:at + tlen].decode()
        at += tlen
        if triple == GFX1100_TRIPLE:
            with open(out, "wb") as f:
                f.write(data[offset:offset + size])
            return out
    raise ValueError(f"{obj}: no {GFX1100_TRIPLE} code object in the bundle")


def disassemble(code, objdump):
    """llvm-objdump's disassembly of a code object (through a file: a pipe is read slowly)."""
    with tempfile.TemporaryFile("w+") as out:
        subprocess.run([objdump, "-d", "--mcpu=gfx1100", code], check=True, stdout=out)
        out.seek(0)
        return out.read()


def parse_disassembly(text, want=lambda name: True):
    """{symbol: [Inst]} for the function symbols of llvm-objdump's output that `want` accepts."""
    funcs, cur = {}, None
    for line in text.splitlines():
        if not line.startswith("\t"):
            m = SYMBOL.match(line)
            if m:
                name = m.group("name")
                cur = funcs.setdefault(name, []) if not name.startswith(".") and want(name) else None
            continue
        if cur is None:
            continue
        # "\tmnemonic operands   // ADDRESS: WORDS [<target>]"
        code, sep, comment = line.rpartition("//") if "<" not in line else line.partition("//")
        if not sep:
            continue
        op, _, args = code.strip().partition(" ")
        addr, colon, words = comment.partition(":")
        if not colon or op == "s_code_end" or not op:
            continue
        cur.append(Inst(int(addr, 16), op, args.strip()))
    return funcs


# ---- control flow --------------------------------------------------------------------------------
def is_branch(op):
    return op == "s_branch" or op.startswith("s_cbranch_")


def ends_flow(op):
    return op.startswith("s_endpgm") or op in ("s_setpc_b64", "s_trap")


def branch_target(inst):
    imm = int(inst.args.split()[0], 0) & 0xFFFF
    if imm >= 0x8000:
        imm -= 0x10000
    return inst.addr + 4 + 4 * imm


class Block:
    def __init__(self, index, insts):
        self.index, self.insts = index, insts
        self.succs, self.preds = [], []
        self.mix = None  # its instruction counts, once asked for

    @property
    def start(self):
        return self.insts[0].addr


def build_cfg(insts):
    if not insts:
        return []
    addrs = {i.addr for i in insts}
    leaders = {insts[0].addr}
    for k, i in enumerate(insts):
        if is_branch(i.op) or ends_flow(i.op):
            if k + 1 < len(insts):
                leaders.add(insts[k + 1].addr)
            if is_branch(i.op):
                t = branch_target(i)
                if t in addrs:
                    leaders.add(t)
    blocks, cur = [], []
    for i in insts:
        if i.addr in leaders and cur:
            blocks.append(Block(len(blocks), cur))
            cur = []
        cur.append(i)
    blocks.append(Block(len(blocks), cur))
    at = {b.start: b for b in blocks}
    for b in blocks:
        last = b.insts[-1]
        nxt = blocks[b.index + 1] if b.index + 1 < len(blocks) else None
        succ = []
        if is_branch(last.op):
            t = at.get(branch_target(last))
            if t is not None:
                succ.append(t)
            if last.op != "s_branch" and nxt is not None:
                succ.append(nxt)
        elif not ends_flow(last.op) and nxt is not None:
            succ.append(nxt)
        for s in succ:
            if s not in b.succs:
                b.succs.append(s)
                s.preds.append(b)
    return blocks


def dominators(blocks):
    """{block index: set of dominating block indices} over the blocks reachable from the entry."""
    order, seen = [], set()

    def visit(b):  # iterative post-order
        stack = [(b, iter(b.succs))]
        seen.add(b.index)
        while stack:
            node, it = stack[-1]
            nxt = next((s for s in it if s.index not in seen), None)
            if nxt is None:
                order.append(node)
                stack.pop()
            else:
                seen.add(nxt.index)
                stack.append((nxt, iter(nxt.succs)))

    visit(blocks[0])
    rpo = list(reversed(order))
    everything = {b.index for b in rpo}
    dom = {b.index: set(everything) for b in rpo}
    dom[blocks[0].index] = {blocks[0].index}
    changed = True
    while changed:
        changed = False
        for b in rpo[1:]:
            preds = [dom[p.index] for p in b.preds if p.index in dom]
            new = set.intersection(*preds) | {b.index} if preds else {b.index}
            if new != dom[b.index]:
                dom[b.index], changed = new, True
    return dom


class Loop:
    def __init__(self, header, body, latches):
        self.header, self.body, self.latches = header, body, latches  # body: set of block indices
        self.children, self.parent = [], None


def find_loops(blocks, dom):
    by_header = {}
    for b in blocks:
        if b.index not in dom:
            continue
        for s in b.succs:
            if s.index in dom[b.index]:  # back edge b -> s
                body, latches = by_header.setdefault(s.index, (set([s.index]), set()))
                latches.add(b.index)
                work = [b]
                while work:
                    x = work.pop()
                    if x.index not in body:
                        body.add(x.index)
                        work.extend(p for p in x.preds if p.index in dom)
    loops = [Loop(h, body, latches) for h, (body, latches) in by_header.items()]
    for lp in loops:
        enclosing = [o for o in loops if o is not lp and lp.body < o.body]
        if enclosing:
            lp.parent = min(enclosing, key=lambda o: len(o.body))
            lp.parent.children.append(lp)
    return loops


def steady_blocks(blocks, loop):
    """The loop's blocks on some path from its header back to it that enters none of its inner
    loops: an inner loop (a general path for rows the steady path does not take, say) and the
    blocks that lead only into or out of one are not part of an iteration's steady cost."""
    inner = set().union(*(c.body for c in loop.children)) if loop.children else set()
    own = loop.body - inner
    fwd, work = {loop.header}, [loop.header]
    while work:
        for s in blocks[work.pop()].succs:
            if s.index in own and s.index not in fwd and s.index != loop.header:
                fwd.add(s.index)
                work.append(s.index)
    back = {x for x in own if any(s.index == loop.header for s in blocks[x].succs)}
    bwd, work = set(back), list(back)
    while work:
        for p in blocks[work.pop()].preds:
            if p.index in own and p.index not in bwd:
                bwd.add(p.index)
                work.append(p.index)
    return (fwd & bwd) | {loop.header}


def always_blocks(blocks, header, body, done):
    """Blocks of `body` on every path from `header` until done(block, successor) (the back edge
    of a loop) or, with a block without successors, the end of the kernel."""
    out = {header}
    for x in body:
        if x == header:
            continue
        seen, work, end = {header}, [header], False
        while work and not end:
            cur = blocks[work.pop()]
            if not cur.succs:
                end = True
                break
            for s in cur.succs:
                if done(cur, s):
                    end = True
                    break
                if s.index in body and s.index != x and s.index not in seen:
                    seen.add(s.index)
                    work.append(s.index)
        if not end:
            out.add(x)
    return out


def kernel_straight_graph(blocks, loops):
    """The kernel's blocks outside its loops, with every loop (but one that updates memory
    atomically, the reduction into c, which stays as it is) replaced by edges from the blocks that
    enter it to the blocks it leaves to: {block: [successors]} over the blocks on some path from the
    entry to the end."""
    cold = [lp for lp in loops if not any(i.op.startswith(("global_atomic", "buffer_atomic", "flat_atomic"))
                                          for x in lp.body for i in blocks[x].insts)]
    inside = set().union(*(lp.body for lp in cold)) if cold else set()
    outer = {}  # block in a loop -> the outermost cold loop holding it
    for lp in sorted(cold, key=lambda l: -len(l.body)):
        for x in lp.body:
            outer.setdefault(x, lp)

    def exits(lp, seen):
        out = []
        for x in lp.body:
            for s in blocks[x].succs:
                if s.index in lp.body:
                    continue
                if s.index in inside:
                    if id(outer[s.index]) not in seen:
                        seen.add(id(outer[s.index]))
                        out += exits(outer[s.index], seen)
                elif s.index not in out:
                    out.append(s.index)
        return out

    succ = {}
    for b in blocks:
        if b.index in inside:
            continue
        nxt = []
        for s in b.succs:
            for y in (exits(outer[s.index], {id(outer[s.index])}) if s.index in inside else [s.index]):
                if y not in nxt:
                    nxt.append(y)
        succ[b.index] = nxt
    fwd, work = {0}, [0]
    while work:
        for y in succ.get(work.pop(), []):
            if y not in fwd:
                fwd.add(y)
                work.append(y)
    pred = {}
    for x, ys in succ.items():
        for y in ys:
            pred.setdefault(y, []).append(x)
    ends = [x for x in fwd if not blocks[x].succs]
    bwd, work = set(ends), list(ends)
    while work:
        for p in pred.get(work.pop(), []):
            if p in fwd and p not in bwd:
                bwd.add(p)
                work.append(p)
    keep = fwd & bwd
    return {x: [y for y in succ[x] if y in keep] for x in keep}


# ---- instruction classes -------------------------------------------------------------------------
def mac_weight(op):
    """(multiply-adds per instruction, counter) of a VALU mnemonic; (0, None) for other operations."""
    for rx, w, key in MAC_WEIGHT:
        if rx.fullmatch(op):
            return w, key
    return 0, None


def load_bytes(op):
    m = re.fullmatch(r"(?:global|buffer|flat)_load_(\w+)", op)
    if not m:
        return 0
    return LOAD_BYTES.get(m.group(1).replace("format_", ""), 0)


def lds_store_bytes(op):
    m = re.fullmatch(r"ds_(?:store|write)_(\w+)", op)
    return LOAD_BYTES.get(m.group(1), 0) if m else 0


class Mix:
    """Instruction counts (frequency-weighted floats)."""
    KEYS = ("valu_pk", "valu", "salu", "branch", "smem", "gload", "gload_bytes", "gstore", "atomic", "lds",
            "waitcnt", "mac", "mac_f", "mac_pk")

    def __init__(self):
        self.c = dict.fromkeys(self.KEYS, 0.0)
        self.widths = {}  # global load width in bytes -> count

    def add(self, other, f=1.0):
        for k in self.KEYS:
            self.c[k] += f * other.c[k]
        for w, n in other.widths.items():
            self.widths[w] = self.widths.get(w, 0.0) + f * n

    def scaled(self, f):
        out = Mix()
        out.add(self, f)
        return out


def inst_class(op, args=""):
    """(counter key or None, multiply-adds, load bytes) of one instruction."""
    if op in NOT_COUNTED:
        return None, 0, 0
    if op.startswith("v_"):
        pair = [op] + re.findall(r"::\s*(v_dual_\w+)", args)
        packed = any(p.startswith(("v_pk_", "v_dot", "v_dual_dot", "v_wmma")) for p in pair)
        # Whether it may multiply weights by activations; mac_of counts them, unit_macs decides
        # which kind a unit's weights are counted from.
        return ("valu_pk" if packed else "valu"), any(mac_weight(p)[0] for p in pair), 0
    if op.startswith("s_waitcnt"):
        return "waitcnt", 0, 0
    if is_branch(op) or ends_flow(op):
        return "branch", 0, 0
    if op.startswith(("s_load_", "s_buffer_load_", "s_dcache")):
        return "smem", 0, 0
    if op.startswith("s_"):
        return "salu", 0, 0
    if op.startswith("ds_"):
        return "lds", 0, 0
    if op.startswith(("global_atomic", "buffer_atomic", "flat_atomic")):
        return "atomic", 0, 0
    if load_bytes(op):
        return "gload", 0, load_bytes(op)
    if op.startswith(("global_store", "buffer_store", "flat_store")):
        return "gstore", 0, 0
    return None, 0, 0


_CLASS = {}
_VGPR = re.compile(r"[-|]*v(\d+|\[)")


def constant_factor(args):
    """Whether one of the two factors of a multiply-add (its first two sources; `args` without the
    destination's VOPD partner) is a constant: a literal, an inline constant or a scalar register."""
    ops = [o.strip() for o in re.split(r",\s*", args.split(" op_sel")[0].split(" clamp")[0])]
    return any(not _VGPR.match(f) for f in ops[1:3])


def mac_of(op, args):
    """[(multiply-adds, counter)] with activations of one VALU instruction (a VOPD pair: both
    halves): a multiply-add by a constant factor (a fixed bias or scale, not a weight times an
    activation) counts none."""
    parts = [(op, args.split("::")[0])]
    for m in re.finditer(r"::\s*(v_dual_\w+)\s+([^:]*)", args):
        parts.append((m.group(1), m.group(2)))
    return [mac_weight(o) for o, a in parts if mac_weight(o)[0] and not constant_factor(a)]


def count_inst(i, mix):
    if i.op.startswith("v_dual_"):
        key, mac, nbytes = inst_class(i.op, i.args)
    else:
        got = _CLASS.get(i.op)
        if got is None:
            got = _CLASS[i.op] = inst_class(i.op)
        key, mac, nbytes = got
    if key is None:
        return
    c = mix.c
    c[key] += 1
    if mac:
        for n, counter in mac_of(i.op, i.args):
            c[counter] += n
    if nbytes:
        c["gload_bytes"] += nbytes
        mix.widths[nbytes] = mix.widths.get(nbytes, 0.0) + 1


def macs(mix):
    """Every multiply-add with activations a mix may hold (which of them a unit counts: unit_macs)."""
    return mix.c["mac"] + mix.c["mac_f"] + mix.c["mac_pk"]


def unit_macs(mix):
    """The multiply-adds with activations of a unit: its dot products when it has any (a float
    multiply-add beside them applies a group's scale to their sums), else its float multiply-adds,
    else its packed-half ones (elsewhere a packed-half fma dequantizes)."""
    return mix.c["mac"] or mix.c["mac_f"] or mix.c["mac_pk"]


def block_mix(block):
    if block.mix is None:
        block.mix = Mix()
        for i in block.insts:
            count_inst(i, block.mix)
    return block.mix


# ---- loops of a kernel ---------------------------------------------------------------------------
class LoopReport:
    """One unit of a kernel: a loop (per iteration) or the straight-line path (per work-item)."""

    def __init__(self, kind, blocks, dom, header, body, always, mixes):
        self.kind = kind  # "band" (reads packed weights) or "multiply" (LDS stage)
        self.blocks, self.dom, self.header, self.body, self.always, self.mixes = blocks, dom, header, body, always, mixes
        self.loop_addr = blocks[header].start
        self.straight = False
        self.bits = None
        self.implied_bits = None  # 8 x packed bytes / weights, when both are known
        self.weights = None  # per iteration, one lane
        self.weights_from = ""
        self.rows = None  # activation rows multiplied per weight (multiply-adds / weights)
        self.notes = []
        self.per_iter = Mix()


def classify(mixes):
    """"band" (reads packed words), "multiply" (multiplies staged weights from LDS) or None."""
    total = Mix()
    for m in mixes.values():
        total.add(m)
    if total.c["atomic"] or total.c["gstore"]:
        return None  # the reduction into c
    if any(w >= PACKED_LOAD_BYTES for w in total.widths):
        return "band"
    if macs(total) and not total.c["gload"] and total.c["lds"]:
        return "multiply"
    if total.c["gload"] and (macs(total) or total.c["lds"]):
        return "narrow"  # reads only narrow words: taken as a band loop where a kernel has no other
    return None


def analyse_function(insts):
    """The units of one kernel that read packed weights or multiply staged weights: its loops
    (steady blocks, in address order) and, when packed words are also read outside every loop, the
    kernel's straight-line path as one more unit run once per work-item ("straight")."""
    blocks = build_cfg(insts)
    if not blocks:
        return []
    dom = dominators(blocks)
    loops = find_loops(blocks, dom)
    out = []
    for lp in sorted(loops, key=lambda l: blocks[l.header].start):
        body = steady_blocks(blocks, lp)
        mixes = {x: block_mix(blocks[x]) for x in body}
        kind = classify(mixes)
        if kind is None:
            continue
        rep = LoopReport(kind, blocks, dom, lp.header, body, always_blocks(
            blocks, lp.header, body, lambda b, s, h=lp.header: s.index == h), mixes)
        if lp.children:
            rep.notes.append(f"{len(lp.children)} inner loop(s) off the steady path not counted")
        out.append(rep)
    graph = kernel_straight_graph(blocks, loops)
    body = set(graph)
    mixes = {x: block_mix(blocks[x]) for x in body}
    outside = {x for x in body if not any(x in lp.body for lp in loops)}
    if 0 in body and any(w >= PACKED_LOAD_BYTES for x in outside for w in mixes[x].widths):
        rep = LoopReport("band", blocks, dom, 0, body, {0}, mixes)
        rep.straight = True
        rep.graph = graph
        out.append(rep)
    return out


def conditional_regions(rep):
    """[(head, blocks)] of the conditional blocks of a loop: each head is a conditional block whose
    immediate dominator runs on every iteration; its region is every conditional block it dominates."""
    cond = [x for x in rep.body if x not in rep.always]
    heads = []
    for x in cond:
        doms = rep.dom[x] & rep.body
        if not any(d in cond and d != x for d in doms):
            heads.append(x)
    return [(h, {x for x in cond if h in rep.dom[x]}) for h in sorted(heads)]


def region_kind(mix):
    """What a conditional region does: "work" (multiply-adds: part of an iteration's work, its
    alternative being a path the loop does not take in steady state), "refill" (packed words),
    "group" (narrower data), "other"."""
    if macs(mix):
        return "work"
    if any(w >= PACKED_LOAD_BYTES for w in mix.widths):
        return "refill"
    return "group" if mix.c["gload"] else "other"


def heaviest_path(rep):
    """The blocks of the unit's pass with the most multiply-adds, then packed bytes, then
    instructions: from the header to a block that branches back to it (a loop) or to the end of the
    kernel (the straight-line unit), over the unit's blocks without their back edges."""
    blocks, body, header = rep.blocks, rep.body, rep.header

    def weight(x):
        c = rep.mixes[x].c
        return (macs(rep.mixes[x]), sum(w * n for w, n in rep.mixes[x].widths.items() if w >= PACKED_LOAD_BYTES),
                sum(c[k] for k in ("valu", "valu_pk", "salu", "branch", "smem", "gload", "lds", "waitcnt", "atomic")))

    def forward(x):
        if rep.straight:  # loops replaced by edges; the reduction's own back edges dropped
            return [y for y in rep.graph[x] if y not in rep.dom.get(x, ())]
        return [s.index for s in blocks[x].succs
                if s.index in body and s.index != header and s.index not in rep.dom.get(x, ())]

    order, seen, stack = [], {header}, [(header, iter(forward(header)))]
    while stack:  # post-order of the acyclic graph
        node, it = stack[-1]
        nxt = next((y for y in it if y not in seen), None)
        if nxt is None:
            order.append(node)
            stack.pop()
        else:
            seen.add(nxt)
            stack.append((nxt, iter(forward(nxt))))
    best = {}  # block -> (weight of the heaviest path from it to an end, next block)
    for x in order:  # successors first
        ends_here = (not blocks[x].succs) if rep.straight else any(s.index == header for s in blocks[x].succs)
        cand = [((0, 0, 0), None)] if ends_here else []
        for y in forward(x):
            if y in best:
                cand.append((best[y][0], y))
        if not cand:
            continue
        w, y = max(cand, key=lambda t: t[0])
        own = weight(x)
        best[x] = (tuple(a + b for a, b in zip(own, w)), y)
    path, x = set(), header
    while x is not None and x in best:
        path.add(x)
        x = best[x][1]
    return path


def prepare(rep, m_count):
    """Splits a unit into what runs on every pass and its other conditional regions; finds the
    packed bytes and multiply-adds of a pass and the bit width they imply (8 x bytes /
    (multiply-adds / m_count)). A pass is the heaviest path (heaviest_path) where the unit
    multiplies: of the regions that multiply, only the blocks on that path count (the others are
    alternatives, such as a general path); the regions that only load are amortized
    (finish_loop). The straight-line unit is that path alone, once per work-item."""
    path = heaviest_path(rep)
    rep.regions = []
    if not rep.straight:
        for head, region in conditional_regions(rep):
            mix = Mix()
            for x in region:
                mix.add(rep.mixes[x])
            rep.regions.append((region_kind(mix), region, mix))
    rep.work_blocks = set(path) if rep.straight else rep.always | {
        x for k, r, _ in rep.regions if k == "work" for x in r if x in path}
    rep.work = Mix()
    for x in rep.work_blocks:
        rep.work.add(rep.mixes[x])
    rep.packed = sum(w * n for w, n in rep.work.widths.items() if w >= PACKED_LOAD_BYTES)
    rep.mac = unit_macs(rep.work)
    if rep.packed and rep.mac:
        rep.implied_bits = 8 * rep.packed / (rep.mac / m_count)
    # The same with the packed words of the regions that only load as well.
    refilled = rep.packed + sum(w * n for k, _, mix in rep.regions if k == "refill"
                                for w, n in mix.widths.items() if w >= PACKED_LOAD_BYTES)
    rep.refill_bits = 8 * refilled / (rep.mac / m_count) if refilled > rep.packed and rep.mac else None


def band_of(implied, bands):
    """The band width within 10 % of an implied width, else None."""
    if implied is None:
        return None
    near = [b for b in bands if abs(implied - b) <= 0.1 * b]
    return near[0] if near else None


def finish_loop(rep, bits, rows, group_rows):
    """Fills in the weights per pass and the frequency-weighted mix of a prepared unit; `rows` is
    the variant's m_count."""
    rep.bits = bits
    w_loads = 8 * rep.packed / bits if bits and rep.packed else None
    w_mac = rep.mac / rows if rep.mac else None
    w_lds = None
    if not rep.mac:
        stored = sum(lds_store_bytes(i.op) for x in rep.work_blocks for i in rep.blocks[x].insts)
        w_lds = stored / 2 if stored else None
    ratio = rep.mac / w_loads if w_loads and rep.mac else None
    if w_loads and w_lds and w_lds < 0.9 * w_loads:  # a decode loop that stores fewer weights than it loads
        rep.weights, rep.weights_from = w_lds, "LDS stores"
        rep.notes.append(f"packed loads give {w_loads:g} weights/iteration (words read more than once)")
    elif w_loads and (ratio is None or 0.9 <= ratio <= 1.1 * rows):
        rep.weights, rep.weights_from = w_loads, "packed loads"
    elif w_mac:
        rep.weights, rep.weights_from = w_mac, "multiply-adds"
        if w_loads and ratio < 0.9:
            rep.notes.append(f"packed loads give {w_loads:g} weights/iteration (words read more than once)")
        elif w_loads:
            rep.notes.append(f"packed loads give {w_loads:g} weights/iteration (the others loaded in conditional refills)")
    elif w_lds:
        rep.weights, rep.weights_from = w_lds, "LDS stores"
    else:
        rep.notes.append("weights per iteration not found")
        return
    rep.rows = max(1, round(rep.mac / rep.weights)) if rep.mac else None
    if rep.rows and rep.rows > rows:
        rep.notes.append(f"{rep.mac / rep.weights:g} multiply-adds per weight on the heaviest path, more than "
                         f"m_count: it joins paths that may not run together (an upper bound)")
        rep.rows = rows
    per_iter = Mix()
    per_iter.add(rep.work)
    upper = 0
    for kind, region, mix in rep.regions:
        if kind == "work":
            continue
        if kind == "refill" and bits:
            packed = sum(w * n for w, n in mix.widths.items() if w >= PACKED_LOAD_BYTES)
            f = rep.weights * bits / (8.0 * packed)
        elif kind in ("refill", "group"):
            f = rep.weights / (COLUMNS_PER_LANE * group_rows)
        else:
            f = 1.0
            if sum(mix.c[k] for k in ("valu", "valu_pk", "salu")):
                upper += 1
        per_iter.add(mix, min(f, 1.0))
    if upper:
        rep.notes.append(f"{upper} conditional region(s) without loads counted on every iteration")
    rep.per_iter = per_iter


# ---- kernels and bands ---------------------------------------------------------------------------
FUSED_MANGLED = re.compile(r"^_Z\d+gemm_half_q_half_(?:gptq_)?kernel")
QUILT = re.compile(r"gemm_half_q_half_kernel<(\d+), (\d+), (true|false), (true|false), (\d+)>")
GPTQ = re.compile(r"gemm_half_q_half_gptq_kernel<(\d+), (true|false), (true|false)>")


def variant_of(short):
    m = QUILT.fullmatch(short)
    if m:
        return {"family": "quilt", "m_count": int(m.group(1)), "mask": int(m.group(2)), "r": m.group(3) == "true",
                "w": m.group(4) == "true", "blocksize": int(m.group(5))}
    m = GPTQ.fullmatch(short)
    if m:
        return {"family": "gptq", "m_count": int(m.group(1)), "mask": 8, "r": m.group(2) == "true",
                "w": m.group(3) == "true", "blocksize": GPTQ_SLICE}
    return None


def band_bits(mask):
    return [b for b in QUILT_BANDS if (mask >> (b - 1)) & 1]


def scale_bytes_per_weight(family, group_rows):
    # quilt: a 4-bit scale code per group and column (scale_max and the group map are per row or
    # per group of all columns: negligible at 4096 columns); GPTQ: a half scale and a 4-bit zero.
    return (0.5 if family == "quilt" else 2.5) / group_rows


class BandRow:
    """One band of one variant: the summed mix per weight of its loops."""

    def __init__(self, kernel, variant, bits, loops, notes):
        self.kernel, self.variant, self.bits, self.loops, self.notes = kernel, variant, bits, loops, notes
        self.mix = Mix()
        for rep in loops:
            if rep.weights:
                self.mix.add(rep.per_iter, 1.0 / rep.weights)
        self.ok = bool(loops) and all(rep.weights for rep in loops)
        served = [rep.rows for rep in loops if rep.rows]
        self.rows = served[0] if served else None
        # The four-row GPTQ variant also serves a single activation row (it is the one launched):
        # without a loop of its own for one row, its loops are held to the one-row goals too.
        self.at_m1 = variant["family"] == "gptq" and variant["m_count"] == 4 and self.rows != 1


def analyse_kernel(kernel, variant, insts, quilt_group_rows=QUILT_GROUP_ROWS, gptq_group_rows=GPTQ_GROUP_ROWS):
    """[BandRow] of one fused GEMM kernel: per band its main unit (the one with the most weights
    per pass), then the band's other units (general paths), then units no band was found for.

    A unit's band is the width its packed bytes (with its refills') and multiply-adds imply; units
    that imply none (they only decode into LDS, say) take the mask's remaining bands in address
    order when there are as many of them."""
    fam = variant["family"]
    m_count = variant["m_count"]
    group_rows = quilt_group_rows if fam == "quilt" else gptq_group_rows
    bands = band_bits(variant["mask"]) if fam == "quilt" else [4]
    reps = analyse_function(insts)
    for rep in reps:
        prepare(rep, m_count)
    # A straight-line path that loads packed words but multiplies none of them only issues the
    # first loads of a loop that computes them (a prefetch): not a unit of its own.
    reps = [r for r in reps if not (r.straight and not r.mac)]
    band_units = [r for r in reps if r.kind == "band"]
    if not band_units:  # packed words read 4 or 8 bytes at a time (a general path, say)
        band_units = [r for r in reps if r.kind == "narrow"]
        for r in band_units:
            r.notes.append("reads its packed words in loads narrower than 12 bytes")
    multiply = [r for r in reps if r.kind == "multiply"]
    notes = []
    assigned = {}
    rest = []
    for rep in band_units:
        b = None
        # A pass that loads part of its words in a refill of their own (the next run's, say) has
        # its width from all of them: from the steady path's alone it would look narrower.
        implied = rep.refill_bits or rep.implied_bits
        if implied:
            # implied at m_count rows; a GPTQ loop may serve fewer (the four-row variant is launched at
            # every m and may have loops for the rows that are live). Not tried for quilt, whose
            # several widths would make a general path at m rows look like a narrower band at fewer.
            for served in range(m_count, 0, -1) if fam == "gptq" else [m_count]:
                b = band_of(implied * served / m_count, bands)
                if b:
                    break
        if b:
            assigned[id(rep)] = b
        elif rep.implied_bits and rep.implied_bits > 1.1 * max(bands):
            assigned[id(rep)] = None  # reads its words more than once: a general path
            rep.general = True
        else:
            rest.append(rep)
    free = [b for b in bands if b not in assigned.values()]
    if len(bands) == 1:  # GPTQ, or a quilt mask of one band: every unit is that band's
        for rep in rest:
            assigned[id(rep)] = bands[0]
    elif rest and len(rest) == len(free):
        for rep, b in zip(rest, free):
            assigned[id(rep)] = b
    elif rest:
        notes.append(f"{len(rest)} weight unit(s) for {len(free)} band(s) without a width of their own: "
                     "not assigned" if free else
                     f"{len(rest)} weight unit(s) without a width of their own beside every band's own (general "
                     "paths): not assigned")
        for rep in rest:
            assigned[id(rep)] = None
    # General paths (units that reread their words) are what runs for a band that has no other
    # unit: they take the bands left without one, under the same rules.
    general = [r for r in band_units if getattr(r, "general", False)]
    bare = [b for b in bands if b not in assigned.values()]
    if general and bare and (len(bands) == 1 or len(general) == len(bare)):
        for k, rep in enumerate(general):
            assigned[id(rep)] = bare[0] if len(bands) == 1 else bare[k]
    for rep in band_units:
        finish_loop(rep, assigned[id(rep)], m_count, group_rows)
    for rep in multiply:
        finish_loop(rep, None, m_count, group_rows)
    rows = []
    for bits in bands + [None]:
        units = [r for r in band_units if assigned[id(r)] == bits]
        # per count of activation rows served, the unit with the most weights per pass is the main one
        units.sort(key=lambda r: (-(r.rows or 0), -(r.weights or 0)))
        seen_rows = set()
        one_row = any(r.rows == 1 for r in units)
        for rep in units:
            # a unit that only decodes into LDS: the multiply loop that follows it reads the stage
            after = [m for m in multiply if m.loop_addr > rep.loop_addr]
            extra = after[:1] if not rep.mac else []
            unit_notes = list(rep.notes) + [n for m in extra for n in m.notes]
            if rep.straight:
                unit_notes.insert(0, "straight-line path of a work-item")
            if getattr(rep, "general", False):
                unit_notes.insert(0, "reads its packed words more than once (general path)")
            main = bits is not None and rep.rows not in seen_rows
            seen_rows.add(rep.rows)
            if bits is not None and not main:
                unit_notes.insert(0, "another path of this band (not held to the goals)")
            row = BandRow(kernel, variant, bits, [rep] + extra, notes + unit_notes)
            row.main = main
            row.at_m1 = row.at_m1 and not one_row
            rows.append(row)
    if not band_units:
        row = BandRow(kernel, variant, None, [], notes + ["no weight loop found"])
        row.main = False
        rows.append(row)
    return rows


# ---- figures -------------------------------------------------------------------------------------
def bounds(row, quilt_group_rows=QUILT_GROUP_ROWS, gptq_group_rows=GPTQ_GROUP_ROWS):
    """(VALU bound, bandwidth bound) in weights per second, at one activation row."""
    valu = row.mix.c["valu"] + row.mix.c["valu_pk"]
    fam = row.variant["family"]
    group_rows = quilt_group_rows if fam == "quilt" else gptq_group_rows
    vb = VALU_RATE / valu if valu else float("inf")
    bb = BANDWIDTH / (row.bits / 8 + scale_bytes_per_weight(fam, group_rows)) if row.bits else None
    return vb, bb


def reduction_cost(variant, size_m=1, size_k=MATRIX_K, size_n=MATRIX_N):
    """(updates per output word, total updates, estimated seconds: throughput, one word's chain)."""
    slices = -(-size_k // variant["blocksize"])
    words = size_m * size_n // 2
    total = slices * words
    return slices, total, UPDATE_REQUESTS * total / L2_REQUEST_RATE, slices * ATOMIC_ROUND_TRIP_S


def goal_misses(row):
    """Which per-weight goals a band row misses."""
    if not row.ok or row.bits is None:
        return ["not counted"]
    if not getattr(row, "main", True):
        return []
    rows = row.rows or row.variant["m_count"]
    valu = row.mix.c["valu"] + row.mix.c["valu_pk"]
    misses = []
    if rows > 1 and valu / rows > GOAL_VALU_PER_ROW + 1e-9:
        misses.append(f"VALU/row > {GOAL_VALU_PER_ROW:g}")
    if rows == 1 or row.at_m1:
        at = "at m=1: " if rows > 1 else ""
        goal = GOAL_VALU_4BIT if row.bits == 4 else GOAL_VALU
        if valu > goal + 1e-9:
            misses.append(f"{at}VALU > {goal:g}")
        if row.mix.c["salu"] > GOAL_SALU + 1e-9:
            misses.append(f"{at}SALU > {GOAL_SALU:g}")
        vb, bb = bounds(row)
        if vb < GOAL_BOUND_RATIO * bb:
            misses.append(f"{at}VALU bound < {GOAL_BOUND_RATIO:g}x bandwidth bound")
    return misses


def fmt(x, digits=2):
    if x is None:
        return "—"
    if x == 0:
        return "0"
    return f"{x:.{digits}f}"


def widths_text(mix):
    if not mix.widths:
        return "—"
    return " ".join(f"{fmt(n, 3)}×{8 * w}b" for w, n in sorted(mix.widths.items(), reverse=True) if n > 1e-12)


def binds(vb, bb):
    if bb is None:
        return "—"
    if vb >= bb:
        r = vb / bb
        return "bandwidth" + (f" ({r:.1f}x headroom)" if r >= 1.2 else " (co-limited)")
    r = bb / vb
    return "VALU" + (f" ({r:.1f}x)" if r >= 1.2 else " (co-limited)")


TABLE_HEAD = ["| kernel | band | weights / iter. (from) | act. rows | VALU / w | of which packed/dot | SALU / w | branches / w | "
              "global loads / w (width) | load bytes / w | LDS ops / w | waitcnt / w | VALU bound (G w/s) | "
              "bandwidth bound (G w/s) | binds | goals missed |",
              "|---|--:|---|--:|--:|--:|--:|--:|---|--:|--:|--:|--:|--:|---|---|"]


def table_line(row):
    c = row.mix.c
    vb, bb = bounds(row) if row.ok else (None, None)
    wi = "; ".join(f"{fmt(r.weights, 3) if r.weights else '?'} ({r.weights_from or '?'})" for r in row.loops)
    valu = c["valu"] + c["valu_pk"]
    misses = goal_misses(row)
    flag = ", ".join(misses) if misses else "—"
    if misses:
        flag = "**" + flag + "**"
    notes = ("; ".join(row.notes)) if row.notes else ""
    bits = f"{row.bits}-bit" if row.bits else "?"
    return (f"| `{row.kernel}` | {bits} | {wi} | {fmt(row.rows, 0) if row.rows else '—'} | {fmt(valu)} | {fmt(c['valu_pk'])} | {fmt(c['salu'])} | "
            f"{fmt(c['branch'])} | {widths_text(row.mix)} | {fmt(c['gload_bytes'], 3)} | {fmt(c['lds'])} | "
            f"{fmt(c['waitcnt'])} | {fmt(vb / 1e9, 0) if vb else '—'} | {fmt(bb / 1e9, 0) if bb else '—'} | "
            f"{binds(vb, bb) if vb else '—'} | {flag}{(' — ' + notes) if notes else ''} |")


def report_lines(rows, title_level="##"):
    """Markdown of the instruction-mix section."""
    lines = [f"{title_level} Instruction mix of the fused GEMM hot loops", "",
             "Per weight and lane, from the gfx1100 code (tools/gfx1100_isa.py describes the counting). "
             f"VALU bound: {CUS} CUs x {SIMDS} SIMD32 x {LANES} lanes x {CLOCK_HZ / 1e9:g} GHz / VALU per weight; "
             f"bandwidth bound: {BANDWIDTH / 1e9:g} GB/s / bytes per weight with scales (quilt groups of "
             f"{QUILT_GROUP_ROWS} rows, GPTQ groups of {GPTQ_GROUP_ROWS}); both at one activation row. "
             "Goals: at one activation row VALU <= 2.0 per weight (<= 1.75 at 4-bit), SALU <= 1, VALU bound "
             ">= 2x bandwidth bound; at 2-4 rows VALU <= 1.0 per weight and activation row; the four-row GPTQ "
             "variant (the one launched at any m) is held to the one-row goals too unless it has a loop of its "
             "own for one row. Act. rows: multiply-adds per weight. Misses are in bold (a report, not a "
             "failure).", ""]
    lines += TABLE_HEAD
    lines += [table_line(r) for r in rows]
    lines += ["", f"{title_level}# Compare-and-swap reduction of the z slices ({MATRIX_K} x {MATRIX_N} matrix, one activation row)", "",
              f"Each output word (two halves) receives ceil(size_k / slice) read + compare-and-swap updates. Estimated "
              f"(no GPU here) at {L2_REQUEST_RATE / 1e9:g} G L2 requests/s for the whole device ({UPDATE_REQUESTS} "
              f"requests per update, no retries) and, when one word's updates follow one another, "
              f"{ATOMIC_ROUND_TRIP_S * 1e9:g} ns per contended round trip; beside it the time to read the weights "
              "at the bandwidth bound.", "",
              "| variant | slice rows | updates / word | updates | L2 atomic time (µs) | one word's chain (µs) | "
              "weight read time at 4 / 8 bits (µs) |", "|---|--:|--:|--:|--:|--:|--:|"]
    seen = set()
    for r in rows:
        key = (r.variant["family"], r.variant["blocksize"])
        if key in seen:
            continue
        seen.add(key)
        per_word, total, t_tp, t_chain = reduction_cost(r.variant)
        fam = r.variant["family"]
        group_rows = QUILT_GROUP_ROWS if fam == "quilt" else GPTQ_GROUP_ROWS
        t4 = MATRIX_K * MATRIX_N * (0.5 + scale_bytes_per_weight(fam, group_rows)) / BANDWIDTH
        t8 = MATRIX_K * MATRIX_N * (1.0 + scale_bytes_per_weight(fam, group_rows)) / BANDWIDTH
        lines.append(f"| {fam}, slice {r.variant['blocksize']} | {r.variant['blocksize']} | {per_word} | {total} | "
                     f"{t_tp * 1e6:.1f} | {t_chain * 1e6:.1f} | {t4 * 1e6:.1f} / "
                     f"{t8 * 1e6 if fam == 'quilt' else float('nan'):.1f} |".replace("nan", "—"))
    return lines


def analyse_object(obj, cxxfilt, objdump, workdir, keep=None):
    """[BandRow] of the fused GEMM kernels of one device-only object whose short names match the
    regular expression `keep` (all without one), stripped of their control-flow graphs."""
    import gfx1100_check as check

    code = code_object(obj, os.path.join(workdir, os.path.basename(obj) + ".co"))
    funcs = parse_disassembly(disassemble(code, objdump), lambda name: FUSED_MANGLED.search(name) is not None)
    names = check.demangle(sorted(funcs), cxxfilt)
    out = []
    for mangled, insts in funcs.items():
        short = check.short_name(names[mangled])
        variant = variant_of(short)
        if variant is None or (keep and not re.search(keep, short)):
            continue
        out += analyse_kernel(short, variant, insts)
    for row in out:
        for rep in row.loops:
            for heavy in ("blocks", "dom", "mixes", "graph", "regions", "body", "always", "work_blocks", "work"):
                rep.__dict__.pop(heavy, None)
    return out


def analyse_objects(objs, cxxfilt, objdump, workdir, keep=None, jobs=1):
    """[BandRow] of every fused GEMM kernel in the given objects (one process per object, `jobs` at
    a time), in variant order; `keep` as in analyse_object."""
    os.makedirs(workdir, exist_ok=True)
    out = []
    if jobs > 1 and len(objs) > 1:
        with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
            for rows in pool.map(analyse_object, objs, *zip(*[(cxxfilt, objdump, workdir, keep)] * len(objs))):
                out += rows
    else:
        for obj in objs:
            out += analyse_object(obj, cxxfilt, objdump, workdir, keep)
    out.sort(key=lambda r: (r.variant["family"] != "quilt", r.variant["m_count"], r.variant["mask"],
                            r.variant["blocksize"], r.variant["r"], r.variant["w"], -(r.bits or 0)))
    return out


def rows_json(rows):
    """The band rows as plain data (build/gfx1100/isa_mix.json; read by bench/report.py)."""
    out = []
    for r in rows:
        vb, bb = bounds(r) if r.ok else (None, None)
        c = r.mix.c
        out.append({
            "kernel": r.kernel, **{k: r.variant[k] for k in ("family", "m_count", "mask", "blocksize")},
            "r_weights": r.variant["r"], "weighted_output": r.variant["w"], "bits": r.bits,
            "weights_per_iteration": [rep.weights for rep in r.loops],
            "weights_from": [rep.weights_from for rep in r.loops], "rows": r.rows,
            "loop_addresses": [hex(rep.loop_addr) for rep in r.loops],
            "per_weight": {k: (c[k] if r.ok else None) for k in Mix.KEYS if k not in ("mac", "mac_f", "mac_pk")},
            "valu": (c["valu"] + c["valu_pk"]) if r.ok else None,
            "load_widths_bits": {str(8 * w): n for w, n in sorted(r.mix.widths.items())} if r.ok else {},
            "valu_bound": vb, "bandwidth_bound": bb if vb else None, "binds": binds(vb, bb) if vb else None,
            "misses": goal_misses(r), "notes": r.notes,
        })
    return out


def reduction_json():
    out = []
    for fam, slice_rows in (("quilt", 32), ("quilt", 64), ("gptq", GPTQ_SLICE)):
        per_word, total, t_tp, t_chain = reduction_cost({"blocksize": slice_rows})
        out.append({"family": fam, "slice": slice_rows, "updates_per_word": per_word, "updates": total,
                    "l2_seconds": t_tp, "chain_seconds": t_chain})
    return out


# ---- a run on its own: compile the asked variants of a source tree -------------------------------
SURVEY_MASKS = (2, 4, 8, 16, 32, 128, 190)


def survey_variants():
    """Short names of the variants a run on its own compiles by default: every m_count and blocksize
    of the single-band masks and of the general mask without routing weights, and the GPTQ kernel."""
    out = [f"gemm_half_q_half_kernel<{m}, {mask}, false, false, {bs}>"
           for m in (1, 2, 3, 4) for mask in SURVEY_MASKS for bs in (32, 64)]
    return out + [f"gemm_half_q_half_gptq_kernel<{m}, false, false>" for m in (1, 2, 3, 4)]


def variant_source(shorts):
    lines = ['// Generated by tools/gfx1100_isa.py: explicit instances of fused GEMM variants.',
             '#include "hip/kernel_select.h"', '#include "hip/q_gemm_kernel.h"', ""]
    for s in shorts:
        params = "GPTQ_KERNEL_PARAMS" if s.startswith("gemm_half_q_half_gptq_kernel") else "QUILT_KERNEL_PARAMS"
        lines.append(f"template __global__ void {s}({params});")
    return "\n".join(lines) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    import gfx1100_check as check

    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__.split("\n\n", 1)[1])
    ap.add_argument("--tree", default=check.ROOT, help="source tree whose hip/ kernels are compiled (default: this one)")
    ap.add_argument("--build", help="work folder (default: build/gfx1100_isa of this tree)")
    ap.add_argument("--filter", help="regular expression on the variant names, e.g. 'kernel<1, (8|128),'")
    ap.add_argument("--units", action="store_true",
                    help="compile the tree's hip/unit_quilt_*.cpp and hip/unit_gptq_*.cpp (all variants) instead of "
                         "a generated source with the survey variants")
    ap.add_argument("-j", "--jobs", type=int, default=int(os.environ.get("KORVANE_JOBS", min(4, len(os.sched_getaffinity(0))))))
    args = ap.parse_args()
    tree = os.path.abspath(args.tree)
    if not os.path.isfile(os.path.join(tree, "hip", "q_gemm_kernel.h")):
        check.fail(f"{tree} has no hip/q_gemm_kernel.h")
    build = os.path.abspath(args.build or os.path.join(check.ROOT, "build", "gfx1100_isa"))
    for sub in ("obj", "log", "src", "isa"):
        os.makedirs(os.path.join(build, sub), exist_ok=True)
    keep_rx = re.compile(args.filter) if args.filter else None
    keep = (lambda s: keep_rx.search(s) is not None) if keep_rx else None
    hipcc = check.tool("HIPCC", "hipcc")
    cxxfilt = check.tool("LLVM_CXXFILT", "llvm-cxxfilt-15")
    objdump = check.tool("LLVM_OBJDUMP", "llvm-objdump-15")
    devlib = check.make_devlib(build, check.tool("LLVM_DIS", "llvm-dis-15"), check.tool("LLVM_AS", "llvm-as-15"))
    check.BASE = tree
    if args.units:
        hip = os.path.join(tree, "hip")
        sources = sorted(os.path.join(hip, f) for f in os.listdir(hip) if re.fullmatch(r"unit_(quilt|gptq)_\w+\.cpp", f))
    else:
        shorts = [s for s in survey_variants() if not keep or keep(s)]
        if not shorts:
            check.fail("no survey variant matches --filter (use --units for the others)")
        chunks = max(1, min(args.jobs, len(shorts)))
        sources = []
        for k in range(chunks):
            path = os.path.join(build, "src", f"variants_{k}.cpp")
            text = variant_source(shorts[k::chunks])
            if not os.path.exists(path) or open(path).read() != text:
                with open(path, "w") as f:
                    f.write(text)
            sources.append(path)
        for stale in os.listdir(os.path.join(build, "src")):
            if os.path.join(build, "src", stale) not in sources:
                os.remove(os.path.join(build, "src", stale))
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        results = list(pool.map(lambda s: check.compile_one(hipcc, s, build, devlib, tree), sources))
    objs = []
    for src, rc, stderr, seconds, crashes in results:
        if rc != 0:
            lines = [l for l in stderr.splitlines() if "remark:" not in l]
            check.fail(f"{src} does not compile for gfx1100:\n    " + "\n    ".join(lines[:40]))
        objs.append(os.path.join(build, "obj", os.path.splitext(os.path.basename(src))[0] + ".o"))
    rows = analyse_objects(objs, cxxfilt, objdump, os.path.join(build, "isa"), keep=args.filter, jobs=args.jobs)
    lines = report_lines(rows)
    with open(os.path.join(build, "isa.md"), "w") as f:
        f.write(f"# gfx1100 instruction mix of {tree}\n\n" + "\n".join(lines) + "\n")
    with open(os.path.join(build, "isa_mix.json"), "w") as f:
        json.dump({"tree": tree, "rows": rows_json(rows), "reduction": reduction_json()}, f, indent=1)
    print("\n".join(lines))
    print(f"\n{len(rows)} band rows of {len({r.kernel for r in rows})} variants; "
          f"{os.path.join(build, 'isa.md')}, {os.path.join(build, 'isa_mix.json')}")


if __name__ == "__main__":
    main()
