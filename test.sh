#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root), builds, and runs every test.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh

install_packages "${native_packages[@]}"

# --- Native build and tests -----------------------------------------------------------------
build_native
ctest --test-dir build/native --output-on-failure -j "$(nproc)"

echo "== all tests passed"
