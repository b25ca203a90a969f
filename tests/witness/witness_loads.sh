#!/bin/bash
# witness_loads.sh KIND: makes a tape of a three-file BASIC program (a loader whose CHAIN"" loads
# the next file, which loads the last, a program of several blocks) with cassabel-mktape in the
# way KIND names, plays it with cassabel into a WAV and has the emulated BBC Micro (bbc-loads)
# load it under motor control (relay) and free-running, as from a PC. Every run must load.
#
#   security  security cycles at the tones' edges and a run before each file; also the same tape
#             with those cycles' bits as the earlier, least-significant-first reading took them,
#             which must fail free-running; and the tape captured back, whose tones must hold as
#             many half cycles as the original's and whose sound must load
#   baud300   the files at 1200 and 300 baud in turn      format   blocks as 0x0104 chunks, 8N2
#   gaps      gaps given in seconds (0x0116)               speeds   a base frequency before each block
#   short     short tones (150 cycles) between blocks      archive  all of these together
#   square    the archive tape played with --wave square
#   capture   the archive tape played into a CSW recording and into a WAV made worse (noise, 2 %
#             fast, DC drift), each captured back into a UEF whose sound must load as the
#             recording and as the tape do
#
# Environment: CASSABEL, MKTAPE (the built programs), BBC_LOADS (the witness), WORK (this run's
# own folder), BBC_LOADS_CACHE (shared: the emulator is built there once). Exits 77 (skipped)
# only when the witness cannot be built.
set -u
kind=$1
: "${CASSABEL:?}" "${MKTAPE:?}" "${BBC_LOADS:?}" "${WORK:?}"
[ -x "$BBC_LOADS" ] || { echo "no witness at $BBC_LOADS: skipped"; exit 77; }
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
failures=0

printf '10 PRINT "LOADER"\n20 CHAIN ""\n' >loader.bas
printf '10 PRINT "PART TWO"\n20 CHAIN ""\n' >part2.bas
{
  echo '10 PRINT "MAIN"'
  for i in $(seq 2 60); do echo "$((i * 10)) REM line $i of the main program, text to fill its blocks $((i * i))"; done
  echo '9000 PRINT "DONE"'
} >main.bas

case $kind in
  security) options=(--security-cycles) ;;
  baud300) options=(--baud 1200,300) ;;
  format) options=(--format 8N2) ;;
  gaps) options=(--float-gaps) ;;
  speeds) options=(--base-frequency 1195.5,1230.07,1208.25) ;;
  short) options=(--block-tone 150) ;;
  archive | square | capture)
    options=(--security-cycles --baud 1200,300 --format 8N1 --float-gaps --base-frequency 1195.5,1230.07,1208.25
             --block-tone 150 --phase 0) ;;
  *) echo "unknown kind $kind"; exit 2 ;;
esac
"$MKTAPE" --basic loader.bas --basic part2.bas --basic main.bas "${options[@]}" tape.uef || exit 1
play=()
[ "$kind" = square ] && play=(--wave square)

# witness SOUND TAPE MODE EXPECTED: one load; EXPECTED is 0 (loads) or 1 (does not).
witness() {
  local out rc
  out=$(ORACLE_MODE=$3 ORACLE_WORK="$WORK/oracle-$(basename "$1" .wav)-$3" "$BBC_LOADS" "$1" "$2")
  rc=$?
  echo "$(basename "$1") $3: $out"
  if [ $rc -eq 2 ] && grep -q "the emulator does not build" <<<"$out"; then
    echo "the witness cannot be built: skipped"
    exit 77
  fi
  if [ $rc -ne "$4" ]; then
    echo "FAILED: $(basename "$1") $3 should have $([ "$4" = 0 ] && echo loaded || echo failed)"
    failures=$((failures + 1))
  fi
}

"$CASSABEL" play -q "${play[@]}" tape.uef -o tape.wav || exit 1
witness tape.wav tape.uef relay 0
witness tape.wav tape.uef free 0

if [ "$kind" = security ]; then
  # The same cycles as the earlier reading played them: each byte's bits reversed and inverted.
  /usr/bin/python3 - tape.uef old.uef <<'PY' || exit 1
import gzip, struct, sys
data = gzip.decompress(open(sys.argv[1], 'rb').read())
out, at = bytearray(data[:12]), 12
while at + 6 <= len(data):
    cid, length = struct.unpack_from('<HI', data, at)
    body = bytearray(data[at + 6:at + 6 + length])
    if cid == 0x0114:
        for i in range(5, len(body)):
            body[i] = ~int(f'{body[i]:08b}'[::-1], 2) & 0xFF
    out += struct.pack('<HI', cid, length) + body
    at += 6 + length
open(sys.argv[2], 'wb').write(out)
PY
  "$CASSABEL" info --chunks old.uef | grep -q "22 cycles, W to W, 20 at f" || { echo "FAILED: the earlier reading's twin"; exit 1; }
  "$CASSABEL" play -q old.uef -o old.wav || exit 1
  witness old.wav tape.uef free 1

  # Captured back, the tape's tones (security cycles and odd half cycles with them) hold as many
  # half cycles between the same blocks and gaps as the original's, and its sound loads.
  "$CASSABEL" capture -q tape.wav -o captured.uef || { echo "FAILED: capture of tape.wav"; exit 1; }
  /usr/bin/python3 - tape.uef captured.uef <<'PY' || { echo "FAILED: the captured tones differ"; failures=$((failures + 1)); }
import gzip, struct, sys
def stretches(path):
    data = open(path, 'rb').read()
    if data[:2] == b'\x1f\x8b':
        data = gzip.decompress(data)
    found, halves, security, at = [], 0, 0, 12
    while at + 6 <= len(data):
        cid, length = struct.unpack_from('<HI', data, at)
        body = data[at + 6:at + 6 + length]
        at += 6 + length
        if cid == 0x0110:
            halves += 2 * struct.unpack_from('<H', body)[0]
        elif cid == 0x0114:
            n = body[0] | body[1] << 8 | body[2] << 16
            bits = ''.join(f'{b:08b}' for b in body[5:])[:n]
            if '0' in bits:
                sys.exit(f'{path}: a security cycle at f: {body.hex()}')
            # A lone cycle from P to P is its high half alone.
            halves += 1 if n == 1 and body[3:5] == b'PP' else 2 * n - (body[3] == ord('P')) - (body[4] == ord('P'))
            security += 1
        elif cid in (0x0100, 0x0104, 0x0112, 0x0116):
            if halves:
                found.append(halves)
            halves = 0
    if halves:
        found.append(halves)
    return found, security
original, _ = stretches(sys.argv[1])
captured, security = stretches(sys.argv[2])
print('tones in half cycles:', original, 'captured:', captured, 'with', security, 'security chunks')
sys.exit(0 if original == captured and security > 0 else 1)
PY
  "$CASSABEL" play -q captured.uef -o captured.wav || exit 1
  witness captured.wav tape.uef relay 0
  witness captured.wav tape.uef free 0
fi
if [ "$kind" = capture ]; then
  "$CASSABEL" play -q --wave square tape.uef -o recording.csw || exit 1
  "$CASSABEL" capture -q recording.csw -o from-csw.uef || { echo "FAILED: capture of recording.csw"; exit 1; }
  "$CASSABEL" play -q from-csw.uef -o from-csw.wav || exit 1
  witness from-csw.wav recording.csw relay 0
  witness from-csw.wav recording.csw free 0
  /usr/bin/python3 - tape.wav worse.wav <<'PY' || exit 1
import sys, wave
import numpy as np
w = wave.open(sys.argv[1])
rate, x = w.getframerate(), np.frombuffer(w.readframes(w.getnframes()), '<i2').astype(float) / 32768
rng = np.random.default_rng(7)
noise = np.convolve(rng.normal(size=len(x)), np.ones(6) / 6, 'same')
x = 0.6 * x + noise * (np.sqrt(np.mean(x * x)) / np.sqrt(np.mean(noise * noise)) / 18)
x += 0.2 * np.sin(2 * np.pi * 0.3 * np.arange(len(x)) / rate)
out = wave.open(sys.argv[2], 'wb')
out.setnchannels(1); out.setsampwidth(2); out.setframerate(int(rate * 1.02))
out.writeframes((np.clip(x, -1, 1) * 32767).astype('<i2').tobytes())
PY
  "$CASSABEL" capture -q worse.wav -o from-wav.uef || { echo "FAILED: capture of worse.wav"; exit 1; }
  "$CASSABEL" play -q from-wav.uef -o from-wav.wav || exit 1
  witness from-wav.wav tape.uef relay 0
  witness from-wav.wav tape.uef free 0
fi
exit $((failures > 0))
