#!/usr/bin/env bash
# Installs what the project needs on Debian 12 (as root) and builds the cpu build into build/.
# Idempotent: packages already present are not fetched again, the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(cmake ninja-build g++ python3-torch libtorch-dev pybind11-dev python3-pybind11 python3-pytest
          python3-numpy libboost-context-dev libopenblas-dev libgtest-dev python3-matplotlib
          hipcc rocm-device-libs llvm-15 clang-15 libamdhip64-dev python3-dev python3-setuptools python3-pip)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

BUILD_DIR=${KORVANE_BUILD_DIR:-build}
JOBS=${KORVANE_JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYTHON_EXECUTABLE=${PYTHON:-/usr/bin/python3} >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
