"""Generation with the example's model split over several ranks (tensor and expert parallel) with
torch.distributed, each rank running this module's blocks on its own shard.

Every rank loads only its own rank file (shard.py cuts them from the converted model) and builds
its own QMatrix, QAttn, QMLP and QMoEMLP objects over it. Per layer: the attention block on the
rank's heads, then one all_reduce of the output projection's partial sums; the MLP on the rank's
intermediate columns (or the mixture of experts on the rank's experts, routed on every rank), then
one all_reduce. The embedding and the head hold a slice of the vocabulary each (an all_reduce and
an all_gather); the final norm and sampling run on every rank with the same random values, so every
rank keeps the same tokens. The residual is added once: rank 0's blocks add into the hidden state,
the other ranks' blocks write their partial sums alone.

    /usr/bin/python3 examples/parallel.py --ranks N [--model FILE] [--tokens N] [--json]
    torchrun --nproc-per-node N examples/parallel.py --model FILE [--backend nccl --device cuda]

`--ranks N` starts N local processes with the variables torchrun sets (RANK, WORLD_SIZE,
MASTER_ADDR=127.0.0.1, MASTER_PORT); without it the process is one rank of a job that torchrun
(or the user) started. Rank 0 then runs the same shards in one process and reports the agreement.
"""
import argparse
import json
import os
import random
import socket
import subprocess
import sys
import time
from datetime import timedelta

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.environ.get("KORVANE_EXT_DIR", os.path.dirname(HERE)))

from convert import CheckpointError, load_safetensors, pack_quilt  # noqa: E402
from runtime import META, QUILT_KEYS, QuantizedModel, sample  # noqa: E402
from shard import (ShardError, file_weight_bytes, local_config, paths_ready, quantized_names, read_shard,  # noqa: E402
                   shard_paths, split_file)
from task import EVAL_SEED, MarkovCopyTask  # noqa: E402
from tiny_model import attention, rope_tables  # noqa: E402

MAX_ROWS = 128
# Sequences generated side by side. With at least five rows in every call the quantized GEMM takes
# its fixed work-group size rule; with four or fewer it tunes the size on live calls, alternating
# the two sizes per matrix shape and process, so the ranks (one process each) and the single
# process (every rank's matrices of a shape in one table) would run different kernel variants for
# the same call: equal within half precision, but a sampled token can part where the random value
# falls between two nearly equal cumulative probabilities.
BATCH = 5
DEFAULT_OUT = os.path.join("main_job_out", "parallel")


def nbytes(t):
    return t.numel() * t.element_size()


class RankModel:
    """One rank's share of the model, built from its rank file: the matrices, blocks, caches and
    scratch buffers of its heads, intermediate columns, experts and vocabulary slice."""

    def __init__(self, ext, path, max_rows=MAX_ROWS, device="cpu"):
        cfg, shard = read_shard(path)
        self.ext, self.cfg, self.shard, self.max_rows, self.device = ext, cfg, shard, max_rows, device
        self.local = local_config(cfg, shard)
        self.t = {k: v.to(device) for k, v in load_safetensors(ext, path).items()}
        self.weight_bytes = sum(nbytes(t) for t in self.t.values())
        hd, h, lc = cfg.head_dim, cfg.hidden, self.local
        names = quantized_names(cfg, shard)
        width = max(self.t[f"{n}.q_weight"].shape[1] for n in names)
        height = max(self.t[f"{n}.q_invperm"].shape[0] for n in names)
        inter = max(shard.intermediate[1] - shard.intermediate[0], cfg.intermediate if cfg.moe_layers else 0)
        z = lambda *shape: torch.zeros(*shape, dtype=torch.half, device=device)  # noqa: E731
        self.temp_dq = z(height * width)
        self.temp_state, self.temp_gathered = z(max_rows, h), z(max_rows, h)
        self.temp_a, self.temp_b = z(max_rows, inter), z(max_rows, inter)
        self.temp_logits = z(max_rows, max(cfg.experts, 1))
        self.q_temp = z(max_rows, lc.heads * hd)
        self.k_temp, self.v_temp = z(max_rows, lc.kv_heads * hd), z(max_rows, lc.kv_heads * hd)
        self.sin, self.cos = (t.to(device) for t in rope_tables(cfg))
        self.matrices = {name: self._make_matrix({k: self.t[f"{name}.{k}"] for k in QUILT_KEYS}) for name in names}
        idle = self._idle_expert() if cfg.moe_layers and len(shard.local_experts()) < cfg.experts else None
        first = shard.rank == 0  # the one rank whose blocks add into the hidden state
        self.attn, self.mlp = [], []
        for layer in range(cfg.layers):
            m = lambda p: self.matrices[f"layers.{layer}.{p}"]  # noqa: E731
            self.attn.append(ext.make_q_attn(
                self.t[f"layers.{layer}.attn_norm"], META, True, cfg.eps, m("attn.q"), m("attn.k"), m("attn.v"),
                m("attn.o"), self.temp_state, self.temp_dq, max_rows, h, lc.heads, lc.kv_heads, hd, cfg.max_seq,
                first, True, META, META))
            if layer in cfg.moe_layers:
                # The block routes over every expert; the slots of other ranks' experts hold an
                # expert whose down projection is zero, so their rows gain exactly nothing here.
                w = [[m(f"moe.{e}.{p}") if e in shard.local_experts() else idle[p] for e in range(cfg.experts)]
                     for p in ("w1", "w2", "w3")]
                self.mlp.append(("moe", ext.make_q_moe_mlp(
                    self.t[f"layers.{layer}.mlp_norm"], META, True, cfg.eps, self.t[f"layers.{layer}.moe.gate"],
                    cfg.experts, cfg.experts_per_token, w[0], w[1], w[2], self.temp_state, self.temp_gathered,
                    self.temp_a, self.temp_b, self.temp_logits, self.temp_dq, max_rows, False)))
            else:
                self.mlp.append(("mlp", ext.make_q_mlp(
                    self.t[f"layers.{layer}.mlp_norm"], META, True, cfg.eps, m("mlp.gate"), m("mlp.up"),
                    m("mlp.down"), self.temp_state, self.temp_a, self.temp_b, self.temp_dq, max_rows, False, first)))
        self.reset()

    def _make_matrix(self, t):
        height = t["q_invperm"].shape[0]
        return self.ext.make_q_matrix(*(t[k] for k in QUILT_KEYS), META, META, META, META, self.temp_dq, height)

    def _idle_expert(self):
        """{w1, w2, w3: matrix} of an expert that contributes zero: 2-bit codes at the zero point
        and zero multipliers (every weight dequantizes to 0). One pair of matrices serves every
        slot of every layer; its bytes count among the rank's weights."""
        cfg, out = self.cfg, {}
        for key, (rows, cols) in (("w1", (cfg.hidden, cfg.intermediate)), ("w2", (cfg.intermediate, cfg.hidden))):
            groups = rows // 32
            packed = pack_quilt(self.ext, torch.full((rows, cols), 2, dtype=torch.int16),
                                torch.zeros(groups, cols, dtype=torch.int32), torch.zeros(groups, dtype=torch.half), 2)
            packed = {k: v.to(self.device) for k, v in packed.items()}
            for k, v in packed.items():  # kept alive with the other tensors
                self.t[f"idle_expert.{key}.{k}"] = v
            self.weight_bytes += sum(nbytes(v) for v in packed.values())
            out[key] = self.matrices[f"idle_expert.{key}"] = self._make_matrix(packed)
        out["w3"] = out["w1"]
        return out

    close = QuantizedModel.close  # blocks first, then matrices: the same fields as the whole model's

    def reset(self, batch=1):
        lc = self.local
        self.batch = batch
        shape = (batch, self.cfg.max_seq, lc.kv_heads, self.cfg.head_dim)
        self.k_cache = [torch.zeros(shape, dtype=torch.half, device=self.device) for _ in range(self.cfg.layers)]
        self.v_cache = [torch.zeros(shape, dtype=torch.half, device=self.device) for _ in range(self.cfg.layers)]

    # The parts of one forward over rows = batch x t (sequence-major). Each takes the rank's own
    # copy of the hidden state and returns the rank's contribution, in float, to the sum that the
    # next all_reduce forms (float sums of a few halves do not depend on their order).
    def embed(self, ids):
        v0, v1 = self.shard.vocab
        mine = (ids >= v0) & (ids < v1)
        out = torch.zeros(len(ids), self.cfg.hidden, device=self.device)
        out[mine] = self.t["embed"][ids[mine] - v0].float()
        return out

    def attention(self, layer, x, past):
        ext, lc, b = self.ext, self.local, self.batch
        rows = x.shape[0]
        t = rows // b
        q, k, v = self.q_temp[:rows], self.k_temp[:rows], self.v_temp[:rows]
        ext.q_attn_forward_1(self.attn[layer], x, b, t, past, META, q, k, v, self.sin, self.cos, [], META)
        self.k_cache[layer][:, past:past + t] = k.view(b, t, lc.kv_heads, lc.head_dim)
        self.v_cache[layer][:, past:past + t] = v.view(b, t, lc.kv_heads, lc.head_dim)
        qh = q.view(b, t, lc.heads, lc.head_dim)
        o = torch.cat([attention(qh[i], self.k_cache[layer][i, :past + t], self.v_cache[layer][i, :past + t], lc,
                                 past) for i in range(b)]).contiguous()
        ext.q_attn_forward_2(self.attn[layer], x, o, b, t, [], META)  # rank 0: x + o·W_o; others: o·W_o
        return x.float()

    def feed_forward(self, layer, x):
        kind, handle = self.mlp[layer]
        if kind == "mlp":
            self.ext.q_mlp_forward_(handle, x, [], META)  # rank 0: x + down(...); others: down(...)
            return x.float()
        # The expert block always adds into its input (it normalizes that same input first): the
        # other ranks hand on what their experts added.
        before = None if self.shard.rank == 0 else x.float()
        self.ext.q_moe_mlp_forward_(handle, x)
        return x.float() if before is None else x.float() - before

    def head(self, x):
        y = torch.empty_like(x)
        self.ext.rms_norm(x, self.t["final_norm"], y, self.cfg.eps)
        logits = torch.empty(x.shape[0], self.shard.vocab[1] - self.shard.vocab[0], dtype=torch.half,
                             device=self.device)
        self.ext.gemm_half_half_half(y, self.t["head"], logits, 1.0, 0.0, False)
        return logits


class TorchDistributed:
    """The contributions of the ranks of a torch.distributed job (this process holds one)."""

    def __init__(self, dist):
        self.dist = dist

    def sum(self, parts):
        (part,) = parts
        self.dist.all_reduce(part)
        return part

    def gather(self, parts):
        (part,) = parts
        pieces = [torch.empty_like(part) for _ in range(self.dist.get_world_size())]
        self.dist.all_gather(pieces, part.contiguous())
        return torch.cat(pieces, dim=-1)


class OneProcess:
    """Every rank's contributions in this process: summed in rank order, gathered in rank order."""

    @staticmethod
    def sum(parts):
        out = parts[0]
        for p in parts[1:]:
            out += p
        return out

    @staticmethod
    def gather(parts):
        return torch.cat(parts, dim=-1)


class ParallelModel:
    """The model run by `models` (this process's ranks) whose contributions meet in `group`, over
    `batch` sequences that advance together."""

    def __init__(self, models, group, batch):
        self.models, self.group, self.batch = models, group, batch
        self.cfg = models[0].cfg
        self.past = 0
        for m in models:
            m.reset(batch)

    def _copies(self, x):
        return [x] if len(self.models) == 1 else [x.clone() for _ in self.models]

    def forward(self, tokens):
        """Logits (float, batch x t x vocab) of the new tokens (batch x t), on every rank."""
        ids = torch.as_tensor(tokens, dtype=torch.long)
        b, t = ids.shape
        past, g = self.past, self.group
        if b != self.batch or not 0 < b * t <= self.models[0].max_rows or past + t > self.cfg.max_seq:
            raise ValueError(f"forward of {b} x {t} tokens at position {past}")
        x = g.sum([m.embed(ids.reshape(-1).to(m.device)) for m in self.models]).half()
        for layer in range(self.cfg.layers):
            x = g.sum([m.attention(layer, y, past) for m, y in zip(self.models, self._copies(x))]).half()
            x = g.sum([m.feed_forward(layer, y) for m, y in zip(self.models, self._copies(x))]).half()
        self.past += t
        return g.gather([m.head(x) for m in self.models]).float().cpu().view(b, t, -1)

    def forward_all(self, tokens):
        n = max(1, self.models[0].max_rows // self.batch)
        return torch.cat([self.forward([s[i:i + n] for s in tokens]) for i in range(0, len(tokens[0]), n)], dim=1)


def generate(ext, model, prompts, steps, seed):
    """(generated tokens per sequence, logits of every step (batch x steps x vocab), seconds per
    step): the sampling chain fed with one seeded stream of random values, sequence after sequence
    at every step."""
    rng = random.Random(seed)
    sequences, rows = [list(p) for p in prompts], []
    logits = model.forward_all(prompts)[:, -1]
    t0 = time.perf_counter()
    for step in range(steps):
        rows.append(logits)
        for seq, row in zip(sequences, logits):
            seq.append(sample(ext, row, seq, rng)[0])
        if step < steps - 1:
            logits = model.forward([[seq[-1]] for seq in sequences])[:, -1]
    per_step = (time.perf_counter() - t0) / max(1, steps - 1)
    return [seq[len(p):] for seq, p in zip(sequences, prompts)], torch.stack(rows, dim=1), per_step


def prompts_of(cfg, batch, length):
    """`batch` prompts of held-out sequences of the example's task."""
    return MarkovCopyTask(cfg.vocab).sample(batch, min(length, cfg.max_seq // 2), EVAL_SEED).tolist()


def compare(tokens, logits, ref_tokens, ref_logits):
    """Largest logit difference over the steps both runs reached with the same tokens before them,
    and whether the tokens agree."""
    diff = 0.0
    for seq, row, ref_seq, ref_row in zip(tokens, logits, ref_tokens, ref_logits):
        same = 0
        while same < len(seq) and seq[same] == ref_seq[same]:
            same += 1
        steps = min(len(seq), same + 1)
        diff = max(diff, float((row[:steps] - ref_row[:steps]).abs().max()))
    return diff, tokens == ref_tokens


def unsharded_logits(ext, path, prompts, tokens):
    """Teacher-forced logits (batch x steps x vocab) of the whole converted model (the example's
    runtime, one sequence at a time) at the generation's steps."""
    model = QuantizedModel(ext, path, max_rows=32)
    try:
        out = []
        for prompt, seq in zip(prompts, tokens):
            model.reset()
            out.append(model.forward_all(list(prompt) + list(seq[:-1]))[len(prompt) - 1:])
        return torch.stack(out)
    finally:
        model.close()


# ---- one rank ---------------------------------------------------------------------------------------
def run_rank(args):
    """One rank of a job started by torchrun or by --ranks (RANK, WORLD_SIZE, MASTER_ADDR,
    MASTER_PORT in the environment). Rank 0 prints the report."""
    import torch.distributed as dist
    import korvane_ext as ext

    rank, world = int(os.environ["RANK"]), int(os.environ["WORLD_SIZE"])
    say = print if rank == 0 and not args.json else (lambda *a, **k: None)
    device = args.device
    if device == "cuda":
        device = f"cuda:{int(os.environ.get('LOCAL_RANK', rank))}"
        torch.cuda.set_device(device)
    paths = shard_paths(args.model, world)
    dist.init_process_group(args.backend, init_method="env://", timeout=timedelta(seconds=args.timeout))
    try:
        if not os.path.exists(paths[rank]):
            raise ShardError(f"{paths[rank]} is missing: split the model first (convert.py --shards {world})")
        t0 = time.perf_counter()
        model = RankModel(ext, paths[rank], device=device)
        if model.shard.ranks != world or model.shard.rank != rank:
            raise ShardError(f"{paths[rank]} is rank {model.shard.rank} of {model.shard.ranks}, not {rank} of {world}")
        say(f"rank 0 of {world} ({args.backend}): {model.weight_bytes} weight bytes, "
            f"loaded in {time.perf_counter() - t0:.1f} s")
        prompts = prompts_of(model.cfg, args.batch, args.prompt_tokens)
        steps = min(args.tokens, model.cfg.max_seq - len(prompts[0]))
        tokens, logits, per_step = generate(ext, ParallelModel([model], TorchDistributed(dist), args.batch),
                                            prompts, steps, args.seed)
        every = [None] * world
        dist.all_gather_object(every, {"tokens": tokens, "weight_bytes": model.weight_bytes, "per_step": per_step})
        model.close()
    finally:
        dist.destroy_process_group()
    if rank != 0:
        return
    say(f"generated {steps} tokens for each of {args.batch} sequences on {world} ranks, "
        f"{args.batch / per_step:.1f} tokens/s; the first: {tokens[0]}")
    ranks_agree = all(e["tokens"] == tokens for e in every)
    report = {"ranks": world, "max_logit_diff": None, "tokens_agree": None,
              "weight_bytes_per_rank": [e["weight_bytes"] for e in every],
              "weight_bytes_single": file_weight_bytes(args.model) if os.path.exists(args.model) else None,
              "backend": args.backend, "steps": steps, "batch": args.batch, "tokens": tokens,
              "ranks_agree": ranks_agree, "tokens_per_s_per_rank": [args.batch / e["per_step"] for e in every]}
    if args.compare:
        compare_one_process(ext, args, paths, device, prompts, steps, tokens, logits, report)
    single_bytes = report["weight_bytes_single"]
    say("weight bytes per rank: " + ", ".join(
        f"{b}" + (f" ({b / single_bytes:.3f} of {single_bytes})" if single_bytes else "")
        for b in report["weight_bytes_per_rank"]))
    if args.json:
        print(json.dumps(report))


def compare_one_process(ext, args, paths, device, prompts, steps, tokens, logits, report):
    """The same shards run in this one process (and the whole model, when its file is here),
    against the ranks' tokens and logits; fills in the report."""
    say = (lambda *a, **k: None) if args.json else print
    # The same shards in this one process, for the comparison.
    single = [RankModel(ext, p, device=device) for p in paths]
    try:
        ref_tokens, ref_logits, _ = generate(ext, ParallelModel(single, OneProcess(), args.batch), prompts, steps,
                                             args.seed)
    finally:
        for m in single:
            m.close()
    diff, agree = compare(tokens, logits, ref_tokens, ref_logits)
    report.update(max_logit_diff=diff, tokens_agree=bool(agree and report["ranks_agree"]),
                  single_process_tokens=ref_tokens, max_abs_logit=float(ref_logits.abs().max()))
    if os.path.exists(args.model):
        whole = unsharded_logits(ext, args.model, prompts, tokens)
        report["max_logit_diff_unsharded"] = float((whole - logits).abs().max())
    say(f"single process, same shards: tokens {'agree' if report['tokens_agree'] else 'DIFFER'}, "
        f"max logit difference {diff:.3g} (largest logit {report['max_abs_logit']:.3g})")
    if report.get("max_logit_diff_unsharded") is not None:
        say(f"whole model in one process: max logit difference {report['max_logit_diff_unsharded']:.3g}")

# ---- local launch -----------------------------------------------------------------------------------
def prepare(args):
    """The converted model and its rank files for args.ranks ranks (converted or split if missing)."""
    import korvane_ext as ext

    if not os.path.exists(args.model):
        from convert import convert_checkpoint

        if args.checkpoint is None:
            from main import DEFAULT_CHECKPOINT
            args.checkpoint = DEFAULT_CHECKPOINT
        os.makedirs(os.path.dirname(os.path.abspath(args.model)), exist_ok=True)
        say = (lambda *a, **k: None) if args.json else print
        torch.manual_seed(0)
        convert_checkpoint(ext, args.checkpoint, args.model, args.bpw, args.calib_tokens, args.heldout_tokens,
                           say=say, shards=args.ranks)
    elif not paths_ready(args.model, args.ranks):
        split_file(ext, args.model, args.ranks)


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def launch(args):
    """Starts args.ranks local processes of this script, one rank each, on the loopback interface;
    returns the first failing exit status (0 when all succeed)."""
    n = args.ranks
    cores = len(os.sched_getaffinity(0))
    share = str(max(1, cores // n))
    port = str(free_loopback_port())
    command = [sys.executable, os.path.abspath(__file__), "--model", os.path.abspath(args.model),
               "--tokens", str(args.tokens), "--batch", str(args.batch), "--prompt-tokens", str(args.prompt_tokens),
               "--seed", str(args.seed),
               "--backend", args.backend, "--device", args.device, "--timeout", str(args.timeout)]
    command += ["--json"] * args.json + ["--no-compare"] * (not args.compare)
    procs = []
    for rank in range(n):
        env = dict(os.environ, RANK=str(rank), LOCAL_RANK=str(rank), WORLD_SIZE=str(n), LOCAL_WORLD_SIZE=str(n),
                   MASTER_ADDR="127.0.0.1", MASTER_PORT=port)
        env.setdefault("GLOO_SOCKET_IFNAME", "lo")  # gloo's connections between the ranks stay on loopback
        env.setdefault("KORVANE_CPU_DEVICE_WORKERS", share)  # the cores shared out between the ranks
        env.setdefault("OMP_NUM_THREADS", share)
        procs.append(subprocess.Popen(command, env=env))
    status = 0
    try:
        while procs:
            for p in list(procs):
                code = p.poll()
                if code is None:
                    continue
                procs.remove(p)
                if code and not status:
                    status = code
                    for other in procs:  # the others would wait for the failed rank until the timeout
                        other.terminate()
            time.sleep(0.05)
    finally:
        for p in procs:
            p.kill()
            p.wait()
    return status


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--ranks", type=int, default=None, help="start this many local ranks (else: one rank of a "
                    "torchrun job, from RANK and WORLD_SIZE)")
    ap.add_argument("--model", default=os.path.join(DEFAULT_OUT, "model-quilt.safetensors"),
                    help="the converted model; its rank files are FILE.rankR-of-N.safetensors beside it")
    ap.add_argument("--checkpoint", default=None, help="with --ranks, the checkpoint to convert when --model is "
                    "missing (default: the example's trained model)")
    ap.add_argument("--bpw", type=float, default=4.5)
    ap.add_argument("--calib-tokens", type=int, default=4096)
    ap.add_argument("--heldout-tokens", type=int, default=0)
    ap.add_argument("--tokens", type=int, default=16, help="tokens to generate per sequence")
    ap.add_argument("--batch", type=int, default=BATCH, help="sequences generated side by side")
    ap.add_argument("--prompt-tokens", type=int, default=16)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--backend", default="gloo", help="torch.distributed backend: gloo (CPU tensors) or nccl "
                    "(RCCL on ROCm, with --device cuda)")
    ap.add_argument("--device", choices=("cpu", "cuda"), default="cpu")
    ap.add_argument("--timeout", type=float, default=300.0, help="seconds a rank waits for the others")
    ap.add_argument("--json", action="store_true", help="end with the report as one JSON line")
    ap.add_argument("--no-compare", dest="compare", action="store_false", help="skip rank 0's run of every "
                    "rank file in one process (for jobs whose rank files are not all on rank 0's machine)")
    args = ap.parse_args(argv)
    if min(args.tokens, args.prompt_tokens, args.batch, args.ranks or 1) < 1 or args.batch > MAX_ROWS:
        ap.error(f"--tokens, --prompt-tokens, --batch and --ranks must be positive, --batch at most {MAX_ROWS}")
    try:
        if args.ranks is not None:
            prepare(args)
            sys.exit(launch(args))
        if "RANK" not in os.environ or "WORLD_SIZE" not in os.environ:
            ap.error("give --ranks N, or start the ranks with torchrun (RANK and WORLD_SIZE unset)")
        run_rank(args)
    except (CheckpointError, ShardError, OSError) as e:
        sys.exit(f"parallel.py: {e}")


if __name__ == "__main__":
    main()
