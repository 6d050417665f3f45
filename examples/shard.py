"""A converted model split between ranks for tensor- and expert-parallel generation.

The layout: every rank holds whole attention heads (its columns of q, k and v, and the same rows
of o), a slice of the MLP's intermediate columns (its columns of gate and up, the same rows of
down), whole experts of the mixture-of-experts layers, and a slice of the vocabulary (its rows of
the embedding, its columns of the head). Norms and the experts' router are on every rank. When
there are more ranks than key/value heads, the ranks that share a key/value head each hold it.

The pieces are cut from the quantized matrices of the converted file: a column shard keeps the
group table and takes its columns of the packed weights and of the 4-bit scales (8 columns a word);
a row shard takes whole groups with their packed rows, scales and multipliers. A shard of a matrix
therefore dequantizes to exactly the same values as the matching slice of the whole matrix.

One .safetensors file per rank (`shard_paths`), with the model's configuration and the rank's
slices in its metadata."""
import dataclasses
import json
import os

import torch

from convert import GROUP, read_header, read_quantized_config, write_safetensors
from runtime import QUILT_KEYS
from tiny_model import projection_names

ACT_COLUMNS = 64  # the MLP's activation runs over whole blocks of 64 intermediate columns


class ShardError(ValueError):
    pass


@dataclasses.dataclass(frozen=True)
class Shard:
    """One rank's slices, as [start, end) ranges of the whole model's heads, key/value heads,
    intermediate columns, experts and vocabulary."""
    rank: int
    ranks: int
    heads: tuple
    kv_heads: tuple
    intermediate: tuple
    experts: tuple
    vocab: tuple

    def local_experts(self):
        return range(*self.experts)


def plan(cfg, rank, ranks):
    """The Shard of `rank` among `ranks`; refuses a split the layout cannot make."""
    if not (isinstance(ranks, int) and ranks >= 1 and isinstance(rank, int) and 0 <= rank < ranks):
        raise ShardError(f"rank {rank} of {ranks}: ranks must be at least 1 and the rank below it")
    problems = []
    if not (cfg.kv_heads % ranks == 0 or ranks % cfg.kv_heads == 0):
        problems.append(f"{cfg.kv_heads} key/value heads (need a multiple or a divisor of the ranks)")
    if cfg.intermediate % (ranks * ACT_COLUMNS):
        problems.append(f"intermediate size {cfg.intermediate} (need a multiple of {ACT_COLUMNS} per rank)")
    if cfg.moe_layers and cfg.experts % ranks:
        problems.append(f"{cfg.experts} experts")
    if cfg.vocab % ranks:
        problems.append(f"vocabulary of {cfg.vocab}")
    if cfg.heads % ranks:
        problems.append(f"{cfg.heads} attention heads")
    elif (cfg.heads // ranks * cfg.head_dim) % GROUP:
        problems.append(f"{cfg.heads // ranks} heads of {cfg.head_dim} per rank (o's rows come in groups of {GROUP})")
    if problems:
        raise ShardError(f"the model cannot be split over {ranks} ranks: " + ", ".join(problems))
    hq = cfg.heads // ranks
    group = cfg.heads // cfg.kv_heads  # query heads per key/value head
    kv_count = max(1, cfg.kv_heads // ranks)
    kv_start = rank * hq // group
    per = lambda n: (rank * n // ranks, (rank + 1) * n // ranks)  # noqa: E731
    return Shard(rank=rank, ranks=ranks, heads=(rank * hq, (rank + 1) * hq), kv_heads=(kv_start, kv_start + kv_count),
                 intermediate=per(cfg.intermediate), experts=per(cfg.experts) if cfg.moe_layers else (0, 0),
                 vocab=per(cfg.vocab))


def local_config(cfg, shard):
    """The configuration one rank's attention runs with: its heads and key/value heads."""
    return dataclasses.replace(cfg, heads=shard.heads[1] - shard.heads[0],
                               kv_heads=shard.kv_heads[1] - shard.kv_heads[0])


# ---- quantized matrices -----------------------------------------------------------------------------
def column_shard(m, start, end):
    """Columns [start, end) of a quilt matrix (its tensors by QUILT_KEYS): the same groups, the
    columns' packed weights and scale codes."""
    width = m["q_weight"].shape[1]
    if not (0 <= start < end <= width and start % 8 == 0 and end % 8 == 0):
        raise ShardError(f"columns [{start}, {end}) of {width}: a shard takes whole words of 8 scale codes")
    out = {k: m[k].clone() for k in QUILT_KEYS}
    out["q_weight"] = m["q_weight"][:, start:end].contiguous()
    out["q_scale"] = m["q_scale"][:, start // 8:end // 8].contiguous()
    return out


def row_shard(m, start, end):
    """Rows [start, end) of a quilt matrix stored in row order (identity permutation); start and
    end must be group boundaries that fall on whole packed rows. The shard keeps those groups:
    their packed rows, scales and multipliers, the group table moved to packed row 0 and the group
    map renumbered."""
    height = m["q_invperm"].shape[0]
    groups = m["q_scale"].shape[0]
    if not torch.equal(m["q_perm"].to(torch.int64), torch.arange(height)):
        raise ShardError("a row shard of a matrix whose rows are stored out of order is not a slice of its rows")
    if not 0 <= start < end <= height:
        raise ShardError(f"rows [{start}, {end}) of {height}")
    table = m["q_groups"][:2 * groups].to(torch.int64).view(-1, 2)
    group_of_row = m["q_group_map"][:2 * height].to(torch.int64).view(-1, 2)[:, 0]
    # Bands fill whole packed rows, so row r starts at stream bit sum(bits of the rows before it).
    bit_start = torch.cat([torch.zeros(1, dtype=torch.int64), table[group_of_row, 0].cumsum(0)]).tolist()
    first_row = lambda r: r in (0, height) or bool(group_of_row[r] != group_of_row[r - 1])  # noqa: E731
    if not (first_row(start) and first_row(end) and bit_start[start] % 32 == 0 and bit_start[end] % 32 == 0):
        raise ShardError(f"rows [{start}, {end}) of {height}: a row shard takes whole groups on whole packed rows")
    g0 = int(group_of_row[start])
    g1 = int(group_of_row[end]) if end < height else groups
    p0, p1 = bit_start[start] // 32, bit_start[end] // 32
    group_table = table[g0:g1].clone()
    group_table[:, 1] -= p0
    group_map = m["q_group_map"][:2 * height].view(-1, 2)[start:end].clone()
    group_map[:, 0] -= g0
    perm = torch.arange(end - start, dtype=torch.int16)
    return {"q_weight": m["q_weight"][p0:p1].contiguous(), "q_perm": perm, "q_invperm": perm.clone(),
            "q_scale": m["q_scale"][g0:g1].contiguous(), "q_scale_max": m["q_scale_max"][g0:g1].contiguous(),
            "q_groups": group_table.to(torch.int16).reshape(-1).contiguous(),
            "q_group_map": group_map.reshape(-1).contiguous()}


def _matrix(tensors, name):
    return {k: tensors[f"{name}.{k}"] for k in QUILT_KEYS}


def _put(out, name, m):
    for k, t in m.items():
        out[f"{name}.{k}"] = t


# ---- a rank's tensors -------------------------------------------------------------------------------
def shard_tensors(cfg, tensors, shard):
    """The tensors of one rank, under the whole model's names (experts keep their numbers)."""
    hd = cfg.head_dim
    q_cols = (shard.heads[0] * hd, shard.heads[1] * hd)
    kv_cols = (shard.kv_heads[0] * hd, shard.kv_heads[1] * hd)
    v0, v1 = shard.vocab
    out = {"embed": tensors["embed"][v0:v1].contiguous(), "head": tensors["head"][:, v0:v1].contiguous(),
           "final_norm": tensors["final_norm"].clone()}
    for layer in range(cfg.layers):
        p = f"layers.{layer}."
        for norm in ("attn_norm", "mlp_norm"):
            out[p + norm] = tensors[p + norm].clone()
        _put(out, p + "attn.q", column_shard(_matrix(tensors, p + "attn.q"), *q_cols))
        for proj in "kv":
            _put(out, f"{p}attn.{proj}", column_shard(_matrix(tensors, f"{p}attn.{proj}"), *kv_cols))
        _put(out, p + "attn.o", row_shard(_matrix(tensors, p + "attn.o"), *q_cols))
        if layer in cfg.moe_layers:
            out[p + "moe.gate"] = tensors[p + "moe.gate"].clone()
            for e in shard.local_experts():
                for w in ("w1", "w2", "w3"):
                    name = f"{p}moe.{e}.{w}"
                    _put(out, name, {k: t.clone() for k, t in _matrix(tensors, name).items()})
        else:
            for proj in ("gate", "up"):
                _put(out, f"{p}mlp.{proj}", column_shard(_matrix(tensors, f"{p}mlp.{proj}"), *shard.intermediate))
            _put(out, p + "mlp.down", row_shard(_matrix(tensors, p + "mlp.down"), *shard.intermediate))
    return out


def shard_paths(path, ranks):
    """The rank files of a converted file: model.safetensors -> model.rank0-of-2.safetensors, ..."""
    stem = path[:-len(".safetensors")] if path.endswith(".safetensors") else path
    return [f"{stem}.rank{r}-of-{ranks}.safetensors" for r in range(ranks)]


def write_shards(path, cfg, tensors, ranks, bits=None):
    """Writes the `ranks` rank files of a converted model (its tensors as in the converted file)
    beside `path`; returns their paths."""
    paths = shard_paths(path, ranks)
    for rank, out in enumerate(paths):
        shard = plan(cfg, rank, ranks)
        meta = {"config": json.dumps(dataclasses.asdict(cfg)), "shard": json.dumps(dataclasses.asdict(shard))}
        if bits is not None:
            meta["bits"] = json.dumps(bits)
        write_safetensors(out, shard_tensors(cfg, tensors, shard), meta)
    return paths


def split_file(ext, path, ranks):
    """The rank files of an existing converted file (read with the direct reader)."""
    from convert import load_safetensors

    meta = read_header(path)[2]
    return write_shards(path, read_quantized_config(path), load_safetensors(ext, path), ranks,
                        json.loads(meta["bits"]) if "bits" in meta else None)


def read_shard(path):
    """(Config, Shard) of a rank file, checked against the split the configuration gives."""
    cfg = read_quantized_config(path)
    meta = read_header(path)[2]
    try:
        fields = json.loads(meta["shard"])
        shard = Shard(**{k: tuple(v) if isinstance(v, list) else v for k, v in fields.items()})
    except (KeyError, TypeError, ValueError) as e:
        raise ShardError(f"{path}: not a rank file of a split model ({e})") from None
    if shard != plan(cfg, shard.rank, shard.ranks):
        raise ShardError(f"{path}: its slices are not the split of rank {shard.rank} of {shard.ranks}")
    return cfg, shard


def quantized_names(cfg, shard):
    """The quantized matrices a rank holds."""
    names = []
    for layer in range(cfg.layers):
        for name in projection_names(cfg, layer):
            parts = name.split(".")
            if parts[2] == "moe" and int(parts[3]) not in shard.local_experts():
                continue
            names.append(name)
    return names


def file_weight_bytes(path):
    """Bytes of every tensor of a .safetensors file, from its header."""
    header = read_header(path)[0]
    return sum(info["data_offsets"][1] - info["data_offsets"][0] for info in header.values())


def paths_ready(path, ranks):
    """True when the rank files exist and are newer than the converted file."""
    if not os.path.exists(path):
        return all(os.path.exists(p) for p in shard_paths(path, ranks))
    mtime = os.path.getmtime(path)
    return all(os.path.exists(p) and os.path.getmtime(p) >= mtime for p in shard_paths(path, ranks))
