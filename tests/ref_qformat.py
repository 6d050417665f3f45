"""Reference packer and dequantizer of the stored quantized-matrix formats.

Written from the format rules alone (numpy and torch, never the module): builds the tensors that
`make_q_matrix` takes for a quilt or a GPTQ matrix together with the half-precision weight matrix
W (logical row order, height x width) that those tensors stand for.

Quilt format: rows in bands of falling bit width (8, 6, 5, 4, 3, 2); within a band the codes of a
column are packed in runs of 32 consecutive rows (counted from the band's first row; a band's last
run may be shorter), each run a little-endian bit stream of 32-bit words, code i at stream bits
b*i onward. W[perm[s]][n] = H(q - 2^(b-1)) * (H((c + 1)^2) * scale_max[g]) in half precision.

GPTQ format: 4-bit values, eight rows per word, lowest nibble first; W[r][n] =
H(q - (z + 1)) * scales[g][n] with g the row's group and z the 4-bit zero point.

Typical use:

    m = make_quilt_matrix([8, 4, 4, 2], width=64)          # four groups of 32 rows
    h = m.make(ext)                                        # ext.make_q_matrix(...) -> handle
    out = torch.empty_like(m.weight); ext.reconstruct(h, out)
    assert torch.equal(out, m.weight)
"""

from dataclasses import dataclass, field
from typing import Dict, List, Optional

import numpy as np
import torch

BAND_ORDER = (8, 6, 5, 4, 3, 2)


def meta(dtype=torch.int16, n=0):
    """An absent tensor (meta device)."""
    return torch.empty((n,), dtype=dtype, device="meta")


def pack_stream(codes, bits):
    """Packs codes (rows x cols, each < 2^bits) down the columns in runs of 32 rows.

    Returns an int32 array of ceil-per-run packed rows x cols: a run of n rows takes
    ceil(n*bits/32) words."""
    codes = np.asarray(codes, dtype=np.uint64)
    rows, cols = codes.shape
    out_rows = 0
    for start in range(0, rows, 32):
        out_rows += (min(32, rows - start) * bits + 31) // 32
    out = np.zeros((out_rows, cols), dtype=np.uint64)
    word0 = 0
    for start in range(0, rows, 32):
        n = min(32, rows - start)
        for i in range(n):
            pos = bits * i
            w, shift = word0 + pos // 32, pos % 32
            v = codes[start + i]
            out[w] |= (v << np.uint64(shift)) & np.uint64(0xFFFFFFFF)
            if shift + bits > 32:
                out[w + 1] |= v >> np.uint64(32 - shift)
        word0 += (n * bits + 31) // 32
    return out.astype(np.uint32).view(np.int32)


def pack_nibbles_along_columns(fields):
    """(rows, cols) 4-bit fields -> (rows, cols/8) words, column n at bits 4*(n%8)."""
    fields = np.asarray(fields, dtype=np.uint64)
    rows, cols = fields.shape
    out = np.zeros((rows, cols // 8), dtype=np.uint64)
    for n in range(cols):
        out[:, n // 8] |= fields[:, n] << np.uint64(4 * (n % 8))
    return out.astype(np.uint32).view(np.int32)


def _half(x):
    return torch.as_tensor(np.asarray(x), dtype=torch.float32).to(torch.half)


def dequant_quilt(codes, bits_of_row, group_of_row, scale_codes, scale_max, perm=None):
    """W in logical order from storage-order codes (height x width), the per-row bit width and
    group, scale codes (groups x width, 0..15) and multipliers (groups, half)."""
    codes = torch.as_tensor(np.asarray(codes, dtype=np.int64))
    bits = torch.as_tensor(np.asarray(bits_of_row, dtype=np.int64))
    g = torch.as_tensor(np.asarray(group_of_row, dtype=np.int64))
    sc = torch.as_tensor(np.asarray(scale_codes, dtype=np.int64))
    offset = (1 << (bits - 1)).unsqueeze(1)
    s = ((sc + 1) ** 2).to(torch.half)[g] * scale_max.to(torch.half)[g].unsqueeze(1)  # half * half
    w_storage = (codes - offset).to(torch.half) * s
    if perm is None:
        return w_storage
    w = torch.empty_like(w_storage)
    w[torch.as_tensor(np.asarray(perm, dtype=np.int64))] = w_storage
    return w


@dataclass
class QuantMatrix:
    """Tensors for make_q_matrix (absent ones as None) and the weight they stand for."""

    height: int
    width: int
    weight: torch.Tensor  # half, logical row order
    tensors: Dict[str, Optional[torch.Tensor]] = field(default_factory=dict)
    codes: Optional[np.ndarray] = None  # storage-order codes

    ARGS = ("q_weight", "q_perm", "q_invperm", "q_scale", "q_scale_max", "q_groups", "q_group_map",
            "gptq_qzeros", "gptq_scales", "gptq_g_idx", "bias")
    DTYPES = {"q_weight": torch.int32, "q_perm": torch.int16, "q_invperm": torch.int16, "q_scale": torch.int32,
              "q_scale_max": torch.half, "q_groups": torch.int16, "q_group_map": torch.int16,
              "gptq_qzeros": torch.int32, "gptq_scales": torch.half, "gptq_g_idx": torch.int32,
              "bias": torch.half}

    def args(self, temp_dq=None, max_dq_rows=0, **override):
        """Positional arguments of make_q_matrix; absent tensors become meta tensors. A meta
        q_perm / q_invperm keeps the matrix height as its length (the height of a quilt matrix is
        read from q_invperm)."""
        t = dict(self.tensors)
        t.update(override)
        out = []
        for name in self.ARGS:
            v = t.get(name)
            if v is None:
                n = self.height if name in ("q_perm", "q_invperm") else 0
                v = meta(self.DTYPES[name], n)
            out.append(v)
        out.append(meta(torch.half) if temp_dq is None else temp_dq)
        out.append(max_dq_rows)
        return out

    def make(self, ext, temp_dq=None, max_dq_rows=0, **override):
        return ext.make_q_matrix(*self.args(temp_dq, max_dq_rows, **override))


def make_quilt_matrix(group_bits: List[int], width: int, group_rows=32, permute=True, seed=0,
                      scale_max=None, codes=None) -> QuantMatrix:
    """A quilt matrix whose groups have the given bit widths (in falling order) and row counts
    (an int for all, or a list). `codes` may give the storage-order codes (height x width)."""
    rng = np.random.default_rng(seed)
    groups = len(group_bits)
    rows = [group_rows] * groups if isinstance(group_rows, int) else list(group_rows)
    assert len(rows) == groups
    assert all(a >= b for a, b in zip(group_bits, group_bits[1:])), "groups must come in falling bit width"
    height = sum(rows)
    bits_of_row = np.repeat(np.asarray(group_bits), rows)
    group_of_row = np.repeat(np.arange(groups), rows)
    if codes is None:
        codes = np.stack([rng.integers(0, 1 << int(b), size=width) for b in bits_of_row]) if height else \
            np.zeros((0, width), dtype=np.int64)
    codes = np.asarray(codes, dtype=np.int64)

    # Pack band by band (runs counted from each band's first row).
    packed_parts, packed_start_of_row = [], np.zeros(height, dtype=np.int64)
    packed = 0
    for b in BAND_ORDER:
        idx = np.nonzero(bits_of_row == b)[0]
        if len(idx) == 0:
            continue
        assert (len(idx) * b) % 32 == 0, "a band must fill whole packed rows"
        part = pack_stream(codes[idx], b)
        packed_start_of_row[idx] = packed + (np.arange(len(idx)) * b) // 32
        packed_parts.append(part)
        packed += part.shape[0]
    q_weight = np.concatenate(packed_parts) if packed_parts else np.zeros((0, width), dtype=np.int32)

    q_groups = []
    row = 0
    for g in range(groups):
        q_groups += [group_bits[g], int(packed_start_of_row[row]) if rows[g] else 0]
        row += rows[g]
    group_map = []
    for g in range(groups):
        for i in range(rows[g]):
            group_map += [g, rows[g] - i]

    scale_codes = rng.integers(0, 16, size=(groups, width))
    if scale_max is None:
        scale_max = torch.tensor(rng.uniform(0.5, 2.0, size=groups) / 256.0, dtype=torch.float32).half()
    scale_max = torch.as_tensor(scale_max).half()

    perm = rng.permutation(height) if permute else None
    weight = dequant_quilt(codes, bits_of_row, group_of_row, scale_codes, scale_max, perm)

    t = {
        "q_weight": torch.from_numpy(np.ascontiguousarray(q_weight)),
        "q_scale": torch.from_numpy(pack_nibbles_along_columns(scale_codes)),
        "q_scale_max": scale_max.clone(),
        "q_groups": torch.tensor(q_groups, dtype=torch.int32).to(torch.int16),
        "q_group_map": torch.tensor(group_map, dtype=torch.int32).to(torch.int16),
    }
    if perm is not None:
        inv = np.empty_like(perm)
        inv[perm] = np.arange(height)
        t["q_perm"] = torch.from_numpy(perm.astype(np.int16))
        t["q_invperm"] = torch.from_numpy(inv.astype(np.int16))
    m = QuantMatrix(height, width, weight, t, codes)
    m.bits_of_row, m.group_of_row, m.scale_codes, m.perm = bits_of_row, group_of_row, scale_codes, perm
    return m


def gptq_groupsize(height, groups):
    p = 1
    while groups * p < height:
        p *= 2
    return p


def make_gptq_matrix(height: int, width: int, groups: int, act_order=False, g_idx=None, seed=0,
                     codes=None) -> QuantMatrix:
    """A GPTQ matrix. Without act-order row r is in group r // groupsize. With act-order (or an
    explicit g_idx) the rows of every group are scattered; the default act-order assignment gives
    every group exactly groupsize rows, as a GPTQ checkpoint does. q_perm / q_invperm are zeroed
    output buffers then. `codes` may give the codes (height x width, in the row order of the
    q_weight it packs, before any reordering)."""
    rng = np.random.default_rng(seed)
    assert height % 8 == 0 and width % 8 == 0
    gs = gptq_groupsize(height, groups)
    if g_idx is None:
        g_idx = np.arange(height) // gs
        if act_order:
            g_idx = g_idx[rng.permutation(height)]
    g_idx = np.asarray(g_idx, dtype=np.int64)
    codes = rng.integers(0, 16, size=(height, width)) if codes is None else np.asarray(codes, dtype=np.int64)
    zeros = rng.integers(0, 16, size=(groups, width))
    scales = torch.tensor(rng.uniform(-2.0, 2.0, size=(groups, width)) / 64.0, dtype=torch.float32).half()

    g = torch.from_numpy(g_idx)
    weight = (torch.from_numpy(codes) - (torch.from_numpy(zeros)[g] + 1)).to(torch.half) * scales[g]

    t = {
        "q_weight": torch.from_numpy(pack_stream(codes, 4)),
        "gptq_qzeros": torch.from_numpy(pack_nibbles_along_columns(zeros)),
        "gptq_scales": scales.clone(),
    }
    if act_order or not np.array_equal(g_idx, np.arange(height) // gs):
        t["gptq_g_idx"] = torch.from_numpy(g_idx.astype(np.int32))
        t["q_perm"] = torch.zeros(height, dtype=torch.int16)
        t["q_invperm"] = torch.zeros(height, dtype=torch.int16)
    m = QuantMatrix(height, width, weight, t, codes)
    m.g_idx, m.groupsize = g_idx, gs
    return m


def sequential_perm(g_idx, groups):
    """The storage order make_sequential gives: groups in turn, rows of a group in logical order."""
    g_idx = np.asarray(g_idx)
    perm = np.concatenate([np.nonzero(g_idx == g)[0] for g in range(groups)])
    inv = np.empty_like(perm)
    inv[perm] = np.arange(len(perm))
    return perm, inv
