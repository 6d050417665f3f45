"""Packaging: `pip install .` into a temporary prefix, then the module used from outside the checkout.

The install builds through setup.py in the repository's build/ folder (up to date after the build,
so nothing is compiled again) and installs the module with its type stub. A fresh interpreter,
started in another directory with only the install folder added to its path, imports it from there
and runs a host routine and a kernel; the installed stub must list every export in order with the
module's own argument types, positional only.
"""

import ast
import glob
import json
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("KORVANE_EXT_DIR")),
    reason="the install packages the normal build; this run tests another build of the module")

# Run in the installed copy, from outside the checkout: where it was imported from, the first line
# of every export's docstring (pybind11's signature), and two calls checked by their definitions.
PROBE = r"""
import json, sys, torch
import korvane_ext as k
out = {"file": k.__file__, "exports": [(n, getattr(k, n).__doc__.splitlines()[0])
                                        for n in k.__dict__ if not n.startswith("_")]}
h = torch.full((12, 12), float("nan"), dtype=torch.float16)
k.had_paley(h)  # a Hadamard matrix of order 12: entries +-1 and H H^T = 12 I
hf = h.float()
out["hadamard"] = bool(((hf == 1) | (hf == -1)).all()) and bool((hf @ hf.T == 12 * torch.eye(12)).all())
x = torch.linspace(-2, 2, 3 * 64, dtype=torch.float32).reshape(3, 64)
w = torch.linspace(0.5, 1.5, 64, dtype=torch.float32)
y = torch.empty(3, 64, dtype=torch.float16)
k.rms_norm(x.half(), w.half(), y, 1e-6)  # y = x / sqrt(mean(x^2) + eps) * w, per row
xh, wh = x.half().float(), w.half().float()
want = xh / torch.sqrt((xh * xh).mean(dim=1, keepdim=True) + 1e-6) * wh
out["rms_norm_error"] = float((y.float() - want).abs().max())
print(json.dumps(out))
"""

TYPES = {"at::Tensor": "torch.Tensor", "List": "list", "Tuple": "tuple", "Dict": "dict"}


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    proc = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
                           "--prefix", str(prefix), ROOT], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    modules = glob.glob(os.path.join(str(prefix), "**", "korvane_ext*.so"), recursive=True)
    assert len(modules) == 1, modules
    site = os.path.dirname(modules[0])
    outside = tmp_path_factory.mktemp("elsewhere")
    env = dict(os.environ, PYTHONPATH=site)
    env.pop("KORVANE_EXT_DIR", None)
    run = subprocess.run([sys.executable, "-c", PROBE], cwd=str(outside), env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-3000:]
    return site, json.loads(run.stdout.strip().splitlines()[-1])


def test_installed_module_is_imported_from_the_prefix_and_runs(installed):
    site, probe = installed
    assert os.path.dirname(os.path.realpath(probe["file"])) == os.path.realpath(site)
    assert not os.path.realpath(probe["file"]).startswith(ROOT + os.sep)
    assert len(probe["exports"]) == 51
    assert probe["hadamard"]
    assert probe["rms_norm_error"] < 2e-2  # half output: about 1e-3 relative on values up to ~3


def parse_signature(doc):
    """'name(arg0: T0, arg1: T1) -> R' -> (name, [T0, T1], R) with the stub's spelling of the types."""
    m = re.fullmatch(r"(\w+)\((.*)\) -> (.+)", doc)
    assert m, doc
    types, depth, cur = [], 0, ""
    for ch in m.group(2):
        depth += {"[": 1, "]": -1}.get(ch, 0)
        if ch == "," and depth == 0:
            types.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        types.append(cur)

    def spell(t):
        for a, b in TYPES.items():
            t = re.sub(r"\b%s\b" % re.escape(a), b, t)
        return t.strip()

    return m.group(1), [spell(t.split(":", 1)[1]) for t in types], spell(m.group(3))


def test_installed_stub_matches_the_module(installed):
    site, probe = installed
    with open(os.path.join(site, "korvane_ext.pyi")) as f:
        tree = ast.parse(f.read())
    stub = [n for n in tree.body if isinstance(n, ast.FunctionDef)]
    assert [n.name for n in stub] == [name for name, _ in probe["exports"]]
    for node, (name, doc) in zip(stub, probe["exports"]):
        _, types, ret = parse_signature(doc)
        args = node.args
        assert not args.args and not args.kwonlyargs and not args.vararg and not args.kwarg, name  # positional only
        assert [ast.unparse(a.annotation) for a in args.posonlyargs] == types, name
        assert ast.unparse(node.returns) == ret, name
        assert all(re.fullmatch(r"[a-z][a-z0-9_]*", a.arg) and not re.fullmatch(r"arg\d+", a.arg)
                   for a in args.posonlyargs), name  # the declarations' names, not pybind11's placeholders

