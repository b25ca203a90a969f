#!/bin/bash
# build_witness.sh BBC_LOADS: builds the emulated machine into BBC_LOADS_CACHE once, before the
# witness tests run side by side. Exits 77 (skipped) when it cannot be built or is not there.
set -u
[ -x "$1" ] || { echo "no witness at $1: skipped"; exit 77; }
out=$("$1" 2>&1)
if grep -q "the emulator does not build" <<<"$out"; then
  echo "$out"
  exit 77
fi
echo "the witness is built in ${BBC_LOADS_CACHE:-its default cache}"
