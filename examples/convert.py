"""Conversion of the fp16 model to the quilt format with the module's numeric steps.

For every projection: a Hessian from calibration activations, the quantization error measured at
several bit widths (scale search with quantize_err, error-feedback quantization with
quantize_range), per-matrix bit widths chosen by sim_anneal for a target average, the final
quantization, packing with pack_columns, and one .safetensors file with everything."""
import json
import struct

import torch

GROUP = 32  # rows per quantization group (the packing works in runs of 32 rows)
BIT_CHOICES = (2, 3, 4, 5, 6, 8)

_DTYPES = {torch.float16: "F16", torch.float32: "F32", torch.int32: "I32", torch.int16: "I16", torch.uint8: "U8"}
_FROM_DTYPE = {v: k for k, v in _DTYPES.items()}


def hessian_inverse_factor(x, damp=0.01):
    """Upper Cholesky factor of the inverse of H = X^T X / n (damped), as the error feedback wants."""
    h = x.double().t() @ x.double() / x.shape[0]
    h += damp * h.diagonal().mean() * torch.eye(h.shape[0], dtype=torch.float64)
    hinv = torch.cholesky_inverse(torch.linalg.cholesky(h))
    return torch.linalg.cholesky(hinv, upper=True).float().contiguous()


def group_scales(w, bits, factor=1.0):
    """Quilt scales of one group of rows: per-column 4-bit codes c and one half multiplier m, with
    steps s = half((c + 1)^2) * m. Returns (codes, m, steps as float)."""
    half_range = 2 ** (bits - 1)
    want = (w.abs().amax(0).float() * factor / (half_range - 0.5)).clamp_min(1e-8)
    m = (want.max() / 256.0).half()
    if m.float() == 0:
        m = torch.tensor(1e-6).half()
    codes = (torch.sqrt(want / m.float()).ceil() - 1).clamp(0, 15).to(torch.int32)
    steps = ((codes + 1) ** 2).half() * m  # the format's arithmetic: half((c+1)^2) * m in half
    return codes, m, steps.float()


def best_scale_factor(ext, w, bits):
    """Grid search of a scale multiplier with quantize_err (per-column scales of the whole matrix)."""
    _, _, steps = group_scales(w, bits)
    grid = 8
    out = torch.zeros(grid + 1)
    qzero = float(2 ** (bits - 1))
    ext.quantize_err(w.float().contiguous(), out, steps.contiguous(), qzero, float(2 ** bits - 1), 2.4, 0.7, 1.1, grid)
    i = int(out.argmin())
    return 0.7 + (1.1 - 0.7) * i / grid


def quantize_matrix(ext, w, hinv, bits, factor):
    """Error-feedback quantization of w (rows x cols, fp16) at `bits`, group by group.
    Returns (codes int16, scale codes per group, multipliers per group, dequantized float)."""
    rows, cols = w.shape
    weights = w.float().clone().contiguous()
    quant = torch.zeros_like(weights)
    error = torch.zeros_like(weights)
    codes = torch.zeros(rows, cols, dtype=torch.int16)
    qzero, maxq = float(2 ** (bits - 1)), float(2 ** bits - 1)
    scale_codes, multipliers = [], []
    for a in range(0, rows, GROUP):
        b = a + GROUP
        c, m, steps = group_scales(weights[a:b], bits, factor)
        scale_codes.append(c)
        multipliers.append(m)
        # Rows a..b-1 use this group's steps; quantize_range reads one step per column.
        ext.quantize_range(quant, steps.contiguous(), codes, qzero, maxq, hinv, weights, error, a, b)
    return codes, torch.stack(scale_codes), torch.stack(multipliers), quant


def output_error(x, w, wq):
    ref = x @ w.float()
    return float(((x @ wq - ref).pow(2).sum() / ref.pow(2).sum().clamp_min(1e-12)).sqrt())


def pack_quilt(ext, codes, scale_codes, multipliers, bits):
    """Tensors of make_q_matrix for a matrix of one bit width (identity row order)."""
    rows, cols = codes.shape
    groups = rows // GROUP
    q_weight = torch.zeros(rows * bits // 32, cols, dtype=torch.int32)
    ext.pack_columns(codes.contiguous(), q_weight, bits)
    q_scale = torch.zeros(groups, cols // 8, dtype=torch.int32)
    sc = scale_codes.to(torch.int64)
    for i in range(8):
        q_scale |= (sc[:, i::8] << (4 * i)).to(torch.int32)
    q_groups = torch.zeros(2 * groups, dtype=torch.int16)
    q_groups[0::2] = bits
    q_groups[1::2] = torch.arange(groups, dtype=torch.int16) * (GROUP * bits // 32)
    r = torch.arange(rows)
    q_group_map = torch.stack([r // GROUP, GROUP - r % GROUP], dim=1).reshape(-1).to(torch.int16)
    perm = torch.arange(rows, dtype=torch.int16)
    return {"q_weight": q_weight, "q_perm": perm, "q_invperm": perm.clone(), "q_scale": q_scale,
            "q_scale_max": multipliers.half().reshape(-1), "q_groups": q_groups, "q_group_map": q_group_map}


def choose_bits(ext, candidates, target_bpw):
    """candidates: {name: [(bits, numel, error)]}, cheapest first. Picks one bit width per matrix
    with sim_anneal so that the average code width stays within target_bpw and the summed squared
    error is small. The search starts from the cheapest options, which are within any budget."""
    names = sorted(candidates)
    slots = [[(bits * numel, err) for bits, numel, err in candidates[n]] for n in names]
    budget = int(sum(candidates[n][0][1] for n in names) * target_bpw)
    solution, idx, _, cost, _ = ext.sim_anneal(slots, budget, 1e-2, 0.95, 1e-6, 200, 2.0)
    return {n: candidates[n][i][0] for n, i in zip(names, idx)}, cost


def convert(ext, cfg, weights, calib, target_bpw, progress=print):
    """Quantizes every projection; returns (tensors for the file, chosen bits, achieved bits/weight)."""
    from tiny_model import projection_names

    names = [n for layer in range(cfg.layers) for n in projection_names(cfg, layer)]
    hinvs, candidates = {}, {}
    for k, name in enumerate(names):
        w, x = weights[name], calib[name]
        hinvs[name] = hessian_inverse_factor(x)
        options = []
        for bits in BIT_CHOICES:
            factor = best_scale_factor(ext, w, bits)
            _, _, _, wq = quantize_matrix(ext, w, hinvs[name], bits, factor)
            options.append((bits, w.numel(), output_error(x, w, wq)))
        candidates[name] = options
        progress(f"  measured {k + 1}/{len(names)} {name}: " +
                 " ".join(f"{b}b={e:.4f}" for b, _, e in options))
    total = sum(weights[n].numel() for n in names)
    # Storage cost beyond the codes: 4-bit scale codes and one half multiplier per group of 32 rows.
    scale_bits = sum((weights[n].shape[0] // GROUP) * (weights[n].shape[1] * 4 + 16) for n in names)
    chosen, cost = choose_bits(ext, candidates, target_bpw - scale_bits / total)
    tensors = {}
    for name in names:
        bits = chosen[name]
        factor = best_scale_factor(ext, weights[name], bits)
        codes, sc, mult, _ = quantize_matrix(ext, weights[name], hinvs[name], bits, factor)
        for key, t in pack_quilt(ext, codes, sc, mult, bits).items():
            tensors[f"{name}.{key}"] = t
    for key, t in weights.items():
        if key not in chosen:
            tensors[key] = t
    return tensors, chosen, (cost + scale_bits) / total


def write_safetensors(path, tensors):
    """The public format: 8-byte little-endian header length, JSON header, then the data."""
    header, offset, blobs = {}, 0, []
    for name in sorted(tensors):
        t = tensors[name].contiguous()
        data = t.view(torch.uint8).numpy().tobytes() if t.numel() else b""
        header[name] = {"dtype": _DTYPES[t.dtype], "shape": list(t.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    raw = json.dumps(header, separators=(",", ":")).encode()
    raw += b" " * ((8 - len(raw) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(raw)))
        f.write(raw)
        for blob in blobs:
            f.write(blob)


def read_header(path):
    """(header, data start) of a .safetensors file."""
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
    header.pop("__metadata__", None)
    return header, 8 + n


def load_safetensors(ext, path):
    """Every tensor of the file, read with the module's direct reader."""
    header, start = read_header(path)
    handle = ext.safetensors_open(path)
    out = {}
    try:
        for name, info in header.items():
            a, b = info["data_offsets"]
            t = torch.empty(info["shape"], dtype=_FROM_DTYPE[info["dtype"]])
            ext.safetensors_load(handle, t, start + a, b - a)
            out[name] = t
    finally:
        ext.safetensors_close(handle)
    return out

