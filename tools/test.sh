#!/usr/bin/env bash
# Command B: set up, build, and run every test (gfx1100 device compile check, rocm host check,
# native GoogleTest suite, pytest), then the sanitizer build and the suites under it
# (tools/sanitize.sh; skipped when KORVANE_SKIP_SANITIZE=1). A failed compile check fails the run
# after the test suites have run.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
BUILD_DIR=${KORVANE_BUILD_DIR:-build}
PY=${PYTHON:-/usr/bin/python3}
echo "== gfx1100 device compile check"
gfx_rc=0
"$PY" tools/gfx1100_check.py || gfx_rc=$?
echo "== rocm host check (configure, compile and link the rocm build against Debian's HIP)"
rocm_rc=0
"$PY" tools/rocm_host_check.py || rocm_rc=$?
echo "== native tests"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)")
echo "== python tests"
"$PY" -m pytest -q tests "$@"
if [ "${KORVANE_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)"
  tools/sanitize.sh
fi
if [ "$gfx_rc" -ne 0 ]; then
  echo "== gfx1100 device compile check FAILED (see above and $BUILD_DIR/gfx1100/resources.md)"
fi
if [ "$rocm_rc" -ne 0 ]; then
  echo "== rocm host check FAILED (see above)"
fi
if [ "$gfx_rc" -ne 0 ] || [ "$rocm_rc" -ne 0 ]; then
  exit 1
fi
