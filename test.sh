#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root), builds, and runs every test.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
source scripts/setup.sh

# The Windows build: the mingw-w64 cross compiler, zlib for it, and Wine to run its tests.
windows_packages=(g++-mingw-w64-i686 libz-mingw-w64-dev wine wine32:i386)
install_packages "${native_packages[@]}" "${windows_packages[@]}"

# --- Native build and tests -----------------------------------------------------------------
# The benchmarks are built so that they keep compiling, but not run: they measure, they do not test.
build_native -DCASSABEL_BENCHMARKS=ON
ctest --test-dir build/native --output-on-failure -j "$(nproc)"

# --- Windows build, tested under Wine -------------------------------------------------------
# The DLL's samples are compared with the tapes and samples the native build wrote.
echo "== win32 build"
cmake -S . -B build/win32 --toolchain cmake/i686-w64-mingw32.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCASSABEL_WERROR=ON -DCASSABEL_NATIVE_FIXTURES="$root/build/native/tests/plugin_fixtures"
cmake --build build/win32 -j "$(nproc)"
ctest --test-dir build/win32 --output-on-failure -j "$(nproc)"

echo "== all tests passed"
