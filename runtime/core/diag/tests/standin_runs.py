#!/usr/bin/env python3
"""Measurements and the ordered exit in whole runs of the stand-in game on
lavapipe, each case in a scratch folder of its own with a copy of the game.

cpu   QELT_FRAMES with QELT_CPU_COUNTERS: the rows' cpu_us of each thread's
      classes, summed over a window of the run, against the kernel's count of
      those threads' CPU time, read from /proc while the run goes on (utime +
      stime, and the scheduler's exact run time), each within 10 %;
      cpu_chunks the same over the heavy scene, recorded by chunk workers.
exit  the stand-in saves at frame 59; "exit" sent through the FIFO as soon as
      it reached that frame ends the run at the next present, exit code 0,
      with the save of frame 59 committed whole on disk, the import census
      written and the per-frame rows complete.
rdoc  QELT_RDOC=3,5 with our RenderDoc stand-in named by QELT_RDOC_DLL in the
      environment: captures of presents 3 and 5 only, each started and ended
      once in the library; the library named in game/qelt.ini alone is not
      loaded, and the run says so.

usage: standin_runs.py CASE QELT GAME_DIR [RDOC_LIBRARY]
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

# What runs leave in a game folder (logs, profile, settings, the pipeline
# cache and keys and their markers), left out of the copy: a run in the
# build's folder may be writing them meanwhile.
GAME_RUN_LEFTOVERS = shutil.ignore_patterns("logs", "profile", "qelt.ini", "pipeline-cache*", "pipeline-keys*")

case, qelt, game_src = sys.argv[1:4]
rdoc_lib = sys.argv[4] if len(sys.argv) > 4 else None
if not os.environ.get("DISPLAY"):
    print("needs the display of test.sh")
    sys.exit(77)
work = tempfile.mkdtemp(prefix="qelt_%s_" % case)
game = os.path.join(work, "game")
fails = []


def check(ok, what):
    if not ok:
        fails.append(what)
        print("FAIL:", what)
    return ok


def start(**kw):
    """The run with the settings kw added to the environment (None: taken out of it)."""
    e = dict(os.environ)
    e.update({"QELT_GAME_DIR": game, "QELT_GPU": "vulkan"})
    e.update({k: str(v) for k, v in kw.items() if v is not None})
    for k in [k for k, v in kw.items() if v is None]:
        e.pop(k, None)
    return subprocess.Popen([qelt, "--seconds", "150"], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, env=e)


class Log:
    """The run's output, read on a thread; wait_for blocks until a line holds a text."""

    def __init__(self, p):
        self.lines, self.cv = [], threading.Condition()
        self.th = threading.Thread(target=self.read, args=(p,))
        self.th.start()

    def read(self, p):
        for ln in p.stdout:
            with self.cv:
                self.lines.append(ln)
                self.cv.notify_all()
        with self.cv:
            self.lines.append(None)
            self.cv.notify_all()

    def wait_for(self, text, timeout):
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                if any(ln is not None and text in ln for ln in self.lines):
                    return True
                if (self.lines and self.lines[-1] is None) or time.monotonic() > end:
                    return False
                self.cv.wait(0.5)

    def text(self):
        self.th.join()
        return "".join(ln for ln in self.lines if ln is not None)


# ---- cpu ---------------------------------------------------------------------------------
# Which threads tick which classes: the replay thread records each submission
# (rep) and does the rest of its loop (rout); the chunk workers record chunks
# (chk) and wait for them (cout); the game's queue submission runs on the
# guest's main thread (game).
GROUPS = [("vk replay", ("rep", "rout")), ("vk chunks", ("chk", "cout")), ("guest main", ("game",))]
TICK = os.sysconf("SC_CLK_TCK")


def sample(pid):
    """Per thread of pid: (name, utime + stime in ns, run time in ns); missing threads are left out."""
    out = {}
    base = "/proc/%d/task" % pid
    try:
        tids = os.listdir(base)
    except OSError:
        return out
    for t in tids:
        try:
            with open("%s/%s/comm" % (base, t)) as f:
                name = f.read().strip()
            with open("%s/%s/stat" % (base, t)) as f:
                st = f.read()
            with open("%s/%s/schedstat" % (base, t)) as f:
                run_ns = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
        fields = st[st.rindex(")") + 2:].split()
        out[t] = (name, (int(fields[11]) + int(fields[12])) * 1000000000 // TICK, run_ns)
    return out


def group_ns(s, name, k):
    return sum(v[k] for v in s.values() if v[0] == name)


def run_cpu(frames=450, head=50, tail=10, chunks=False, **kw):
    rows_path = os.path.join(work, "r.tsv")
    p = start(QELT_STANDIN_FRAMES=frames, QELT_FRAMES=rows_path, QELT_CPU_COUNTERS=1, **kw)
    log = Log(p)
    polls = []   # (monotonic ms, sample)
    while p.poll() is None:
        s = sample(p.pid)
        if s:
            polls.append((time.monotonic() * 1000.0, s))
        time.sleep(0.05)
    text = log.text()
    check(p.returncode == 0, "cpu: exit code %d" % p.returncode)
    check("cpuctr: " in text, "cpu: the counters' line")
    rows = [ln.rstrip("\n").split("\t") for ln in open(rows_path)]
    names, rows = rows[0], [[float(x) for x in r] for r in rows[1:]]
    check(len(names) == 50, "cpu: 10 + 40 columns, not %d" % len(names))
    check(len(rows) >= frames - 2, "cpu: rows of the run (%d)" % len(rows))
    col = {n: i for i, n in enumerate(names)}
    # The window: from the first sample after row `head` (past the set-up) to
    # the last one before the final rows; a row holds what the classes
    # gathered up to its host time.
    t_lo = rows[head][col["host_ms"]]
    t_hi = rows[-tail][col["host_ms"]]
    a = next((x for x in polls if x[0] > t_lo), None)
    b = next((x for x in reversed(polls) if x[0] < t_hi), None)
    if not check(a is not None and b is not None and b[0] - a[0] > 3000, "cpu: a window of 3 s or more"):
        return
    win = [r for r in rows if a[0] < r[col["host_ms"]] <= b[0]]
    for name, classes in GROUPS:
        rows_us = sum(r[col[c + "_cpu_us"]] for r in win for c in classes)
        kernel = [(group_ns(b[1], name, k) - group_ns(a[1], name, k)) / 1000.0 for k in (1, 2)]
        what = "cpu: %s of %s over %.0f ms: rows %.0f us, utime+stime %.0f us, run time %.0f us" % (
            "+".join(classes), name, b[0] - a[0], rows_us, kernel[0], kernel[1])
        print(what)
        if chunks and name == "vk chunks":
            check(kernel[1] > 1e5, what + ": the chunk workers recorded")
        if kernel[1] < 20000:
            # A thread that hardly ran (the chunk workers when the replay
            # records serially): its classes gather as little.
            check(rows_us < 20000, what)
            continue
        check(abs(rows_us - kernel[1]) <= 0.1 * kernel[1], what + ": against the run time")
        # utime + stime count in clock ticks: two of them more for the window's ends.
        check(abs(rows_us - kernel[0]) <= 0.1 * kernel[0] + 2e6 / TICK, what + ": against utime+stime")


# ---- exit --------------------------------------------------------------------------------
def run_exit():
    fifo = os.path.join(work, "q.fifo")
    os.mkfifo(fifo, 0o600)
    rows_path, imports = os.path.join(work, "r.tsv"), os.path.join(work, "imports.tsv")
    p = start(QELT_STANDIN_FRAMES=100000, QELT_CTL=fifo, QELT_FRAMES=rows_path, QELT_IMPORT_CENSUS=imports)
    log = Log(p)
    reached = log.wait_for("standin: frame 59 ", 120)
    check(reached, "exit: the stand-in reached frame 59")
    if reached:
        with open(fifo, "w") as f:
            f.write("exit\n")
    try:
        p.wait(timeout=120)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    text = log.text()
    check(p.returncode == 0, "exit: exit code %s" % p.returncode)
    m = re.search(r"^\[host\] ctl exit, frame (\d+): exit$", text, re.M)
    check(m is not None and int(m.group(1)) >= 60, "exit: the exit line at a present after the save")
    check("standin: frame 100 " not in text, "exit: the run ended at the exit, not later")
    saves = [os.path.join(r, f) for r, _, fs in os.walk(os.path.join(game, "profile", "save")) for f in fs]
    check([os.path.basename(s) for s in saves] == ["standin.sav"], "exit: one committed save: %s" % saves)
    if saves:
        data = open(saves[0], "rb").read()
        check(len(data) == 16 and struct.unpack("<qq", data) == (59, ~59),
              "exit: the save holds frame 59 and its complement: %r" % data)
    check("fs commit save: 1 files, 1 changed" in text, "exit: the commit's line")
    # The exit-time outputs: the census written, the rows' stream closed whole.
    check(re.search(r"impcensus: \d+ SDK functions called from main written to %s" % re.escape(imports), text),
          "exit: the import census written")
    lines = open(imports).read().splitlines() if os.path.exists(imports) else []
    check(len(lines) > 1 and lines[0].startswith("# module\toffset\tcalls"), "exit: the census file: %s" % lines[:2])
    rows = open(rows_path).read() if os.path.exists(rows_path) else ""
    last = rows.rstrip("\n").split("\n")[-1].split("\t")
    check(rows.endswith("\n") and len(last) == 10 and m is not None and int(last[0]) >= int(m.group(1)) - 1,
          "exit: the rows up to the exit, the last one whole: %s" % last)
    if fails:
        print("".join(ln for ln in text.splitlines(True) if "ctl" in ln or "fs " in ln or "frame 5" in ln))


# ---- rdoc --------------------------------------------------------------------------------
def run_rdoc():
    caps = os.path.join(work, "caps")
    p = start(QELT_STANDIN_FRAMES=8, QELT_RDOC="3,5", QELT_RDOC_DLL=rdoc_lib, QELT_RDOC_DIR=caps,
              RDOC_STANDIN_STDERR=1)
    log = Log(p)
    p.wait(timeout=170)
    text = log.text()
    check(p.returncode == 0, "rdoc: exit code %d" % p.returncode)
    check(("rdoc: loading %s" % rdoc_lib) in text, "rdoc: the library's path logged")
    check(("rdoc: ready, 2 frame(s), captures %s" % caps) in text, "rdoc: ready with two frames")
    check(os.path.isdir(caps), "rdoc: the captures' folder made")
    started = re.findall(r"rdoc: capture of frame (\d+) started", text)
    done = re.findall(r"rdoc: frame (\d+) captured: (\S+)", text)
    check(started == ["3", "5"], "rdoc: captures started for 3 and 5: %s" % started)
    check(done == [("3", caps + "/Qelt_capture0.rdc"), ("5", caps + "/Qelt_capture1.rdc")],
          "rdoc: frames 3 and 5 captured: %s" % done)
    calls = re.findall(r"^rdoc_standin: (start|end)$", text, re.M)
    check(calls == ["start", "end", "start", "end"], "rdoc: the library saw two captures: %s" % calls)
    # Each capture ends at the present after the one that started it.
    order = re.findall(r"rdoc: (?:capture of frame (\d+) started|frame (\d+) captured)", text)
    check(order == [("3", ""), ("", "3"), ("5", ""), ("", "5")], "rdoc: start and end of 3, then of 5: %s" % order)

    # The library named in the settings file only: nothing of it is loaded.
    with open(os.path.join(game, "qelt.ini"), "a") as f:
        f.write("\nQELT_RDOC_DLL=%s\n" % rdoc_lib)
    p = start(QELT_STANDIN_FRAMES=4, QELT_RDOC="2", QELT_RDOC_DLL=None, RDOC_STANDIN_STDERR=1)
    log = Log(p)
    p.wait(timeout=170)
    text = log.text()
    check(p.returncode == 0, "rdoc (file): exit code %d" % p.returncode)
    check(("rdoc: QELT_RDOC_DLL=%s from the settings file is ignored: set it in the environment" % rdoc_lib) in text,
          "rdoc (file): the settings file's library refused")
    check("rdoc_standin:" not in text and "rdoc: ready" not in text, "rdoc (file): the stand-in was not loaded")


try:
    shutil.copytree(game_src, game, symlinks=True, ignore=GAME_RUN_LEFTOVERS)
    # cpu_chunks: the heavy scene, whose passes the chunk workers record from
    # its third submission on.
    cases = {"cpu": run_cpu, "cpu_chunks": lambda: run_cpu(120, 10, 4, True, QELT_STANDIN_SCENE="heavy", QELT_REPLAY_PAR_WARM=2), "exit": run_exit,
             "rdoc": run_rdoc}
    cases[case]()
finally:
    shutil.rmtree(work, ignore_errors=True)
print("standin_runs %s: %s" % (case, "FAILED (%d)" % len(fails) if fails else "passed"))
sys.exit(1 if fails else 0)
