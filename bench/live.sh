#!/usr/bin/env bash
# The cost of live playback in real time: plays a tape through ALSA's file device into a FIFO
# that bench/paced_sink drains at 88200 bytes a second, as a sound card takes 16-bit mono at
# 44100 Hz, so that the player runs at the pace of a real device. Prints the player's CPU time
# (user and system, with its checks before playing) over its wall-clock time.
#
#   bench/live.sh [--build DIR] [--minutes M]
#
# --build: a build with -DCASSABEL_BENCHMARKS=ON (default build/native, as ./test.sh makes it).
# --minutes: how long the tape plays (default 1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/native
minutes=1
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--minutes M]" >&2; exit 2 ;;
  esac
done

cassabel=$build/host/cassabel
mktape=$build/examples/cassabel-mktape
measure=$build/bench/measure
sink=$build/bench/paced_sink
for tool in "$cassabel" "$mktape" "$measure" "$sink"; do
  [ -x "$tool" ] || { echo "$0: $tool is missing: build with -DCASSABEL_BENCHMARKS=ON" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/cassabel-live-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$mktape" --basic "$root/examples/demo.bas" --minutes "$minutes" "$work/tape.uef" >/dev/null
mkfifo "$work/device"
"$sink" "$work/device" >"$work/sink.txt" &
report=$("$measure" "$cassabel" play "$work/tape.uef" --device "file:'$work/device',raw" 2>&1 >/dev/null |
  grep '^measure:')
wait
cat "$work/sink.txt"
echo "$report"
echo "$report" | awk '{printf "live: cpu %.3f s over %.2f s of real time, %.3f%% of one core\n", $5 + $7, $3, 100 * ($5 + $7) / $3}'
