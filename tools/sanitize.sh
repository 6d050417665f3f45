#!/usr/bin/env bash
# The sanitizer build of the cpu backend (AddressSanitizer + UndefinedBehaviorSanitizer, fiber
# switches annotated) and the test suites run under it. Called by tools/test.sh after the normal
# suites; arguments are passed to pytest (default: the whole Python suite).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-/usr/bin/python3}
BUILD_DIR=${KORVANE_ASAN_BUILD_DIR:-build-asan}
JOBS=${KORVANE_JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_SANITIZE=ON \
      -DKORVANE_OUTPUT_DIR="$PWD/$BUILD_DIR" -DPYTHON_EXECUTABLE="$PY" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "== sanitizer build: native tests"
(cd "$BUILD_DIR" && ./native_tests --gtest_brief=1)
echo "== sanitizer build: python tests"
# The interpreter is not instrumented, so the sanitizer runtimes are preloaded into it.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  KORVANE_EXT_DIR="$PWD/$BUILD_DIR" "$PY" -m pytest -q -p no:cacheprovider tests "$@"
