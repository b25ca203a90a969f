#!/usr/bin/env bash
# Time and peak resident memory of the command-line player on tapes of millions of small chunks
# (bench/many_chunks writes them): `play -o -`, `info`, `info --json`, each in the archive
# edition and with --strict (the design's edition; it refuses the 0.10 tapes at once). Prints
# one line per run: tape, command, exit status, seconds, KiB.
#
#   bench/many_chunks.sh [--build DIR] [--dir DIR] [--scale S]
#
# --build: a build with -DCASSABEL_BENCHMARKS=ON (default build/native).
# --dir: where the tapes go (default a fresh folder under /dev/shm or ${TMPDIR:-/tmp}); removed
#        at the end.
# --scale: multiplies the tapes' chunk counts (default 1: 20 and 5 million chunks).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/native
dir=
scale=1
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --scale) scale=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--dir DIR] [--scale S]" >&2; exit 2 ;;
  esac
done
cassabel=$build/host/cassabel
measure=$build/bench/measure
writer=$build/bench/many_chunks
for tool in "$cassabel" "$measure" "$writer"; do
  [ -x "$tool" ] || { echo "$0: $tool is missing: build with -DCASSABEL_BENCHMARKS=ON" >&2; exit 1; }
done
if [ -z "$dir" ]; then
  if [ -d /dev/shm ]; then dir=/dev/shm; else dir=${TMPDIR:-/tmp}; fi
fi
work=$(mktemp -d "$dir/cassabel-chunks-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$writer" "$work" "$scale" >/dev/null

printf '%-16s %-22s %4s %8s %9s\n' tape command exit seconds KiB
for tape in frequencies cycles rates; do
  for command in "play -o -" "info" "info --json" "play --strict -o -" "info --strict"; do
    read -r verb rest <<<"$command"
    # shellcheck disable=SC2086
    report=$("$measure" "$cassabel" $verb "$work/$tape.uef" $rest 2>&1 >/dev/null) && status=0 || status=$?
    line=$(echo "$report" | awk '/^measure:/ {print $3, $9}')
    read -r seconds kib <<<"$line"
    printf '%-16s %-22s %4s %8.2f %9s\n' "$tape" "$command" "$status" "$seconds" "$kib"
  done
done
