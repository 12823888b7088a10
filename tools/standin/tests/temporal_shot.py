"""Check a shot of QELT_STANDIN_SCENE=temporal against its reference frame
(reference.temporal_frame): every channel within 1.

  temporal_shot.py --scene scene.json --shot FILE --frame N [--engine]

--engine: the picture of the test engines (the fake NGX or FidelityFX
library: the scene scaled upside down) instead of the game's own upscale.
Exit 1 on a difference (the first few are printed).
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gen"))
import reference  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scene", required=True)
    ap.add_argument("--shot", required=True)
    ap.add_argument("--frame", type=int, required=True)
    ap.add_argument("--engine", action="store_true")
    a = ap.parse_args()
    with open(a.scene) as f:
        scene = json.load(f)
    w, h, want = reference.temporal_frame(scene, a.frame, a.engine)
    gw, gh, got = reference.png_read(a.shot)
    if (gw, gh) != (w, h):
        print(f"temporal-shot: {a.shot} is {gw}x{gh}, the reference {w}x{h}")
        return 1
    bad = 0
    for i in range(0, len(want), 4):
        if any(abs(got[i + c] - want[i + c]) > 1 for c in range(4)):
            if bad < 6:
                p = i // 4
                print(f"temporal-shot: texel {p % w},{p // w} is {got[i:i + 4].hex()}, expected {want[i:i + 4].hex()}")
            bad += 1
    if bad:
        print(f"temporal-shot: {bad} texels differ ({'engine' if a.engine else 'own'} picture of frame {a.frame})")
        return 1
    print(f"temporal-shot: {a.shot} is the {'engine' if a.engine else 'own'} picture of frame {a.frame}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
