#!/usr/bin/env bash
# The output stage against its floor: `cassabel play TAPE -o DIR/x.wav` beside `dd bs=1M`
# writing the same number of bytes into the same folder, in turn, run after run, so that both
# see the same machine; each is a whole process, timed from its start to its end. Beside them,
# two other floors: dd copying the WAV that the play writes (the same bytes, read from the same
# folder) and bench/handoff_floor (as many bytes made afresh on one thread and written on
# another, as the play does, with no tape behind them); and what the play costs without the
# writing: `cassabel info TAPE` (reading and measuring the tape, as every play does before its
# first sample) and `cassabel play TAPE -o /dev/null` (all of the play but the writing). The
# tapes are made with the project's own tape-writing tool, as long as
# asked: by default a 4-minute one (a typical tape, where the start of the process counts) and a
# 113-minute one (where the writing does). Prints, per tape, the median of each and its ratio to
# dd, against the goal of 1.3 times dd for the conversion.
#
#   bench/output_floor.sh [--build DIR] [--compare DIR] [--dir DIR] [--minutes N[,N...]] [--runs N]
#
# --build: a build with -DCASSABEL_BENCHMARKS=ON (default build/native, as ./test.sh makes it).
# --compare: another build whose play is timed in the same turns (before and after a change);
#        its files must be byte for byte those of --build.
# --dir: where the tape and the sound files go (default /dev/shm, a folder in memory); the
#        files are removed at the end.
# --minutes: the tapes' lengths (default 4,113). --runs: turns per tape (default 15).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/native
compare=
dir=/dev/shm
minutes=4,113
runs=15
goal=1.3
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --compare) compare=$(cd "$2" && pwd); shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--compare DIR] [--dir DIR] [--minutes N[,N...]] [--runs N]" >&2; exit 2 ;;
  esac
done

cassabel=$build/host/cassabel
mktape=$build/examples/cassabel-mktape
measure=$build/bench/measure
handoff=$build/bench/handoff_floor
for tool in "$cassabel" "$mktape" "$measure" "$handoff" ${compare:+"$compare/host/cassabel"}; do
  [ -x "$tool" ] || { echo "$0: $tool is missing: build with -DCASSABEL_BENCHMARKS=ON" >&2; exit 1; }
done

work=$(mktemp -d "$dir/cassabel-floor-XXXXXX")
trap 'rm -rf "$work"' EXIT

# 4 KiB of data saved again and again until the tape is as long as asked.
seq 1 1200 >"$work/data.bin"
truncate -s 4096 "$work/data.bin"

# Runs a command and appends its wall-clock seconds to the file named first; its output is
# dropped. A failed run ends the benchmark with what it said.
timed() {
  local into=$1 report
  shift
  if ! report=$("$measure" "$@" 2>&1 >/dev/null); then
    echo "$0: failed: $*" >&2
    echo "$report" >&2
    exit 1
  fi
  echo "$report" | awk '/^measure:/ {print $3}' >>"$into"
}
median() { sort -g "$1" | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

for length in ${minutes//,/ }; do
  tape=$work/tape.uef
  "$mktape" --binary "$work/data.bin" --name DATA --minutes "$length" "$tape" >/dev/null
  "$cassabel" play "$tape" -o "$work/reference.wav"
  bytes=$(stat -c %s "$work/reference.wav")
  rm -f "$work"/*.txt
  out=$work/x.wav
  for ((i = 0; i < runs; i++)); do
    rm -f "$out"
    timed "$work/dd.txt" dd if=/dev/zero of="$out" bs=1M count="$bytes" iflag=count_bytes status=none
    rm -f "$out"
    timed "$work/copy.txt" dd if="$work/reference.wav" of="$out" bs=1M status=none
    rm -f "$out"
    timed "$work/handoff.txt" "$handoff" "$out" "$bytes"
    # With --compare, the two builds take turns at playing first.
    for build in $( ((i % 2)) && echo compare play || echo play compare); do
      if [ "$build" = play ]; then
        rm -f "$out"
        timed "$work/play.txt" "$cassabel" play "$tape" -o "$out"
        cmp -s "$out" "$work/reference.wav" || { echo "$0: a play wrote another file" >&2; exit 1; }
      elif [ -n "$compare" ]; then
        rm -f "$out"
        timed "$work/compare.txt" "$compare/host/cassabel" play "$tape" -o "$out"
        cmp -s "$out" "$work/reference.wav" || { echo "$0: the other build wrote another file" >&2; exit 1; }
      fi
    done
    rm -f "$out"
    timed "$work/info.txt" "$cassabel" info "$tape"
    timed "$work/null.txt" "$cassabel" play "$tape" -o /dev/null
  done
  rm -f "$out" "$work/reference.wav"

  dd_s=$(median "$work/dd.txt")
  report() { printf '%-56s %8.3f s %6.2f x dd\n' "$1" "$2" "$(awk -v a="$2" -v b="$dd_s" 'BEGIN {print a / b}')"; }
  echo "$length-minute tape, $bytes bytes of WAV into $dir; medians of $runs turns"
  report "dd bs=1M, as many bytes (zeros)" "$dd_s"
  report "dd bs=1M copying the WAV (the same bytes)" "$(median "$work/copy.txt")"
  report "handoff_floor (made on one thread, written on another)" "$(median "$work/handoff.txt")"
  report "cassabel play -o x.wav" "$(median "$work/play.txt")"
  [ -z "$compare" ] || report "cassabel play -o x.wav ($compare)" "$(median "$work/compare.txt")"
  report "cassabel info (examines the tape)" "$(median "$work/info.txt")"
  report "cassabel play -o /dev/null (no writing)" "$(median "$work/null.txt")"
  awk -v a="$(median "$work/play.txt")" -v b="$dd_s" -v goal="$goal" \
    'BEGIN {printf "goal: within %.1f x dd: %s\n\n", goal, a / b <= goal ? "met" : "not met"}'
done
