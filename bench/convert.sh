#!/usr/bin/env bash
# Times whole conversions, `cassabel play TAPE -o OUT.wav`, against a floor measured in the same
# run: bench/write_floor, which writes the same number of 16-bit samples to the same kind of
# file (WAV through libsndfile) in 576-byte writes; and, as a second floor, the same in writes
# of 524288 samples (1 MiB), the size the file output gathers before each write, which it
# writes on a thread of its own while the module renders. For a 10- and a 60-minute tape made with the
# project's own tape-writing tool, and a 60-minute UEF 0.10 tape laid out as archives' tapes are
# (a float base frequency before each block, security cycles at the edges of tones, every other
# copy at 300 baud, float gaps), prints the medians of several runs, their ratio, and the peak
# resident memory of each. Then the live path, `cassabel play TAPE --device null`: ALSA's null
# device takes samples as fast as they come, so the play does not run in real time; its CPU
# time (user and system, with the null pass that finds the total time) over the tape's playing
# time is the share of one core that live playback costs, less the wake-ups of a paced device.
#
#   bench/convert.sh [--build DIR] [--dir DIR] [--runs N]
#
# --build: a build with -DCASSABEL_BENCHMARKS=ON (default build/native, as ./test.sh makes it).
# --dir: where the tapes and sound files go (default a fresh folder under ${TMPDIR:-/tmp});
#        give a folder on the disk you convert to. It is removed at the end.
# --runs: runs of each program per tape (default 5), taken in turn.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/native
dir=
runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--dir DIR] [--runs N]" >&2; exit 2 ;;
  esac
done

cassabel=$build/host/cassabel
mktape=$build/examples/cassabel-mktape
measure=$build/bench/measure
floor=$build/bench/write_floor
for tool in "$cassabel" "$mktape" "$measure" "$floor"; do
  [ -x "$tool" ] || { echo "$0: $tool is missing: build with -DCASSABEL_BENCHMARKS=ON" >&2; exit 1; }
done

work=$(mktemp -d "${dir:-${TMPDIR:-/tmp}}/cassabel-convert-XXXXXX")
trap 'rm -rf "$work"' EXIT

# 4 KiB of data (16 blocks of 256 bytes, under a minute of tape) saved again and again until
# the tape is long enough.
seq 1 1200 >"$work/data.bin"
truncate -s 4096 "$work/data.bin"

# Prints "seconds KiB CPU-seconds" for one run, from measure's line "measure: wall W user U sys S
# maxrss_kib K"; the program's own output is dropped. A failed
# run ends the benchmark with what it said.
timed() {
  local report
  if ! report=$("$measure" "$@" 2>&1 >/dev/null); then
    echo "$0: failed: $*" >&2
    echo "$report" >&2
    exit 1
  fi
  echo "$report" | awk '/^measure:/ {print $3, $9, $5 + $7}'
}
median() { sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf '%-6s %7s %8s %8s %7s %10s %9s %10s %10s\n' tape minutes play_s floor_s ratio bigfloor_s ratio_big \
  play_KiB floor_KiB
for kind in 10 60 hq60; do
  case $kind in
    hq60) minutes=60
          style=(--base-frequency 1195.5,1230.07,1208.25 --security-cycles --baud 1200,300 --float-gaps) ;;
    *) minutes=$kind; style=() ;;
  esac
  label=$kind
  [[ $kind == hq* ]] || label=${kind}min
  tape=$work/tape$kind.uef
  "$mktape" --binary "$work/data.bin" --name DATA --minutes "$minutes" "${style[@]}" "$tape" >/dev/null
  # A first play warms the caches and gives the floor its sample count.
  reference=$work/reference$minutes.wav
  "$cassabel" play "$tape" -o "$reference"
  samples=$(( ($(stat -c %s "$reference") - 44) / 2 ))
  out=$work/out.wav
  floorOut=$work/floor.wav
  : >"$work/play.txt"
  : >"$work/floor.txt"
  : >"$work/bigfloor.txt"
  for ((i = 0; i < runs; i++)); do
    rm -f "$out" "$floorOut"
    timed "$cassabel" play "$tape" -o "$out" >>"$work/play.txt"
    rm -f "$floorOut"
    timed "$floor" "$reference" "$floorOut" >>"$work/floor.txt"
    rm -f "$floorOut"
    timed "$floor" "$reference" "$floorOut" 524288 >>"$work/bigfloor.txt"
  done
  cmp -s "$out" "$reference" || { echo "$0: the plays of $tape wrote different files" >&2; exit 1; }
  [ "$(stat -c %s "$floorOut")" = "$(stat -c %s "$reference")" ] ||
    { echo "$0: the floor wrote a file of another size" >&2; exit 1; }
  play=$(cut -d' ' -f1 "$work/play.txt" | median)
  floorTime=$(cut -d' ' -f1 "$work/floor.txt" | median)
  bigFloor=$(cut -d' ' -f1 "$work/bigfloor.txt" | median)
  playPeak=$(cut -d' ' -f2 "$work/play.txt" | sort -n | tail -n 1)
  floorPeak=$(cut -d' ' -f2 "$work/floor.txt" | sort -n | tail -n 1)
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN {print a / b}'; }
  printf '%-6s %7.2f %8.3f %8.3f %7.2f %10.3f %9.2f %10d %10d\n' "$label" \
    "$(awk -v n="$samples" 'BEGIN {print n / 44100 / 60}')" "$play" "$floorTime" "$(ratio "$play" "$floorTime")" \
    "$bigFloor" "$(ratio "$play" "$bigFloor")" "$playPeak" "$floorPeak"
  echo "$playPeak" >"$work/peak$kind"
  : >"$work/live.txt"
  for ((i = 0; i < runs; i++)); do timed "$cassabel" play "$tape" --device null >>"$work/live.txt"; done
  liveCpu=$(cut -d' ' -f3 "$work/live.txt" | median)
  echo "$label $(awk -v c="$liveCpu" -v n="$samples" 'BEGIN {printf "%.3f %.4f", c, 100 * c / (n / 44100)}')" \
    >>"$work/live-summary.txt"
  rm -f "$reference" "$out" "$floorOut" "$tape"
done
echo "times: medians of $runs runs, in seconds; peaks: the largest resident set of the runs, in KiB"
echo "ratio: play / floor (576-byte writes); ratio_big: play / floor in 524288-sample writes"
echo "play peak, 60min - 10min:" \
  "$(( $(cat "$work/peak60") - $(cat "$work/peak10") )) KiB"
echo
echo "live path through ALSA's null device (median CPU seconds; share of one core in real time):"
while read -r label cpu share; do
  echo "${label}: cpu ${cpu} s, ${share}% of one core"
done <"$work/live-summary.txt"
