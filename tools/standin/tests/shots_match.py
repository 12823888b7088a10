"""Compare the frames a run of the stand-in presented with the reference frames.

  shots_match.py --reference DIR --scene scene.json --shots DIR --count N
  shots_match.py --reference DIR --scene scene.json --shot FILE
  shots_match.py --reference DIR --scene scene.json --endless [--shots DIR --seconds S] [--shot FILE]
  shots_match.py --reference DIR --scene scene.json --pressed --shots DIR

Series shot f<n>.png (QELT_SHOTS, n = 1..N, the n-th present, full size)
shows frame n - 1, which draws pattern (n - 1) mod 4. A series shot is the
picture as the display shows it, opaque: its colours must equal reference
frame<k>.rgba and its alpha is 255 everywhere (also where the target holds
the transparent black of a BC1 block). The single shot of --shot (the end of
a timed run) keeps the target's alpha: it must equal one of the reference
frames with alpha. Inside the BC1 quad, whose interpolated colours the format
leaves to the decoder's rounding, and inside the ASTC quad, whose 16-bit
texels a decoder rounds to 8 bits its own way, each channel may be 1 off.
Prints the first difference of each bad shot; exit 1 when any shot differs
or is missing.

--endless checks a run without QELT_STANDIN_FRAMES, whose pattern changes
once a second and whose compute pattern scrolls: the --shot and each series
shot in DIR (f<n>.png, any n; a run of at most S seconds) must equal a
reference frame with the compute pattern scrolled by some number of columns;
in the order of n the pattern changes at most S times (once a second at
most) and the compute pattern takes more than one position (it moves).

--pressed checks a counted run during which one pad button was pressed once
(the game moves its clear colour on by one pattern at a new press): each
series shot in DIR (f<n>.png, any n) must equal reference frame (n - 1) mod 4
either as it is or after one press (REFERENCE/pressed/frame<k>.rgba); in the
order of n the shots before the press show the first, those from the press
on the second, and both occur.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gen"))
import reference  # noqa: E402


def tolerant_rects(scene):
    """The rectangles [x, y, w, h] where a channel may be 1 off: the BC1 quad
    (interpolated colours) and the ASTC quads (NVN formats 121..148), whose
    16-bit texels a decoder into 8 bits may round to nearest (astcenc -dl,
    the reference's) or cut to their upper byte (the decode_unorm8 rule)."""
    def loose(f):
        return f == 66 or 121 <= f <= 148
    return [q["dst"] for q in scene["quads"] if loose(scene["textures"][q["texture"]]["format"])]


def opaque(rgba):
    """The picture of RGBA rows on a display without alpha: alpha 255."""
    out = bytearray(rgba)
    out[3::4] = b"\xff" * (len(out) // 4)
    return bytes(out)


def first_difference(got, want, w, h, loose):
    """None when got equals want (RGBA rows of w x h), else a description of
    the first texel that differs beyond what its place allows."""
    if len(got) != len(want) or len(want) != 4 * w * h:
        return f"{len(got)} bytes, expected {len(want)}"
    for i in range(0, len(want), 4):
        g, r = got[i:i + 4], want[i:i + 4]
        if g == r:
            continue
        x, y = (i // 4) % w, (i // 4) // w
        slack = 1 if any(rx <= x < rx + rw and ry <= y < ry + rh for rx, ry, rw, rh in loose) else 0
        if max(abs(a - b) for a, b in zip(g, r)) > slack:
            return f"texel {x},{y} is {bytes(g).hex()}, expected {bytes(r).hex()}"
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reference", required=True)
    ap.add_argument("--scene", required=True)
    ap.add_argument("--shots")
    ap.add_argument("--count", type=int)
    ap.add_argument("--shot")
    ap.add_argument("--endless", action="store_true")
    ap.add_argument("--seconds", type=int)
    ap.add_argument("--pressed", action="store_true")
    a = ap.parse_args()
    if a.pressed:
        if not a.shots or a.count or a.shot or a.endless:
            ap.error("--pressed takes --shots only")
    elif a.endless:
        if a.count or bool(a.shots) != (a.seconds is not None) or not (a.shots or a.shot):
            ap.error("--endless takes --shot, --shots with --seconds, or both")
    elif bool(a.shot) == bool(a.shots and a.count):
        ap.error("give either --shots and --count or --shot")
    with open(a.scene) as f:
        scene = json.load(f)
    tw, th = scene["target"]["width"], scene["target"]["height"]
    loose = tolerant_rects(scene)
    if a.pressed:
        return pressed(a, scene, tw, th, loose)
    if a.endless:
        return endless(a, scene, tw, th, loose)
    if a.shot:
        return single_shot(a, scene, tw, th, loose)
    bad = 0
    for n in range(1, a.count + 1):
        k = (n - 1) % scene["frames"]
        path = os.path.join(a.shots, f"f{n:05d}.png")
        if not os.path.exists(path):
            print(f"shots: {path} is missing")
            bad += 1
            continue
        w, h, got = reference.png_read(path)
        with open(os.path.join(a.reference, f"frame{k}.rgba"), "rb") as f:
            want = f.read()
        why = (f"{w}x{h}, expected {tw}x{th}" if (w, h) != (tw, th)
               else first_difference(got, opaque(want), w, h, loose))
        if why:
            print(f"shots: f{n:05d}.png (pattern {k}): {why}")
            bad += 1
    print(f"shots: {a.count - bad} of {a.count} frames equal the reference")
    return 1 if bad else 0


def pressed(a, scene, tw, th, loose):
    """Exit code of --pressed: 0 when the shots show the clear colour moved on
    once, from some shot on, and are otherwise the reference frames."""
    names = sorted(f for f in os.listdir(a.shots) if f.startswith("f") and f.endswith(".png"))
    seen = []   # (n, presses shown)
    for name in names:
        n = int(name[1:-4])
        k = (n - 1) % scene["frames"]
        w, h, got = reference.png_read(os.path.join(a.shots, name))
        if (w, h) != (tw, th):
            print(f"shots: {name}: {w}x{h}, expected {tw}x{th}")
            return 1
        shown, whys = None, []
        for c, d in ((0, a.reference), (1, os.path.join(a.reference, "pressed"))):
            with open(os.path.join(d, f"frame{k}.rgba"), "rb") as f:
                want = opaque(f.read())
            why = first_difference(got, want, w, h, loose)
            if why is None:
                shown = c
                break
            whys.append(f"after {c} presses: {why}")
        if shown is None:
            print(f"shots: {name} (pattern {k}): " + "; ".join(whys))
            return 1
        seen.append((n, shown))
    order = [c for _, c in seen]
    if not order or order != sorted(order) or order[0] != 0 or order[-1] != 1:
        print(f"shots: presses shown in the order of the shots: {order}, expected 0s, then 1s")
        return 1
    first = next(n for n, c in seen if c == 1)
    print(f"shots: {len(seen)} shots equal the reference; the clear colour moved on from present {first}")
    return 0


def single_shot(a, scene, tw, th, loose):
    """Exit code of --shot: 0 when the file equals one reference frame."""
    if not os.path.exists(a.shot):
        print(f"shots: {a.shot} is missing")
        return 1
    w, h, got = reference.png_read(a.shot)
    if (w, h) != (tw, th):
        print(f"shots: {a.shot}: {w}x{h}, expected {tw}x{th}")
        return 1
    for k in range(scene["frames"]):
        with open(os.path.join(a.reference, f"frame{k}.rgba"), "rb") as f:
            why = first_difference(got, f.read(), w, h, loose)
        if why is None:
            print(f"shots: {a.shot} equals reference frame {k}")
            return 0
        print(f"shots: {a.shot} against pattern {k}: {why}")
    print(f"shots: {a.shot} equals no reference frame")
    return 1


def endless(a, scene, tw, th, loose):
    """Exit code of --endless: 0 when every shot is a scrolled reference frame,
    the pattern changed at most once a second and the compute pattern moved."""
    n = scene["compute"]["size"]
    refs = []
    for k in range(scene["frames"]):
        with open(os.path.join(a.reference, f"frame{k}.rgba"), "rb") as f:
            refs.append(f.read())
    # Each frame's pattern k shows in the clear colour of the target's last
    # pixel (no quad covers it); the shift is the one whose frame is equal.
    corner = 4 * (tw * th - 1)
    cache = {}

    def which(got, keep_alpha):
        for k, ref in enumerate(refs):
            if got[corner:corner + 3] != ref[corner:corner + 3]:
                continue
            for shift in range(n):
                key = (k, shift)
                if key not in cache:
                    cache[key] = reference.shifted(scene, ref, k, shift)
                want = cache[key] if keep_alpha else opaque(cache[key])
                if first_difference(got, want, tw, th, loose) is None:
                    return key
        return None

    seq, bad = [], 0
    if a.shot:
        w, h, got = reference.png_read(a.shot) if os.path.exists(a.shot) else (0, 0, b"")
        key = which(got, True) if (w, h) == (tw, th) else None
        print(f"shots: {a.shot} " + (f"equals reference frame {key[0]} scrolled {key[1]}" if key
                                     else "equals no reference frame at any shift"))
        bad += key is None
    if not a.shots:
        return 1 if bad else 0
    shots = sorted((int(f[1:6]), f) for f in os.listdir(a.shots)
                   if len(f) == 10 and f[0] == "f" and f.endswith(".png"))
    for _, name in shots:
        w, h, got = reference.png_read(os.path.join(a.shots, name))
        key = which(got, False) if (w, h) == (tw, th) else None
        if key is None:
            print(f"shots: {name} ({w}x{h}) equals no reference frame at any shift")
            bad += 1
        else:
            seq.append(key)
    changes = sum(1 for x, y in zip(seq, seq[1:]) if x[0] != y[0])
    shifts = len({s for _, s in seq})
    print(f"shots: {len(seq)} of {len(shots)} series shots are reference frames; the pattern changed "
          f"{changes} times (at most {a.seconds}), the compute pattern took {shifts} positions")
    if len(shots) < 2:
        print("shots: fewer than two series shots")
        bad += 1
    if changes > a.seconds:
        print(f"shots: the pattern changed {changes} times in a run of at most {a.seconds} s")
        bad += 1
    if shifts < 2:
        print("shots: the compute pattern did not move")
        bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
