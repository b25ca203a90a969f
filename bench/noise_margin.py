#!/usr/bin/python3
"""noise_margin.py TAPE.uef SOUND.wav [MODE]: the most noise through which the emulated BBC Micro
(bbc-loads) still loads SOUND (the tape's sound as cassabel wrote it).

The sound goes through the path of a PC's output into a cassette socket: band-limited to
200-4000 Hz (an ideal filter, by FFT), then white noise is added at a level in dB below the full
scale (its RMS against 32767), from a fixed seed, so that every run is the same. Levels are tried
in 1 dB steps from -40 dBFS upwards; the last level that loads, and the first that does not, are
printed. MODE is free (default) or relay. Needs python3-numpy; BBC_LOADS names the witness
(default ../shared/emulator/bbc-loads beside the project).
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

SEED = 1616
HERE = os.path.dirname(os.path.abspath(__file__))
BBC_LOADS = os.environ.get('BBC_LOADS', os.path.join(HERE, '..', '..', 'shared', 'emulator', 'bbc-loads'))


def read_wav(path):
    with wave.open(path, 'rb') as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        return w.getframerate(), np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').astype(np.float64)


def write_wav(path, rate, samples):
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.clip(np.round(samples), -32768, 32767).astype('<i2').tobytes())


def band_limited(samples, rate, low=200.0, high=4000.0):
    spectrum = np.fft.rfft(samples)
    freqs = np.fft.rfftfreq(len(samples), 1.0 / rate)
    spectrum[(freqs < low) | (freqs > high)] = 0
    return np.fft.irfft(spectrum, len(samples))


def loads(tape, rate, samples, level_db, mode, work):
    noise = np.random.default_rng(SEED).standard_normal(len(samples))
    noise *= 32767.0 * 10 ** (level_db / 20.0) / np.sqrt(np.mean(noise ** 2))
    path = os.path.join(work, 'noisy.wav')
    write_wav(path, rate, samples + noise)
    env = dict(os.environ, ORACLE_MODE=mode, ORACLE_WORK=os.path.join(work, 'oracle'))
    run = subprocess.run([BBC_LOADS, path, tape], env=env, capture_output=True, text=True)
    if run.returncode == 2:
        sys.exit('the witness failed: ' + run.stdout + run.stderr)
    return run.returncode == 0


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    tape, sound = sys.argv[1], sys.argv[2]
    mode = sys.argv[3] if len(sys.argv) > 3 else 'free'
    rate, samples = read_wav(sound)
    limited = band_limited(samples, rate)
    with tempfile.TemporaryDirectory() as work:
        last = None
        for level in range(-40, 1):
            ok = loads(tape, rate, limited, level, mode, work)
            print('%4d dBFS noise: %s' % (level, 'LOADED' if ok else 'NOT LOADED'), flush=True)
            if not ok:
                break
            last = level
    print('%s: loads through noise up to %s dBFS, not at %d dBFS (%s)' %
          (os.path.basename(sound), 'none' if last is None else '%d' % last, level, mode))


if __name__ == '__main__':
    main()
