#!/usr/bin/env bash
# Runs the fuzz targets for a while each, from the seed corpus in fuzz/seeds plus the inputs
# found by earlier runs (kept in build/fuzz/corpus/TARGET). Crashes and hangs are written to
# build/fuzz/artifacts/ and make the script fail. ./test.sh runs it briefly; for a long run:
#
#   fuzz/run.sh [-j JOBS] [-s SEED] SECONDS [TARGET...]    e.g.  fuzz/run.sh -j 4 3600
#
# TARGET is uef_file, tape_signal, tape_info or csw (default: all). SEED fixes libFuzzer's random
# seed, so that a failing run can be repeated (./test.sh gives one); without it each run
# differs. Needs clang++ and libFuzzer (./test.sh installs them); builds build/fuzz if needed.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=1
seed=
while [ "${1:-}" = "-j" ] || [ "${1:-}" = "-s" ]; do
  case $1 in
    -j) jobs=$2 ;;
    -s) seed=$2 ;;
  esac
  shift 2
done
if [ $# -lt 1 ]; then
  sed -n '2,10p' "$0" >&2
  exit 2
fi
seconds=$1
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(uef_file tape_signal tape_info csw)

build=build/fuzz
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCASSABEL_TESTS=OFF -DCASSABEL_FUZZ=ON -DCASSABEL_SANITIZE=address,undefined -DCASSABEL_WERROR=ON
fi
cmake --build "$build" -j "$(nproc)" --target uef_file_fuzzer tape_signal_fuzzer tape_info_fuzzer csw_fuzzer make_seeds

mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  mkdir -p "$corpus"
  echo "== fuzzing $target for ${seconds}s"
  options=(-max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048
           -dict=fuzz/uef.dict -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1)
  [ "$jobs" -gt 1 ] && options+=(-fork="$jobs")
  [ -n "$seed" ] && options+=(-seed="$seed")
  log=$build/$target.log
  # New inputs go to the first folder only: the seeds in the repository stay as they are.
  if ! "$build/fuzz/${target}_fuzzer" "${options[@]}" "$corpus" fuzz/seeds >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "== $target: failed; the input is in $build/artifacts/" >&2
    exit 1
  fi
  grep -E '^(Done [0-9]+ runs|stat::number_of_executed_units|INFO: fuzzed for)' "$log" || tail -n 3 "$log"
done
