#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root), builds, and runs every test.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
jobs=$(nproc)
source scripts/setup.sh

# The Windows build: the mingw-w64 cross compiler, zlib for it, Wine to run its tests, and a
# virtual X server (xvfb-run, which needs xauth) for the tests of its dialog boxes.
windows_packages=(g++-mingw-w64-i686 libz-mingw-w64-dev wine wine32:i386 xvfb xauth)
# Fuzzing: clang with libFuzzer and the sanitizer run-times.
fuzz_packages=(clang libclang-rt-14-dev)
install_packages "${native_packages[@]}" "${windows_packages[@]}" "${fuzz_packages[@]}"

# --- Native build and tests -----------------------------------------------------------------
# The benchmarks are built so that they keep compiling, but not run: they measure, they do not test.
build_native -DCASSABEL_BENCHMARKS=ON
ctest --test-dir build/native --output-on-failure -j "$(nproc)"

# --- Release build of the programs, as a package builds them ----------------------------------
# -O3 finds warnings that RelWithDebInfo does not; they are errors here too.
echo "== release build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCASSABEL_WERROR=ON -DCASSABEL_TESTS=OFF
cmake --build build/release -j "$jobs"

# --- Windows build, tested under Wine -------------------------------------------------------
# The DLL is built as it ships (Release); its samples are compared with the tapes and samples
# the native build wrote.
echo "== win32 build"
cmake -S . -B build/win32 --toolchain cmake/i686-w64-mingw32.cmake -DCMAKE_BUILD_TYPE=Release \
  -DCASSABEL_WERROR=ON -DCASSABEL_NATIVE_FIXTURES="$root/build/native/tests/plugin_fixtures"
cmake --build build/win32 -j "$(nproc)"
ctest --test-dir build/win32 --output-on-failure -j "$(nproc)"

# --- The same tests with AddressSanitizer and UndefinedBehaviorSanitizer ----------------------
echo "== sanitizer build (address,undefined)"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DCASSABEL_WERROR=ON -DCASSABEL_SANITIZE=address,undefined
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

# --- The playback tests with ThreadSanitizer -------------------------------------------------
echo "== sanitizer build (thread)"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASSABEL_WERROR=ON -DCASSABEL_SANITIZE=thread
cmake --build build/tsan -j "$jobs" --target plugin_tests archive_plugin_tests seek_tests stress_tests archive_stress_tests filter_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/plugin_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/archive_plugin_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/seek_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/stress_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/archive_stress_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/filter_tests

# --- Fuzzing: a short run of each target (fuzz/run.sh runs them longer by hand) ---------------
# A fixed seed, so that what fails here fails again when run by hand; new ground is covered by
# the long runs.
echo "== fuzzing"
fuzz/run.sh -s 1 25

# --- The web page: the engine in WebAssembly, tested under Node against the native build ------
echo "== web build and tests"
install_packages "${web_packages[@]}"
install_web_modules
web/build.sh build/web
CASSABEL_WEB_BUILD=build/web CASSABEL_NATIVE_BUILD=build/native node --test web/tests/

echo "== all tests passed"
