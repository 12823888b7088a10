#!/usr/bin/env python3
"""The frame dump over the stand-in game on lavapipe, with validation on.

Run 1: QELT_DUMP=4 with a full-size shot of frame 4: the log lines, passes.txt
against its golden (addresses and handles masked), the last pass's colour
target equal to the shot in RGB, its depth target white, black and grey,
images.txt against Pillow's reading of the PNGs, each shader file a file of
the game's spirv folder named by its FNV-1a 64.
Run 3: the same frame with draw snapshots from pass 1 on (one draw skipped,
a corner rectangle), a buffer snapshot of the dispatch's storage buffer and
the uniform-buffer trace of pass 1's fragment shader: the snapshot after the
pass's last draw equals run 1's picture of that pass, cropped; each saved
buffer differs from the one before exactly in its stated byte range; the
trace runs on after the dump.
Run 2: the control FIFO's "dump": logged frames D-3..D-1 and the dump frame
D, five frames after the request, a second request refused while pending, a
folder under a file refused while the run goes on, then "exit".

usage: dump_standin.py QELT GAME_DIR GOLDEN
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

from PIL import Image

# What runs leave in a game folder (logs, profile, settings, the pipeline
# cache and keys and their markers), left out of the copy: a run in the
# build's folder may be writing them meanwhile.
GAME_RUN_LEFTOVERS = shutil.ignore_patterns("logs", "profile", "qelt.ini", "pipeline-cache*", "pipeline-keys*")

qelt, game_src, golden = sys.argv[1:4]
if not os.environ.get("DISPLAY"):
    print("needs the display of test.sh")
    sys.exit(77)
work = tempfile.mkdtemp(prefix="qelt_dump_")
fails = []


def check(ok, what):
    if not ok:
        fails.append(what)
        print("FAIL:", what)


def env_with(**kw):
    e = dict(os.environ)
    e.update({"QELT_GAME_DIR": os.path.join(work, "game"), "QELT_VK_VALIDATION": "1", "QELT_HDR": "off"})
    e.update({k: str(v) for k, v in kw.items()})
    return e


def fnv64(b):
    h = 0xCBF29CE484222325
    for x in b:
        h = ((h ^ x) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


SSBO = re.compile(r"\n    cs ssbo at c0\+0x[0-9a-f]+ written, bound: 0=(0x[0-9a-f]+)\+(0x[0-9a-f]+)")
PIPE_FS = re.compile(r"\n  pipe 0 \(draws \d+\): vs [0-9a-f]{16} fs ([0-9a-f]{16})")
run1_text = {}


def run1():
    d, s = os.path.join(work, "d"), os.path.join(work, "s")
    r = subprocess.run([qelt, "--seconds", "60"], cwd=work, capture_output=True, text=True, timeout=170,
                       env=env_with(QELT_STANDIN_FRAMES=6, QELT_DUMP=4, QELT_DUMP_DIR=d, QELT_SHOTS="4-4:1",
                                    QELT_SHOTS_FULL=1, QELT_SHOTS_DIR=s))
    log = r.stdout + r.stderr
    check(r.returncode == 0, "run 1 exit code %d" % r.returncode)
    check(("vk_dump: frame 4 goes to %s" % d) in log, "the arming line")
    m = re.search(r"vk_dump: frame 4: (\d+) passes and dispatches, about (\d+) MB of PNGs in (\S+)", log)
    check(m is not None and m.group(3) == d, "the closing line")
    for bad in ("CopyImageToBuffer", "QueryPool", "BeginQuery", "EndQuery", "SYNC-HAZARD"):
        check(not re.search(r"validation error.*" + bad, log), "no validation error about " + bad)

    text = open(os.path.join(d, "passes.txt")).read()
    run1_text["text"] = text
    masked = re.sub(r"(addr|image|buffer) 0x[0-9a-f]+", r"\1 X", text)
    want = open(golden).read()
    check(masked == want, "passes.txt equals the golden:\n" + masked)
    passes = re.findall(r"-> (pass_\d+_t0_\S+)\.png\n", text)
    depths = re.findall(r"-> (pass_\d+_td_\S+)\.png\n", text)
    check(passes and depths, "target lines with pictures")
    if passes:
        a = Image.open(os.path.join(d, passes[-1] + ".png")).convert("RGB")
        b = Image.open(os.path.join(s, "f00004.png")).convert("RGB")
        check(a.size == b.size and a.tobytes() == b.tobytes(), "the last pass's t0 equals the shot of frame 4")
    if depths:
        t = Image.open(os.path.join(d, depths[-1] + ".png")).convert("RGB")
        check(set(t.getdata()) == {(0, 0, 0), (128, 128, 128), (255, 255, 255)},
              "td is white, black under the flat quad, grey where the tested quad passed")

    # images.txt against Pillow for the 8-bit colour targets.
    lines = open(os.path.join(d, "images.txt")).read().splitlines()
    # Targets, the volumes and small textures the passes sample, written storage images.
    pictures = re.findall(r"-> (\S+)\.png\n", text)
    check(len(lines) == len(pictures), "one images.txt line per picture")
    check(re.search(r"\n  2D tex \d+ -> pass_\d+_tex\d+_\d+x\d+x1_37_rgba8\.png\n", text), "a sampled texture's picture")
    for ln in lines:
        f = ln.split()
        if "_37_rgba8" not in f[0]:
            continue
        im = Image.open(os.path.join(d, f[0] + ".png")).convert("RGBA")
        px = list(im.getdata())
        mins = [min(p[c] for p in px) / 255 for c in range(4)]
        maxs = [max(p[c] for p in px) / 255 for c in range(4)]
        got_min = [float(x) for x in f[3:7]]
        got_max = [float(x) for x in f[8:12]]
        # alpha in the picture is always 255; the line has the target's own.
        check(all(abs(got_min[c] - mins[c]) < 1e-4 for c in range(3)), f[0] + " minima")
        check(all(abs(got_max[c] - maxs[c]) < 1e-4 for c in range(3)), f[0] + " maxima")
        w, h = im.size
        top = max(1, h // 4)
        raw = Image.open(os.path.join(d, f[0] + ".png")).convert("RGB")
        check(int(f[13]) >= len(set(raw.getdata())), f[0] + " distinct at least the picture's colours")
        check(int(f[15]) <= int(f[13]), f[0] + " top quarter within all")

    spv = os.path.join(work, "game", "spirv")
    game = {open(os.path.join(spv, n), "rb").read() for n in os.listdir(spv) if n.endswith(".spv")}
    shaders = [n for n in os.listdir(d) if n.startswith("sh_")]
    check(shaders, "shader files")
    for n in shaders:
        b = open(os.path.join(d, n), "rb").read()
        check(b in game, n + " is a file of the game")
        check(n == "sh_%016x.spv" % fnv64(b), n + " named by its FNV-1a 64")
    check(not [n for n in os.listdir(d) if ".part" in n], "no temporaries left")


def run3():
    text1 = run1_text.get("text", "")
    ssbo, fs = SSBO.search(text1), PIPE_FS.search(text1)
    check(ssbo and fs, "run 1 shows a storage buffer and a pipeline")
    if not (ssbo and fs):
        return
    d, trace = os.path.join(work, "d4"), os.path.join(work, "ubo.txt")
    r = subprocess.run([qelt, "--seconds", "60"], cwd=work, capture_output=True, text=True, timeout=170,
                       env=env_with(QELT_STANDIN_FRAMES=6, QELT_DUMP=4, QELT_DUMP_DIR=d, QELT_DUMP_DRAWS="1-1",
                                    QELT_DUMP_DRAWS_SKIP=1, QELT_DUMP_DRAWS_RECT="300,170,64,32",
                                    QELT_DUMP_BUF="%s:%s:0:16:4:2" % (ssbo.group(1), ssbo.group(2)),
                                    QELT_TRACE_UBO=fs.group(1), QELT_TRACE_UBO_OUT=trace))
    log = r.stdout + r.stderr
    check(r.returncode == 0, "run 3 exit code %d" % r.returncode)
    errs = re.findall(r"vk validation error:[^\n]*", log)
    check(not errs, "no validation error in run 3 (snapshots interrupt passes): %s" % errs[:3])
    text = open(os.path.join(d, "passes.txt")).read()
    snaps = re.findall(r"^    draw snapshot (draw_(\d+)_t0_20x10_37_rgba8)\.png at 300,170 of 320x180 vs [0-9a-f]{16} "
                       r"fs [0-9a-f]{16}$", text, re.M)
    check([int(n) for _, n in snaps] == list(range(1, len(snaps) + 1)) and len(snaps) >= 4,
          "draw snapshots from index 001 on: %s\n%s" % ([n for _, n in snaps],
                                                         "".join(re.findall(r"\n    draw snapshot [^\n]*|\npass [^\n]*", text))))
    check(" skipped: draw snapshots instead\n" in text, "the run's pass targets are not read back")
    # Pass 1 has five draws; with one skipped its last is snapshot 004.
    p1 = re.findall(r"-> (pass_0001_t0_\S+)\.png\n", text1)
    if snaps and p1 and len(snaps) >= 4:
        a = Image.open(os.path.join(d, snaps[3][0] + ".png")).convert("RGB")
        b = Image.open(os.path.join(work, "d", p1[0] + ".png")).convert("RGB").crop((300, 170, 320, 180))
        check(a.size == (20, 10) and a.tobytes() == b.tobytes(), "snapshot 004 equals pass 1's picture, cropped")
    bufs = open(os.path.join(d, "bufs.txt")).read()
    got = re.findall(r"after pass (\d{4}): bytes (0x[0-9a-f]+|0)\.\.(0x[0-9a-f]+) changed\n", bufs)
    check(got and got[0][1] == "0" and int(got[0][2], 16) == int(ssbo.group(2), 16), "the first snapshot is whole")
    prev = None
    for n, lo, hi in got:
        cur = open(os.path.join(d, "buf_%s.bin" % n), "rb").read()
        check(len(cur) == int(ssbo.group(2), 16), "buf_%s.bin holds the range" % n)
        if prev is not None:
            diff = [i for i in range(len(cur)) if cur[i] != prev[i]]
            check(diff and diff[0] == int(lo, 16) and diff[-1] + 1 == int(hi, 16), "buf_%s.bin's changed range" % n)
        prev = cur
    check("  dword 0:\n" in bufs and "  dword 3:\n" in bufs, "the letter map of 16-byte records")
    check(("ubo trace: fs %s, 32 rows of each block, to %s" % (fs.group(1), trace)) in log, "the trace's line")
    lines = re.findall(r"^pass (\d+)-(\d+): draw, fence \d+$", open(trace).read(), re.M)
    check([int(n) for _, n in lines] == list(range(len(lines))), "trace draws numbered from 0")
    check({int(f) for f, _ in lines} >= {5, 6}, "the trace goes on after the dump: %s" % sorted({int(f) for f, _ in lines}))
    check(not [n for n in os.listdir(d) if ".part" in n], "no temporaries left in run 3")
    check(not [n for n in os.listdir(work) if n.startswith("ubo.txt.")], "the trace put in place at the end")


def send(fifo, text):
    """Writes text to the control FIFO; fails the check (never blocks) when the
    run has no reader on it any more."""
    try:
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as e:
        check(False, "the run reads its FIFO (%s)" % e)
        return
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


def run2():
    # Each step waits for the log line of the one before it, and the run ends
    # through the FIFO's "exit" once the last answer is there: the stand-in
    # draws frames until then, so no step races the end of a counted run.
    fifo = os.path.join(work, "qelt.ctl")
    os.mkfifo(fifo, 0o600)
    d2, d3, blocker = os.path.join(work, "d2"), os.path.join(work, "d3"), os.path.join(work, "f")
    open(blocker, "w").write("a file\n")
    p = subprocess.Popen([qelt, "--seconds", "120"], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, env=env_with(QELT_STANDIN_FRAMES=100000, QELT_CTL=fifo))
    out = []
    seen_frame, dumped, refused = threading.Event(), threading.Event(), threading.Event()

    def reader():
        for ln in p.stdout:
            out.append(ln)
            if "standin: frame 3" in ln:
                seen_frame.set()
            if "passes and dispatches, about" in ln:
                dumped.set()
            if "refused: cannot write to the folder" in ln:
                refused.set()

    th = threading.Thread(target=reader)
    th.start()
    rc = None
    try:
        check(seen_frame.wait(120), "the stand-in reached frame 3")
        # Both requests in one write: the second reaches the control thread
        # right after the first was queued, while it is surely pending (a
        # second write a moment later could come after the dump was done).
        send(fifo, "dump %s log 3\ndump %s\n" % (d2, d3))
        # Once that dump is done: a folder under a plain file.
        check(dumped.wait(120), "the requested dump finished")
        send(fifo, "dump %s/d\n" % blocker)
        check(refused.wait(120), "the folder under a file answered")
        send(fifo, "exit\n")
        rc = p.wait(timeout=170)
    finally:
        if p.poll() is None:
            p.kill()
            rc = p.wait()
        th.join()
    log = "".join(out)
    check(rc == 0, "run 2 exit code %s" % rc)
    m = re.search(r"ctl: dump %s queued at frame (\d+)" % re.escape(d2), log)
    r = re.search(r"ctl: dump %s refused: one is pending \(frame (\d+)\)" % re.escape(d3), log)
    g = re.search(r"vk_dump: frame (\d+) goes to %s\n" % re.escape(d2), log)
    check(m is not None, "the request queued")
    check(r is not None, "a second request refused while pending")
    check(g is not None, "the dump frame said")
    if m and r and g:
        # The control line's frame is read before the dump counts its own, and
        # the refusal's after it: the dump frame is that count + 5.
        F, R, D = int(m.group(1)), int(r.group(1)), int(g.group(1))
        check(F + 5 <= D <= R + 5, "dump frame %d within F+5..R+5 (F %d, R %d)" % (D, F, R))
        text = open(os.path.join(d2, "passes.txt")).read()
        frames = sorted({int(x) for x in re.findall(r", frame (\d+)\n", text)})
        check(frames == [D - 3, D - 2, D - 1, D], "logged D-3..D-1 and dumped D=%d: %s" % (D, frames))
        check(re.search(r"vk_dump: frame %d: \d+ passes and dispatches" % D, log), "the dump finished")
    check(("ctl: dump %s/d refused: cannot write to the folder" % blocker) in log, "the unwritable folder refused")
    if fails:
        print("".join(l for l in out if "ctl" in l or "vk_dump" in l or "standin" in l))


try:
    shutil.copytree(game_src, os.path.join(work, "game"), symlinks=True, ignore=GAME_RUN_LEFTOVERS)
    run1()
    run3()
    run2()
finally:
    shutil.rmtree(work, ignore_errors=True)
print("dump_standin:", "failed" if fails else "passed")
sys.exit(1 if fails else 0)
