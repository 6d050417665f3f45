import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The module is built into the source tree (or into KORVANE_EXT_DIR when a build puts it elsewhere).
sys.path.insert(0, os.environ.get("KORVANE_EXT_DIR", ROOT))
sys.path.insert(0, os.path.join(ROOT, "tests"))


@pytest.fixture(scope="session")
def ext():
    import korvane_ext

    return korvane_ext


@pytest.fixture(autouse=True)
def seeded_torch():
    """Every test draws its random inputs from the same seed, whatever ran before it."""
    import torch

    torch.manual_seed(20261222)
