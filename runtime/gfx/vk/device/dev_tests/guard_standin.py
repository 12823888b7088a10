#!/usr/bin/env python3
"""The GPU object guard over the stand-in game on lavapipe.

Run 1, QELT_GPU_GUARD=1 alone: 30 frames, exit 0, the guard's line, no
breach (the runtime's own binds and lifetimes pass its checks).
Run 2, QELT_GPU_GUARD_TEST=free: the hazard's line, the stack of the thread,
the tie message naming the buffer and its part, exit 70; binutils' addr2line
names the guard's stack print and the deferral in the stack's first frames.

usage: guard_standin.py QELT GAME_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# What runs leave in a game folder (logs, profile, settings, the pipeline
# cache and keys and their markers), left out of the copy: a run in the
# build's folder may be writing them meanwhile.
GAME_RUN_LEFTOVERS = shutil.ignore_patterns("logs", "profile", "qelt.ini", "pipeline-cache*", "pipeline-keys*")

qelt, game_src = sys.argv[1:3]
if not os.environ.get("DISPLAY"):
    print("needs the display of test.sh")
    sys.exit(77)
work = tempfile.mkdtemp(prefix="qelt_guard_")
fails = []


def check(ok, what):
    if not ok:
        fails.append(what)
        print("FAIL:", what)


def run(**kw):
    e = dict(os.environ)
    e.update({"QELT_GAME_DIR": os.path.join(work, "game"), "QELT_GPU": "vulkan", "QELT_GPU_GUARD": "1"})
    e.update({k: str(v) for k, v in kw.items()})
    r = subprocess.run([qelt, "--seconds", "120"], cwd=work, capture_output=True, text=True, timeout=170, env=e)
    return r.returncode, r.stdout + r.stderr


try:
    shutil.copytree(game_src, os.path.join(work, "game"), symlinks=True, ignore=GAME_RUN_LEFTOVERS)
    code, log = run(QELT_STANDIN_FRAMES=30)
    check(code == 0, "run 1 exit code %d" % code)
    check("vk: QELT_GPU_GUARD: object lifetimes, bind cache and pushed addresses checked before submitting" in log,
          "run 1: the guard's line")
    check("FATAL" not in log, "run 1: no breach:\n" + "\n".join(l for l in log.splitlines() if "FATAL" in l))

    code, log = run(QELT_STANDIN_FRAMES=120, QELT_GPU_GUARD_TEST="free")
    check(code == 70, "run 2 exit code %d" % code)
    m = re.search(r"vk: QELT_GPU_GUARD_TEST=free: buffer (0x[0-9a-f]+) queued for destruction with part (\d+) "
                  r"still recording", log)
    check(m is not None, "run 2: the hazard's line")
    if m:
        buf, part = m.group(1), int(m.group(2))
        tie = (r"FATAL: vk: QELT_GPU_GUARD: buffer %s \(guest 0\) queued for destruction after part (\d+), but "
               r"part %d names it \(\d+ parts submitted, GPU at part \d+; timeline \d+ done, \d+ issued\)"
               % (buf, part))
        t = re.search(tie, log)
        check(t is not None and int(t.group(1)) < part, "run 2: the tie message")
    st = re.search(r"\[host\] QELT_GPU_GUARD: stack of thread \d+:\n((?:.*\(\+0x[0-9a-f]+\).*\n)+)", log)
    check(st is not None, "run 2: the stack")
    if st:
        offs = re.findall(r"^\S*qelt\(\+(0x[0-9a-f]+)\)", st.group(1), re.M)[:4]
        a2l = shutil.which("addr2line")
        if a2l and offs:
            names = subprocess.run([a2l, "-f", "-C", "-e", qelt] + offs, capture_output=True, text=True).stdout
            check("guard_stack" in names and "vk_guard_tie" in names and "defer" in names,
                  "addr2line names the stack's frames:\n" + names)
        else:
            check(False, "addr2line and the stack's offsets")
finally:
    shutil.rmtree(work, ignore_errors=True)

print("guard_standin: %s" % ("FAILED (%d)" % len(fails) if fails else "passed"))
sys.exit(1 if fails else 0)
