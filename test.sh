#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root), builds, and runs every test.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
jobs=$(nproc)

# --- Packages -------------------------------------------------------------------------------
packages=(
  cmake g++ make pkg-config zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev libasound2-dev libcli11-dev minimodem
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}
install_missing

# --- Native build and tests -----------------------------------------------------------------
echo "== native build"
# The benchmarks are built so that they keep compiling, but not run: they measure, they do not test.
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASSABEL_WERROR=ON -DCASSABEL_BENCHMARKS=ON
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure -j "$jobs"

echo "== all tests passed"
