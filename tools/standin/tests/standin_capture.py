"""A graphics capture of the stand-in game and its replay.

  standin_capture.py capture --qelt QELT --out DIR
  standin_capture.py replay  --qelt QELT --out DIR [--par] --reference REF --scene SCENE
  standin_capture.py cut     --qelt QELT --out DIR --zstd ZSTD
  standin_capture.py refused --qelt QELT --out DIR
  standin_capture.py fifo    --qelt QELT --out DIR
  standin_capture.py layout  --qelt QELT --out DIR
  standin_capture.py trace   --qelt QELT --out DIR

capture: eight counted frames with QELT_CAPTURE=1 and QELT_CAPTURE_AT=3 into
  DIR/cap: the wrapper's, the start's, the end's and the run end's lines, exit
  0, the reference shots ref/f-f3.png and f-f4.png and the file. It is the
  fixture the replay rows (and other diagnostics) read: DIR/cap stays.
replay: "--replay DIR/cap" (QELT_REPLAY_PAR=1 with --par, tag "par", else
  "serial") into DIR/out-TAG: the time-by-record and summary lines with 2
  presents and 0 validation errors (with --par also the chunked replay's
  statistics line), exit 0; warm-f3.png and TAG-f4.png equal
  the reference shots in red, green and blue at every pixel (the replay sets
  alpha 255), and the reference shots are reference frames 2 and 3
  (shots_match.py --shot: present n shows pattern (n - 1) mod 4).
cut: the capture's records cut 300 bytes before their end and compressed
  again by the zstd tool: the replay stops inside the last record with its
  line, prints its summary and exits 0.
fifo: an endless run of 20 seconds with QELT_CAPTURE_EXIT=0 and the control
  FIFO: "capture c1 2" is queued, a second request sent with it (before it
  starts) is refused as pending, "capture c2 2" once c1 is done is queued
  too; both captures replay with pictures equal to their reference shots (the
  second capture holds all of guest memory, not only what changed since the
  first).
layout: a capture under QELT_MEM_AT=200000000,800000000 (a heap and alias
  block elsewhere than a default run's) replays after one line that the
  layout differs and the process starts over, with pictures equal to the
  reference shots.
trace: "--replay DIR/cap --tag trace" under QELT_TRACE=perf,draw with
  QELT_TEX_DUP=1 and QELT_LOCK_PROF=1: per present its submit line, VRAM
  census and layered depth clear line, the draw timing line from the second
  present on (not at the first), the recorder's statistics; at the end the
  uniform snapshot summary and the texture duplicate census once more than
  the VRAM census lines bring it, a lock-wait line only in its own form; the
  pictures as in replay.
refused: a capture into a folder whose capture.zst holds "x": the line that
  it is not replaced, no capture starts, the run goes on to its end (exit 0)
  and the file still holds "x".
Every run: no "vk validation error" line. The environment (game folder, GPU,
validation) comes from the caller. Exit 0 when every check holds.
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


def run(cmd, env_extra, log_name, out_dir, stdin=None):
    env = dict(os.environ)
    env.update(env_extra)
    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240, cwd=out_dir)
    out, err = p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
    with open(os.path.join(out_dir, log_name), "w") as f:
        f.write(out + err)
    if "vk validation error" in err:
        fail(f"{log_name}: validation errors")
    return p.returncode, out, err


def need(text, pattern, what):
    if not re.search(pattern, text, re.M):
        fail(f"no line {what!r}")


def capture(a):
    cap = os.path.join(a.out, "cap")
    shutil.rmtree(cap, ignore_errors=True)
    env = {"QELT_STANDIN_FRAMES": "8", "QELT_CAPTURE": "1", "QELT_CAPTURE_AT": "3", "QELT_CAPTURE_DIR": cap}
    code, _, err = run([a.qelt, "--seconds", "60"], env, "capture.log", a.out)
    if code != 0:
        fail(f"capture run: exit code {code}")
    need(err, r"cap: back end wrapped for a capture \(QELT_CAPTURE\); starts at QELT_CAPTURE_AT$", "wrapped")
    need(err, r"cap: capture of 2 frames from present 3 into " + re.escape(cap) + r"/capture\.zst: ", "start")
    need(err, r"cap: capture done at present 4: [0-9]+ MiB of records$", "done")
    need(err, r"cap: run ends \(QELT_CAPTURE_EXIT=0 keeps it going\)$", "run ends")
    for f in ("capture.zst", "ref/f-f3.png", "ref/f-f4.png"):
        if not os.path.isfile(os.path.join(cap, f)):
            fail(f"no {f}")


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gen"))
import reference  # noqa: E402


def rgb(path):
    """(width, height, the RGB bytes) of a PNG, by the reference generator's decoder."""
    w, h, px = reference.png_read(path)
    return w, h, bytes(b for i, b in enumerate(px) if i % 4 != 3)


def replay(a):
    cap = os.path.join(a.out, "cap")
    tag = "par" if a.par else "serial"
    out = os.path.join(a.out, "out-" + tag)
    shutil.rmtree(out, ignore_errors=True)
    code, so, err = run([a.qelt, "--replay", cap, "--out", out], {"QELT_REPLAY_PAR": "1" if a.par else "0"},
                        f"replay-{tag}.log", a.out)
    if code != 0:
        fail(f"replay: exit code {code}")
    if a.par:
        need(err, r"perf: replay in chunks: [0-9]+ submissions \(", "the chunked replay's statistics at the end")
    need(so, rf"^replay: {tag}: time by record:", "time by record")
    need(so, rf"^replay: {tag}: state [0-9.]+ s \([0-9]+ MiB of memory\), [0-9]+ submits replayed in [0-9.]+ ms, "
         rf"2 presents, 0 validation errors, total [0-9.]+ s$", "summary")
    for got, ref in ((f"warm-f3.png", "f-f3.png"), (f"{tag}-f4.png", "f-f4.png")):
        gp, rp = os.path.join(out, got), os.path.join(cap, "ref", ref)
        if not os.path.isfile(gp):
            fail(f"no {got}")
            continue
        (w, h, x), (w2, h2, y) = rgb(gp), rgb(rp)
        if (w, h) != (w2, h2):
            fail(f"{got}: {w}x{h} against {w2}x{h2}")
            continue
        diff = [i for i in range(0, len(x), 3) if x[i:i + 3] != y[i:i + 3]]
        if diff:
            i = diff[0] // 3
            fail(f"{got}: {len(diff)} pixels differ from {ref}, first ({i % w}, {i // w})")
        else:
            print(f"{got}: equal")
    match = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shots_match.py")
    # Present n shows pattern (n - 1) mod 4.
    for ref, k in (("f-f3.png", 2), ("f-f4.png", 3)):
        p = subprocess.run([sys.executable, match, "--reference", a.reference, "--scene", a.scene, "--shot",
                            os.path.join(cap, "ref", ref)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        text = p.stdout.decode(errors="replace")
        if p.returncode != 0 or f"equals reference frame {k}\n" not in text:
            fail(f"{ref} is not reference frame {k}: " + text[-300:])


def cut(a):
    cap = os.path.join(a.out, "cap")
    c = os.path.join(a.out, "cut")
    shutil.rmtree(c, ignore_errors=True)
    os.makedirs(c)
    raw = subprocess.run([a.zstd, "-q", "-dc", os.path.join(cap, "capture.zst")], stdout=subprocess.PIPE,
                         check=True).stdout
    subprocess.run([a.zstd, "-q", "-1", "-o", os.path.join(c, "capture.zst")], input=raw[:-300], check=True)
    code, so, err = run([a.qelt, "--replay", c], {}, "replay-cut.log", a.out)
    if code != 0:
        fail(f"replay of the cut capture: exit code {code}")
    need(err, r"cap: the capture ends inside its last record \(type [0-9]+\): the replay stops there$", "cut")
    need(so, r"^replay: serial: state .* validation errors, total [0-9.]+ s$", "summary")


def refused(a):
    c = os.path.join(a.out, "c3")
    shutil.rmtree(c, ignore_errors=True)
    os.makedirs(c)
    path = os.path.join(c, "capture.zst")
    with open(path, "w") as f:
        f.write("x")
    env = {"QELT_STANDIN_FRAMES": "8", "QELT_CAPTURE": "1", "QELT_CAPTURE_AT": "3", "QELT_CAPTURE_DIR": c}
    code, _, err = run([a.qelt, "--seconds", "60"], env, "refused.log", a.out)
    if code != 0:
        fail(f"run: exit code {code}")
    need(err, re.escape(f"cap: {path} exists and is not a capture: not replaced") + "$", "not replaced")
    if "cap: capture of " in err:
        fail("a capture started")
    need(out_all(a, "refused.log"), r"^standin: frame 7 ", "the game's last frame")
    with open(path) as f:
        if f.read() != "x":
            fail("the file was replaced")


def compare(out, refdir, first):
    """Checks the replay's two pictures of a capture whose first present is first."""
    for got, ref in ((f"warm-f{first}.png", f"f-f{first}.png"), (f"serial-f{first + 1}.png", f"f-f{first + 1}.png")):
        gp, rp = os.path.join(out, got), os.path.join(refdir, ref)
        if not os.path.isfile(gp) or not os.path.isfile(rp):
            fail(f"no {got} or {ref}")
            continue
        if rgb(gp) != rgb(rp):
            fail(f"{got} differs from {ref}")
        else:
            print(f"{got}: equal")


def fifo(a):
    fifo_path = os.path.join(a.out, "ctl")
    if os.path.exists(fifo_path):
        os.unlink(fifo_path)
    os.mkfifo(fifo_path)
    dirs = {}
    for n in ("c1", "c2", "cx"):
        dirs[n] = os.path.join(a.out, n)
        shutil.rmtree(dirs[n], ignore_errors=True)

    # The requests follow the run's own lines: the first two (in one write,
    # so that the second comes before the next present starts the first)
    # once the wrapper is there, the third once the first capture is done.
    env = dict(os.environ)
    env.update({"QELT_CAPTURE": "1", "QELT_CAPTURE_EXIT": "0", "QELT_CTL": fifo_path})
    p = subprocess.Popen([a.qelt, "--seconds", "20"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         cwd=a.out)
    fd = None
    lines = []
    sent_c2 = False
    for raw in p.stderr:
        line = raw.decode(errors="replace")
        lines.append(line)
        if fd is None and "cap: back end wrapped for a capture" in line:
            fd = os.open(fifo_path, os.O_WRONLY)
            os.write(fd, f"capture {dirs['c1']} 2\ncapture {dirs['cx']} 2\n".encode())
        if fd is not None and not sent_c2 and "cap: capture done at present" in line:
            sent_c2 = True
            os.write(fd, f"capture {dirs['c2']} 2\n".encode())
    code = p.wait(timeout=240)
    if fd is not None:
        os.close(fd)
    err = "".join(lines)
    with open(os.path.join(a.out, "fifo.log"), "w") as f:
        f.write(err)
    if "vk validation error" in err:
        fail("fifo.log: validation errors")
    if code != 0:
        fail(f"run: exit code {code}")
    need(err, r"cap: back end wrapped for a capture \(QELT_CAPTURE\); waits for ctl capture$", "wrapped")
    need(err, re.escape(f"ctl: capture {dirs['c1']} (2 frames) queued at frame ") + "[0-9]+$", "c1 queued")
    need(err, r"ctl: capture refused: one is pending$", "refused as pending")
    need(err, re.escape(f"ctl: capture {dirs['c2']} (2 frames) queued at frame ") + "[0-9]+$", "c2 queued")
    if os.path.exists(dirs["cx"]):
        fail("the refused request made its folder")
    for n in ("c1", "c2"):
        m = re.search(r"cap: capture of 2 frames from present ([0-9]+) into " + re.escape(dirs[n]), err)
        if not m:
            fail(f"{n} did not start")
            continue
        out = os.path.join(a.out, "out-" + n)
        shutil.rmtree(out, ignore_errors=True)
        code, so, _ = run([a.qelt, "--replay", dirs[n], "--out", out], {}, f"replay-{n}.log", a.out)
        if code != 0:
            fail(f"replay of {n}: exit code {code}")
        compare(out, os.path.join(dirs[n], "ref"), int(m.group(1)))


def layout(a):
    cap = os.path.join(a.out, "moved")
    shutil.rmtree(cap, ignore_errors=True)
    env = {"QELT_MEM_AT": "200000000,800000000", "QELT_STANDIN_FRAMES": "8", "QELT_CAPTURE": "1",
           "QELT_CAPTURE_AT": "3", "QELT_CAPTURE_DIR": cap}
    code, _, err = run([a.qelt, "--seconds", "60"], env, "layout-capture.log", a.out)
    if code != 0:
        fail(f"capture run: exit code {code}")
    out = os.path.join(a.out, "out-moved")
    shutil.rmtree(out, ignore_errors=True)
    code, so, err = run([a.qelt, "--replay", cap, "--out", out], {}, "layout-replay.log", a.out)
    if code != 0:
        fail(f"replay: exit code {code}")
    if err.count("cap: guest layout differs from the capture's (heap ") != 1 or "starting over with the capture's " \
            "bases" not in err:
        fail("not one line that the layout differs")
    need(so, r"^replay: serial: state .* 2 presents, 0 validation errors, total [0-9.]+ s$", "summary")
    compare(out, os.path.join(cap, "ref"), 3)


def trace(a):
    cap = os.path.join(a.out, "cap")
    out = os.path.join(a.out, "out-trace")
    shutil.rmtree(out, ignore_errors=True)
    env = {"QELT_TRACE": "perf,draw", "QELT_TEX_DUP": "1", "QELT_LOCK_PROF": "1", "QELT_REPLAY_PAR": "0"}
    code, so, err = run([a.qelt, "--replay", cap, "--out", out, "--tag", "trace"], env, "replay-trace.log", a.out)
    if code != 0:
        fail(f"replay: exit code {code}")
    for f in (3, 4):
        need(err, rf"cap: frame {f}: submits [0-9.]+ ms \(CPU [0-9.]+ ms\)"
             r"(, GPU busy [0-9.]+ ms \([0-9]+ parts timed, [0-9]+ not\))?$", f"frame {f} submits")
        need(err, rf"cap: frame {f}: layered depth clears: [0-9]+ of every layer, [0-9]+ skipped, [0-9]+ layer by "
             r"layer in a chunk$", f"frame {f} layered depth clears")
    need(err, r"cap: frame 4: prepare_draw per draw, us: .+$", "frame 4 draw timing")
    if "cap: frame 3: prepare_draw" in err:
        fail("a draw timing line at the first present (no span to measure the clock over yet)")
    vram = len(re.findall(r"mem: vram frame [0-9]+: ", err))
    if vram < 2:
        fail(f"{vram} VRAM census lines, 2 or more wanted (one per present)")
    dups = len(re.findall(r"mem: texture duplicates \(QELT_TEX_DUP\): ", err))
    if dups != vram + 1:
        fail(f"{dups} texture duplicate lines with {vram} VRAM census lines: the end's own is missing")
    need(err, r"vk_usnap: [0-9]+ submissions with a snapshot, [0-9]+ without; ", "uniform snapshot summary")
    for line in re.findall(r"^replay: trace: lock waits.*$", so, re.M):
        if not re.match(r"^replay: trace: lock waits \(QELT_LOCK_PROF\): .+$", line):
            fail(f"lock-wait line of another form: {line!r}")
    need(so, r"^replay: trace: state .* 2 presents, 0 validation errors, total [0-9.]+ s$", "summary")
    for got, ref in (("warm-f3.png", "f-f3.png"), ("trace-f4.png", "f-f4.png")):
        gp, rp = os.path.join(out, got), os.path.join(cap, "ref", ref)
        if not os.path.isfile(gp) or rgb(gp) != rgb(rp):
            fail(f"{got} is missing or differs from {ref}")


def out_all(a, log_name):
    with open(os.path.join(a.out, log_name)) as f:
        return f.read()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["capture", "replay", "cut", "refused", "fifo", "layout", "trace"])
    p.add_argument("--qelt", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--par", action="store_true")
    p.add_argument("--reference")
    p.add_argument("--scene")
    p.add_argument("--zstd", default="zstd")
    a = p.parse_args()
    a.out = os.path.abspath(a.out)
    os.makedirs(a.out, exist_ok=True)
    {"capture": capture, "replay": replay, "cut": cut, "refused": refused, "fifo": fifo, "layout": layout,
     "trace": trace}[a.mode](a)
    print(f"standin-capture {a.mode}: " + ("FAILED (%d)" % len(FAILS) if FAILS else "passed"))
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
