"""Type stub of the korvane_ext extension module: its 51 functions in their export order.

Arguments are positional only (the module registers no argument names); the names are those of the
C++ declarations (`in_` stands for `in`, a Python keyword). Integers named handle, q_handle, q_attn,
q_mlp, q_moe_mlp, q_gate/q_up/q_down, q_*_proj, w1/w2/w3 and `b` of gemm_half_q_half are object
handles returned by the make_* functions (by safetensors_open for the reader). A meta tensor stands
for an absent optional tensor.
"""

import torch


def pack_rows_4(input: torch.Tensor, output: torch.Tensor, /) -> None: ...
def pack_columns(input: torch.Tensor, output: torch.Tensor, bits: int, /) -> None: ...
def quantize(
    input: torch.Tensor,
    output: torch.Tensor,
    scale: torch.Tensor,
    out_q: torch.Tensor,
    qzero: float,
    maxq: float,
    /,
) -> None: ...
def quantize_err(
    input: torch.Tensor,
    output: torch.Tensor,
    scale: torch.Tensor,
    qzero: float,
    maxq: float,
    err_norm: float,
    min_p: float,
    max_p: float,
    p_grid: int,
    /,
) -> None: ...
def quantize_range(
    quant: torch.Tensor,
    scale: torch.Tensor,
    out_q: torch.Tensor,
    qzero: float,
    maxq: float,
    hessian_inv: torch.Tensor,
    weights: torch.Tensor,
    error: torch.Tensor,
    a: int,
    b: int,
    /,
) -> None: ...
def quantize_range_inplace(
    weights: torch.Tensor,
    scale: torch.Tensor,
    out_q: torch.Tensor,
    qzero: float,
    maxq: float,
    a: int,
    b: int,
    /,
) -> None: ...
def sim_anneal(
    slots: list[list[tuple[int, float]]],
    max_cost: int,
    initial_temp: float,
    cooling_factor: float,
    min_temp: float,
    iterations: int,
    norm: float,
    /,
) -> tuple[list[tuple[int, float]], list[int], float, int, float]: ...
def apply_rep_penalty(
    sequence: torch.Tensor,
    penalty_max: float,
    sustain: int,
    decay: int,
    alpha_frequency: float,
    alpha_presence: float,
    logits: torch.Tensor,
    /,
) -> None: ...
def sample_basic(
    logits: torch.Tensor,
    temperature: float,
    top_k: int,
    top_p: float,
    top_a: float,
    min_p: float,
    tfs: float,
    typical: float,
    random: float,
    output_tokens: torch.Tensor,
    output_probs: torch.Tensor,
    output_kprobs: torch.Tensor,
    output_ktokens: torch.Tensor,
    logit_filter: torch.Tensor,
    mirostat: bool,
    mirostat_mu: list[float],
    mirostat_tau: float,
    mirostat_eta: float,
    post_temperature: float,
    min_temp: float,
    max_temp: float,
    temp_exponent: float,
    smoothing_factor: float,
    skew: float,
    /,
) -> list[float]: ...
def logit_filter_exclusive(filter: torch.Tensor, exclusive_lists: list[list[int]], /) -> None: ...
def fast_fill_cpu_ones_bool(tensor: torch.Tensor, /) -> None: ...
def fast_fadd_cpu(a: torch.Tensor, b: torch.Tensor, /) -> None: ...
def fast_copy_cpu(a: torch.Tensor, b: torch.Tensor, /) -> None: ...
def dump_profile_results() -> None: ...
def safetensors_open(filename: str, /) -> int: ...
def safetensors_close(handle: int, /) -> None: ...
def safetensors_load(handle: int, target: torch.Tensor, offset: int, length: int, /) -> None: ...
def safetensors_pinned_buffer() -> None: ...
def safetensors_free_pinned_buffer() -> None: ...
def make_q_matrix(
    q_weight: torch.Tensor,
    q_perm: torch.Tensor,
    q_invperm: torch.Tensor,
    q_scale: torch.Tensor,
    q_scale_max: torch.Tensor,
    q_groups: torch.Tensor,
    q_group_map: torch.Tensor,
    gptq_qzeros: torch.Tensor,
    gptq_scales: torch.Tensor,
    gptq_g_idx: torch.Tensor,
    bias: torch.Tensor,
    temp_dq: torch.Tensor,
    max_dq_rows: int,
    /,
) -> int: ...
def free_q_matrix(handle: int, /) -> None: ...
def reconstruct(q_handle: int, output: torch.Tensor, /) -> None: ...
def gemm_half_q_half(a: torch.Tensor, b: int, c: torch.Tensor, force_cuda: bool, /) -> None: ...
def matrix_fp16_to_q4(in_: torch.Tensor, out: torch.Tensor, scales: torch.Tensor, /) -> None: ...
def matrix_q4_to_fp16(in_: torch.Tensor, scales: torch.Tensor, out: torch.Tensor, /) -> None: ...
def make_q_attn(
    layernorm: torch.Tensor,
    layernorm_bias: torch.Tensor,
    layernorm_is_rms: bool,
    norm_epsilon: float,
    q_q_proj: int,
    q_k_proj: int,
    q_v_proj: int,
    q_o_proj: int,
    temp_state: torch.Tensor,
    temp_dq: torch.Tensor,
    max_rows: int,
    hidden_size: int,
    num_heads: int,
    num_kv_heads: int,
    head_dim: int,
    max_seq_len: int,
    has_residual: bool,
    neox_style: bool,
    q_norm: torch.Tensor,
    k_norm: torch.Tensor,
    /,
) -> int: ...
def free_q_attn(handle: int, /) -> None: ...
def q_attn_forward_1(
    q_attn: int,
    x: torch.Tensor,
    batch_size: int,
    q_len: int,
    past_len: int,
    past_lens: torch.Tensor,
    q_temp: torch.Tensor,
    k_temp: torch.Tensor,
    v_temp: torch.Tensor,
    sin: torch.Tensor,
    cos: torch.Tensor,
    loras: list[int],
    loras_temp: torch.Tensor,
    /,
) -> None: ...
def q_attn_forward_2(
    q_attn: int,
    x: torch.Tensor,
    attn_output: torch.Tensor,
    batch_size: int,
    q_len: int,
    loras: list[int],
    loras_temp: torch.Tensor,
    /,
) -> None: ...
def q_attn_set_loras(
    q_attn: int,
    q_proj_lora_a: dict[int, torch.Tensor],
    q_proj_lora_b: dict[int, torch.Tensor],
    k_proj_lora_a: dict[int, torch.Tensor],
    k_proj_lora_b: dict[int, torch.Tensor],
    v_proj_lora_a: dict[int, torch.Tensor],
    v_proj_lora_b: dict[int, torch.Tensor],
    o_proj_lora_a: dict[int, torch.Tensor],
    o_proj_lora_b: dict[int, torch.Tensor],
    /,
) -> int: ...
def make_q_mlp(
    layernorm: torch.Tensor,
    layernorm_bias: torch.Tensor,
    layernorm_is_rms: bool,
    norm_epsilon: float,
    q_gate: int,
    q_up: int,
    q_down: int,
    temp_state: torch.Tensor,
    temp_a: torch.Tensor,
    temp_b: torch.Tensor,
    temp_dq: torch.Tensor,
    max_rows: int,
    act_gelu: bool,
    has_residual: bool,
    /,
) -> int: ...
def free_q_mlp(handle: int, /) -> None: ...
def make_q_moe_mlp(
    layernorm: torch.Tensor,
    layernorm_bias: torch.Tensor,
    layernorm_is_rms: bool,
    norm_epsilon: float,
    gate: torch.Tensor,
    num_experts: int,
    num_experts_per_token: int,
    w1: list[int],
    w2: list[int],
    w3: list[int],
    temp_state: torch.Tensor,
    temp_gathered_state: torch.Tensor,
    temp_a: torch.Tensor,
    temp_b: torch.Tensor,
    temp_logits: torch.Tensor,
    temp_dq: torch.Tensor,
    max_rows: int,
    act_gelu: bool,
    /,
) -> int: ...
def free_q_moe_mlp(handle: int, /) -> None: ...
def q_mlp_forward_(q_mlp: int, x: torch.Tensor, loras: list[int], loras_temp: torch.Tensor, /) -> None: ...
def q_mlp_set_loras(
    q_mlp: int,
    gate_proj_lora_a: dict[int, torch.Tensor],
    gate_proj_lora_b: dict[int, torch.Tensor],
    up_proj_lora_a: dict[int, torch.Tensor],
    up_proj_lora_b: dict[int, torch.Tensor],
    down_proj_lora_a: dict[int, torch.Tensor],
    down_proj_lora_b: dict[int, torch.Tensor],
    /,
) -> int: ...
def q_moe_mlp_forward_(q_moe_mlp: int, x: torch.Tensor, /) -> None: ...
def fp16_to_fp8(
    in_tensor: torch.Tensor,
    out_tensor: torch.Tensor,
    batch_size: int,
    offset: int,
    width: int,
    /,
) -> None: ...
def fp8_to_fp16(
    in_tensor: torch.Tensor,
    out_tensor: torch.Tensor,
    batch_size: int,
    offset: int,
    width: int,
    /,
) -> None: ...
def fp16_to_q4_kv(
    k_in: torch.Tensor,
    k_out: torch.Tensor,
    k_scales: torch.Tensor,
    v_in: torch.Tensor,
    v_out: torch.Tensor,
    v_scales: torch.Tensor,
    batch_size: int,
    offset: int,
    width: int,
    /,
) -> None: ...
def q4_to_fp16_kv(
    k_in: torch.Tensor,
    k_out: torch.Tensor,
    k_scales: torch.Tensor,
    v_in: torch.Tensor,
    v_out: torch.Tensor,
    v_scales: torch.Tensor,
    batch_size: int,
    offset: int,
    width: int,
    /,
) -> None: ...
def had_paley(h: torch.Tensor, /) -> None: ...
def had_paley2(h: torch.Tensor, /) -> None: ...
def gemm_half_half_half(
    a: torch.Tensor,
    b: torch.Tensor,
    c: torch.Tensor,
    alpha: float,
    beta: float,
    force_cublas: bool,
    /,
) -> None: ...
def rms_norm(x: torch.Tensor, w: torch.Tensor, y: torch.Tensor, epsilon: float, /) -> None: ...
def rms_norm_(x: torch.Tensor, w: torch.Tensor, epsilon: float, /) -> None: ...
def layer_norm(
    x: torch.Tensor,
    w: torch.Tensor,
    b: torch.Tensor,
    y: torch.Tensor,
    epsilon: float,
    /,
) -> None: ...
def layer_norm_(x: torch.Tensor, w: torch.Tensor, b: torch.Tensor, epsilon: float, /) -> None: ...
def head_norm(
    x: torch.Tensor,
    w: torch.Tensor,
    b: torch.Tensor,
    y: torch.Tensor,
    epsilon: float,
    /,
) -> None: ...
def head_norm_(x: torch.Tensor, w: torch.Tensor, b: torch.Tensor, epsilon: float, /) -> None: ...
def rope_(
    x: torch.Tensor,
    sin: torch.Tensor,
    cos: torch.Tensor,
    past_len: int,
    num_heads: int,
    head_dim: int,
    offsets: torch.Tensor,
    neox_style: bool,
    /,
) -> None: ...
