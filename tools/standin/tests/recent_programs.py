"""Check the replay's device-fault report of a stand-in run: the list of the
last programs drawn or dispatched with names them by their prepared SPIR-V
keys, the keys the generator gave the stand-in's stages.

  recent_programs.py --manifest manifest.json --scene scene.json --log FILE

The report lists the shared ring and one ring per recording thread, each under
its own heading, one after the other. Every program of the scene (its vertex
and fragment keys, or its compute key; not those of another QELT_STANDIN_SCENE,
which name it) must be listed in one of them, nothing
else may be, and the count in each heading must be the number of its lines.
Exit 1 otherwise.
"""
import argparse
import json
import re
import sys


def expected(manifest, scene):
    """{program name: (first key, second key or "")}."""
    keys = {name: s["key"] for name, s in manifest["stages"].items()}
    out = {}
    for name, p in scene["programs"].items():
        if "scene" in p:
            continue   # drawn only in the QELT_STANDIN_SCENE it names
        out[name] = (keys[p["cs"]], "") if "cs" in p else (keys[p["vs"]], keys[p["fs"]])
    return out


def listed(log):
    """[(count in the heading, [(key, key or "")])] of the rings of the first report, or None."""
    lines = log.splitlines()
    head = re.compile(r"vk_exec: the last (\d+) programs (?:drawn or dispatched with|recording thread \d+ of \d+ "
                      r"drew or dispatched with)")
    row = re.compile(r"^(?:\[host\] )?  ([0-9a-f]{64}) ?([0-9a-f]{64})?\s*$")
    rings = []
    i = 0
    while i < len(lines):
        m = head.search(lines[i])
        if not m:
            if rings:
                break
            i += 1
            continue
        got = []
        i += 1
        while i < len(lines):
            mr = row.match(lines[i])
            if not mr:
                break
            got.append((mr.group(1), mr.group(2) or ""))
            i += 1
        rings.append((int(m.group(1)), got))
    return rings or None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--scene", required=True)
    ap.add_argument("--log", required=True)
    a = ap.parse_args()
    with open(a.manifest) as f:
        manifest = json.load(f)
    with open(a.scene) as f:
        scene = json.load(f)
    with open(a.log, errors="replace") as f:
        report = listed(f.read())
    if report is None:
        print("recent: no device-fault report with the last programs")
        return 1
    want = expected(manifest, scene)
    bad = []
    got = []
    for n, ring in report:
        if n != len(ring):
            bad.append(f"a heading counts {n} programs, {len(ring)} are listed")
        got += ring
    n = len(got)
    for name, pair in want.items():
        if pair not in got:
            bad.append(f"program {name} ({' '.join(k for k in pair if k)}) is not listed")
    for pair in got:
        if pair not in want.values():
            bad.append(f"{' '.join(k for k in pair if k)} is no program of the stand-in")
    for b in bad:
        print(f"recent: {b}")
    if not bad:
        print(f"recent: the {len(want)} programs of the stand-in are listed by their keys ({n} lines)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
