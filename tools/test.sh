#!/usr/bin/env bash
# Command B: set up, build, and run every test (native GoogleTest suite, then pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
BUILD_DIR=${KORVANE_BUILD_DIR:-build}
PY=${PYTHON:-/usr/bin/python3}
echo "== native tests"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)")
echo "== python tests"
"$PY" -m pytest -q tests "$@"
