"""The module's surface: the fixed export order, docstrings, positional arguments, handles."""
import subprocess
import sys

import pytest
import torch

EXPORTS = [
    "pack_rows_4", "pack_columns", "quantize", "quantize_err", "quantize_range", "quantize_range_inplace",
    "sim_anneal", "apply_rep_penalty", "sample_basic", "logit_filter_exclusive", "fast_fill_cpu_ones_bool",
    "fast_fadd_cpu", "fast_copy_cpu", "dump_profile_results", "safetensors_open", "safetensors_close",
    "safetensors_load", "safetensors_pinned_buffer", "safetensors_free_pinned_buffer", "make_q_matrix",
    "free_q_matrix", "reconstruct", "gemm_half_q_half", "matrix_fp16_to_q4", "matrix_q4_to_fp16", "make_q_attn",
    "free_q_attn", "q_attn_forward_1", "q_attn_forward_2", "q_attn_set_loras", "make_q_mlp", "free_q_mlp",
    "make_q_moe_mlp", "free_q_moe_mlp", "q_mlp_forward_", "q_mlp_set_loras", "q_moe_mlp_forward_", "fp16_to_fp8",
    "fp8_to_fp16", "fp16_to_q4_kv", "q4_to_fp16_kv", "had_paley", "had_paley2", "gemm_half_half_half", "rms_norm",
    "rms_norm_", "layer_norm", "layer_norm_", "head_norm", "head_norm_", "rope_",
]


def test_exports_in_fixed_order(ext):
    assert len(EXPORTS) == 51
    names = [n for n in ext.__dict__ if not n.startswith("__")]
    assert names == EXPORTS
    assert ext.__doc__ is None


@pytest.mark.parametrize("name", EXPORTS)
def test_docstring_is_signature_then_name(ext, name):
    doc = getattr(ext, name).__doc__
    first, _, rest = doc.partition("\n")
    assert first.startswith(name + "(")
    assert rest.strip() == name


@pytest.mark.parametrize("name", ["free_q_matrix", "free_q_attn", "free_q_mlp", "free_q_moe_mlp"])
def test_free_ignores_zero(ext, name):
    getattr(ext, name)(0)


@pytest.mark.parametrize(
    "call",
    [
        lambda ext: ext.free_q_matrix(12345),
        lambda ext: ext.free_q_attn(2**63),
        lambda ext: ext.reconstruct(8, torch.zeros(1, dtype=torch.half)),
        lambda ext: ext.safetensors_close(77),
    ],
)
def test_unknown_handles_are_refused(ext, call):
    with pytest.raises(RuntimeError, match="handle"):
        call(ext)


def test_dump_profile_results_prints_nothing():
    code = "import korvane_ext; korvane_ext.dump_profile_results()"
    import os

    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = env.get("KORVANE_EXT_DIR", root)
    out = subprocess.run([sys.executable, "-c", "import torch; " + code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
