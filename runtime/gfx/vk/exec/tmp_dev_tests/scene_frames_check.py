"""Plain references for the forty-frame hook test (tmp_run_dev_test.cpp),
worked here independently of the runtime.

  scene_frames_check.py picture PNG    the 640x360 picture of the test's
      320x180 scene, scaled linearly and turned upside down (what the fake
      NGX's evaluation makes of it), without a HUD: every channel within 1
  scene_frames_check.py shown PNG      that picture with the test's HUD mark
      over it, upright at its place: a red bar along the top, a white stroke
      down its left edge
  scene_frames_check.py dlssg FILE     the matrices the fake NGX was handed
      for DLSS frame generation ("dlssg DLSSG.<name> <16 floats>" lines, as
      the fake logs them) against numpy's, from the camera block on the
      file's "camera <128 floats>" line

Exit 0 when they agree, 1 with the first differences printed.
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..",
                                "tools", "standin", "gen"))
import reference  # noqa: E402

SW, SH, OW, OH = 320, 180, 640, 360


def scene_texel(x, y):
    """The test's scene: red across, green down, a blue block top left."""
    blue = 220 if x < SW // 4 and y < SH // 3 else 30
    return (x * 255 // (SW - 1), y * 255 // (SH - 1), blue, 255)


# The HUD mark of the output (the test's numbers): the bar's rectangle and
# the stroke's, (x, y, width, height), with their colours.
HUD = [((24, 16, 48, 8), (230, 40, 40, 255)), ((24, 24, 8, 24), (245, 245, 245, 255))]


def hud_texel(x, y):
    for (hx, hy, hw, hh), rgba in HUD:
        if hx <= x < hx + hw and hy <= y < hy + hh:
            return rgba
    return None


def picture(path, with_hud=False):
    w, h, got = reference.png_read(path)
    if (w, h) != (OW, OH):
        print(f"scene-frames: {path} is {w}x{h}, expected {OW}x{OH}")
        return 1
    src = [[scene_texel(x, y) for x in range(SW)] for y in range(SH)]
    bad = 0
    for y in range(OH):
        # Output row y samples the source from the bottom up.
        v = (1.0 - (y + 0.5) / OH) * SH - 0.5
        y0 = math.floor(v)
        fy = v - y0
        ya, yb = min(max(y0, 0), SH - 1), min(max(y0 + 1, 0), SH - 1)
        for x in range(OW):
            u = (x + 0.5) * SW / OW - 0.5
            x0 = math.floor(u)
            fx = u - x0
            xa, xb = min(max(x0, 0), SW - 1), min(max(x0 + 1, 0), SW - 1)
            i = (y * OW + x) * 4
            mark = hud_texel(x, y) if with_hud else None
            for c in range(4):
                top = src[ya][xa][c] * (1 - fx) + src[ya][xb][c] * fx
                bot = src[yb][xa][c] * (1 - fx) + src[yb][xb][c] * fx
                want = mark[c] if mark else top * (1 - fy) + bot * fy
                if abs(got[i + c] - want) > 1.0:
                    if bad < 6:
                        print(f"scene-frames: texel {x},{y} channel {c} is {got[i + c]}, expected {want:.2f}")
                    bad += 1
    what = "the scene turned upside down" + (" under the upright HUD" if with_hud else ", no HUD")
    if bad:
        print(f"scene-frames: {bad} channels differ from {what}")
        return 1
    print(f"scene-frames: {path} is {what}")
    return 0


def dlssg(path):
    import numpy as np

    cam, got = None, {}
    with open(path) as f:
        for line in f:
            w = line.split()
            if w and w[0] == "camera":
                cam = np.array([float(v) for v in w[1:]], dtype=np.float64)
            elif len(w) == 18 and w[0] == "dlssg" and w[1].startswith("DLSSG."):
                # Element (row r, column c) at index 4c + r.
                got[w[1]] = np.array([float(v) for v in w[2:]]).reshape(4, 4).T
    if cam is None or cam.size != 128:
        print(f"scene-frames: {path} has no camera line of 128 floats")
        return 1
    cur = cam[12:28].reshape(4, 4)     # this frame's view-projection
    prev = cam[96:112].reshape(4, 4)   # the game's previous one
    proj = cam[28:44].reshape(4, 4)
    t = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0.5, 0.5], [0, 0, 0, 1]], dtype=np.float64)
    reproj = prev @ np.linalg.inv(cur)
    v2c = t @ proj
    c2p = t @ reproj @ np.linalg.inv(t)
    want = {
        "DLSSG.CameraViewToClip": v2c,
        "DLSSG.ClipToCameraView": np.linalg.inv(v2c),
        "DLSSG.ClipToLensClip": np.eye(4),
        "DLSSG.ClipToPrevClip": c2p,
        "DLSSG.PrevClipToClip": np.linalg.inv(c2p),
    }
    bad = 0
    for name, m in want.items():
        if name not in got:
            print(f"scene-frames: no {name} line in {path}")
            bad += 1
            continue
        # The fake prints six decimals of floats: within 1e-5 of the value,
        # relative for the large elements.
        tol = 2e-5 * np.maximum(1.0, np.abs(m))
        diff = np.abs(got[name] - m)
        if (diff > tol).any():
            print(f"scene-frames: {name} is\n{got[name]}\nnumpy's\n{m}")
            bad += 1
    if bad:
        return 1
    print(f"scene-frames: the five matrices of {path} are numpy's")
    return 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("picture", "shown", "dlssg"):
        print(__doc__)
        return 2
    if sys.argv[1] == "dlssg":
        return dlssg(sys.argv[2])
    return picture(sys.argv[2], with_hud=sys.argv[1] == "shown")


if __name__ == "__main__":
    sys.exit(main())
