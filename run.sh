#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine (as root: installs what is missing, builds)
# and plays a tape into a WAV file, then says what it wrote.
#   ./run.sh                              plays examples/demo.uef into demo.wav
#   ./run.sh TAPE [cassabel play options] plays TAPE into NAME.wav (NAME from TAPE), or as the
#                                         options say (-o OUT for another file, --device to play live)
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)

(
  cd "$root"
  source scripts/setup.sh
  install_packages "${native_packages[@]}"
  build_native
) >&2

cassabel=$root/build/native/host/cassabel
if [ $# -eq 0 ]; then
  set -- "$root/examples/demo.uef" -o demo.wav
fi
tape=$1
shift

# Without an output of their own, the options get a WAV file named after the tape.
for option in "$@"; do
  case $option in
    -o | -o* | --output | --output=* | --device | --device=*) exec "$cassabel" play -v "$tape" "$@" ;;
  esac
done
name=$(basename "$tape")
exec "$cassabel" play -v "$tape" -o "${name%.*}.wav" "$@"
