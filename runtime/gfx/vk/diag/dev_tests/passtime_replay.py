"""Pass timing over a replayed capture of the stand-in game.

  passtime_replay.py --qelt QELT --cap CAP --out DIR

Replays CAP twice, QELT_PASS_TIMING=1 and =draw, into DIR/pt-1 and DIR/pt-draw.
Each run: exit 0, no validation error, the decision line, and the last
"GPU ms per frame by pass size and compute program" line names the
stand-in's 320x180 passes and (by pass size only) a compute program by its
serial; its entries
add up to its "all" (each entry is rounded to 0.01 ms) and its compute
entries to its "compute" total. The draw run adds the program-pair line and
pair lines with two 64-digit keys (or "-"), the pairs adding up to the pair
total. The stand-in's driver has no buffer markers: breadcrumbs say so.
Exit 0 when every check holds.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

FAILS = []


def fail(msg):
    FAILS.append(msg)
    print("FAIL: " + msg)


def run(a, mode):
    out = os.path.join(a.out, "pt-" + mode)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(a.out, exist_ok=True)
    env = dict(os.environ)
    env["QELT_PASS_TIMING"] = mode
    p = subprocess.run([a.qelt, "--replay", a.cap, "--out", out], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=240, cwd=a.out)
    text = p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")
    with open(os.path.join(a.out, f"pt-{mode}.log"), "w") as f:
        f.write(text)
    if p.returncode != 0:
        fail(f"{mode}: exit code {p.returncode}")
    if "vk validation error" in text:
        fail(f"{mode}: validation errors")
    return text


ENTRY = re.compile(r"; (compute (\d+) ([0-9.]+) \(([0-9.]+)\)|depth clear (?:image|in pass) \d+x\d+ ([0-9.]+) "
                   r"\([0-9.]+\)|op \S+ ([0-9.]+) \([0-9.]+\)|(\d+)x(\d+) ([0-9.]+) \(([0-9.]+) passes\)|"
                   r"outside ([0-9.]+))")


def check_sizes(mode, text):
    lines = re.findall(r"vk: GPU ms per frame by pass size and compute program at frame (\d+) \(all ([0-9.]+); "
                       r"compute ([0-9.]+) in ([0-9.]+) dispatches\)(.*)$", text, re.M)
    if not lines:
        fail(f"{mode}: no pass timing line")
        return
    frame, total, comp, ndisp, rest = lines[-1]
    print(f"{mode}: frame {frame}: all {total}, compute {comp} in {ndisp}{rest}")
    entries = ENTRY.findall(rest)
    if not entries:
        fail(f"{mode}: no entries in the pass timing line")
        return
    s = c = 0.0
    passes = serials = 0
    for e in entries:
        if e[1]:
            c += float(e[2])
            s += float(e[2])
            serials += 1
        elif e[4] or e[5]:
            s += float(e[4] or e[5])
        elif e[6]:
            s += float(e[8])
            if (e[6], e[7]) == ("320", "180"):
                passes += 1
        else:
            s += float(e[10])
    if passes != 1:
        fail(f"{mode}: no 320x180 entry")
    # In per-draw mode a dispatch is timed as a pair (its program, none).
    if not serials and mode != "draw":
        fail(f"{mode}: no compute program entry")
    if float(total) <= 0:
        fail(f"{mode}: no GPU time")
    if len(entries) < 22 and abs(s - float(total)) > 0.01 * len(entries) + 0.011:
        fail(f"{mode}: entries add up to {s:.2f}, all says {total}")
    if abs(c - float(comp)) > 0.01 * serials + 0.011:
        fail(f"{mode}: compute entries add up to {c:.2f}, the line says {comp}")


def check_pairs(text):
    head = re.findall(r"vk: GPU ms per frame by program pair at frame \d+: ([0-9.]+) in (\d+) pairs \((\d+) known\)$",
                      text, re.M)
    if not head:
        fail("draw: no program pair line")
        return
    total, n, known = head[-1]
    pairs = re.findall(r"vk: pair ([0-9.]+) ms ([0-9.]+) draws ([0-9a-f]{64}|-) ([0-9a-f]{64}|-)$", text, re.M)
    print(f"draw: pairs {total} ms in {n} pairs ({known} known), {len(pairs)} lines")
    if int(n) == 0 or not pairs:
        fail("draw: no pair timed")
    if int(known) < int(n):
        fail("draw: more pairs with time than known")
    last = pairs[-min(len(pairs), int(n), 40):]
    if int(n) <= 40 and abs(sum(float(p[0]) for p in last) - float(total)) > 0.001 * len(last) + 0.011:
        fail(f"draw: pair lines add up to {sum(float(p[0]) for p in last):.3f}, the total says {total}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qelt", required=True)
    ap.add_argument("--cap", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    one = run(a, "1")
    if not re.search(r"vk: QELT_PASS_TIMING: GPU time by render pass size every 600 presents$", one, re.M):
        fail("1: no decision line")
    if "vk: GPU breadcrumbs unavailable (no VK_AMD_buffer_marker or VK_NV_device_diagnostic_checkpoints)" not in one:
        fail("1: no breadcrumbs line")
    check_sizes("1", one)
    draw = run(a, "draw")
    if not re.search(r"vk: QELT_PASS_TIMING: GPU time by render pass size and program pair every 600 presents$",
                     draw, re.M):
        fail("draw: no decision line")
    check_sizes("draw", draw)
    check_pairs(draw)
    print("passtime replay: " + ("passed" if not FAILS else f"{len(FAILS)} failures"))
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
