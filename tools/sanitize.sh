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

# Every kernel's __shared__ arrays are thread-local, so an executable that links the kernels (the
# native tests) carries about 16 MB of static TLS, which glibc places on each thread's stack: with
# the default 8 MB limit a thread is left with a few KiB of stack, too little for the sanitizers'
# interceptors. Threads get a larger stack here (the module is loaded with dlopen: its TLS is
# allocated apart from the stacks).
ulimit -s 65536 2>/dev/null || ulimit -s unlimited 2>/dev/null || true
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "== sanitizer build: native tests"
(cd "$BUILD_DIR" && ./native_tests --gtest_brief=1)
echo "== sanitizer build: python tests"
# The interpreter is not instrumented, so the sanitizer runtimes are preloaded into it.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  KORVANE_EXT_DIR="$PWD/$BUILD_DIR" "$PY" -m pytest -q -p no:cacheprovider tests "$@"
