"""The stand-in's sound end to end: a counted run on SDL's disk driver.

  standin_sound.py --qelt QELT --out DIR [--frames N]

The game folder and the back end come from the environment (QELT_GAME_DIR,
QELT_GPU ...). The run writes what the device played, stereo 32-bit float at
48 kHz, to DIR/sound.raw. The stand-in plays a 500 Hz PCM16 tone at half scale
for as long as it runs and a 0.25 s ADPCM clip at its start, both mono on both
channels at gain 1: from the first sound on, up to the first silence, the file
holds their sum to the bit (the test's own tone and its own decode of the
clip, a triangle of steps of 448), and sox must measure an RMS of
0.5 / sqrt(2) from the second second on (the tone alone). The silence in
the file after the first sound (frames whose two samples are exactly 0) is
what the underruns left: up to the last report that could have been logged
(one every 1000 periods of 240 frames), it must equal the frames of silence
the last "underruns in the last 5 s" line counts (0 without one) within one
device period and one renderer period. Exit 0 when every check holds.
"""
import argparse
import array
import os
import re
import subprocess
import sys

RATE = 48000
PERIOD = 240
REPORT_EVERY = 1000           # periods between two underrun reports
TONE_RMS = 0.5 / 2 ** 0.5


def sox_rms(path, start, length):
    r = subprocess.run(["sox", "-t", "raw", "-r", str(RATE), "-c", "2", "-e", "floating-point", "-b", "32", path,
                        "-n", "trim", str(start), str(length), "stat"], capture_output=True, text=True)
    m = re.search(r"^RMS\s+amplitude:\s+([0-9.]+)", r.stderr, re.M)
    return float(m.group(1)) if m else None


def expected(frames):
    """The first frames of the sound: the tone's samples (as the stand-in
    makes them, half a sample off the zero crossings) and the clip's."""
    import math
    out = []
    for n in range(frames):
        t = round(16384 * math.sin(2 * math.pi * 500 * (n % 4800 + 0.5) / RATE))
        c = 0
        if n < 14 * 858:
            f, j = divmod(n, 14)
            c = 448 * (j + 1) if f % 2 == 0 else 448 * (13 - j)
        out.append((t + c) / 32768)
    return out


def silence(samples, begin, end):
    """Frames in [begin, end) whose two samples are exactly 0, and their runs."""
    frames = runs = 0
    inside = False
    for i in range(begin, end):
        zero = samples[2 * i] == 0 and samples[2 * i + 1] == 0
        frames += zero
        runs += zero and not inside
        inside = zero
    return frames, runs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qelt", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--frames", type=int, default=600)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    raw = os.path.join(a.out, "sound.raw")
    if os.path.exists(raw):
        os.remove(raw)
    env = {k: v for k, v in os.environ.items() if k not in ("QELT_AUDIO", "QELT_VOLUME", "QELT_MUTE")}
    env.update(SDL_AUDIO_DRIVER="disk", SDL_AUDIO_DISK_OUTPUT_FILE=raw, QELT_AUDIO_CHANNELS="2",
               QELT_STANDIN_FRAMES=str(a.frames))
    r = subprocess.run([a.qelt, "--seconds", "60"], env=env, capture_output=True, text=True, timeout=120)
    log = r.stdout + r.stderr
    with open(os.path.join(a.out, "run.log"), "w") as f:
        f.write(log)
    bad = []
    if r.returncode != 0:
        bad.append(f"exit code {r.returncode}")
    m = re.search(r"audren: renderer closed after (\d+) frames", log)
    if not m:
        bad.append("no renderer was closed")
    if not os.path.exists(raw):
        print("\n".join(bad + ["the device wrote nothing"]))
        return 1
    samples = array.array("f")
    with open(raw, "rb") as f:
        samples.frombytes(f.read())
    n = len(samples) // 2
    first = next((i for i in range(n) if samples[2 * i] or samples[2 * i + 1]), n)
    print(f"sound: {n} frames written, the first sound at frame {first}")

    # The clip and the tone to the bit, up to the first silence.
    want = expected(min(2 * 14 * 858, n - first))
    same = 0
    for i, w in enumerate(want):
        got = samples[2 * (first + i)], samples[2 * (first + i) + 1]
        if got == (0.0, 0.0):
            break
        if got != (array.array("f", [w])[0],) * 2:
            bad.append(f"frame {first + i} (sound frame {i}) is {got}, expected {w} on both channels")
            break
        same += 1
    print(f"sound: {same} frames equal the tone and the clip")
    if same < 14 * 858 // 2:
        bad.append(f"only {same} frames checked against the tone and the clip")

    rms = sox_rms(raw, 1.0, 2.0)
    print(f"sound: RMS over 1..3 s {rms}, the tone's {TONE_RMS:.4f}")
    if rms is None or abs(rms - TONE_RMS) > 0.01 * TONE_RMS:
        bad.append(f"RMS {rms}, expected {TONE_RMS:.4f} within 1 %")

    periods = int(m.group(1)) if m else 0
    reports = periods // REPORT_EVERY
    end = min(first + reports * REPORT_EVERY * PERIOD, n)
    gaps, runs = silence(samples, first, end)
    reported = re.findall(r"underruns in the last 5 s \((\d+) total, (\d+) frames of silence\)", log)
    logged = int(reported[-1][1]) if reported else 0
    device = re.search(r"period (\d+) frames \(device", log)
    slack = (int(device.group(1)) if device else 1024) + PERIOD
    print(f"sound: {reports} underrun reports possible over {periods} periods; {gaps} frames of silence in "
          f"{runs} runs up to frame {end}, {logged} logged")
    if abs(gaps - logged) > slack:
        bad.append(f"{gaps} frames of silence in the file, the log counts {logged} (within {slack})")
    for b in bad:
        print(f"sound: FAIL: {b}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
