#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root), builds, and runs every test.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh

install_packages "${native_packages[@]}"

# --- Native build and tests -----------------------------------------------------------------
# The benchmarks are built so that they keep compiling, but not run: they measure, they do not test.
build_native -DCASSABEL_BENCHMARKS=ON
ctest --test-dir build/native --output-on-failure -j "$(nproc)"

echo "== all tests passed"
