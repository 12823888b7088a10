#!/usr/bin/env python3
"""Frame generation on the stand-in game (300 frames, 320x180 pictures).

    fg_standin_check.py MODE QELT GAME_DIR WORK_DIR

Each mode runs QELT once in a game folder of its own under WORK_DIR (its
entries linked to GAME_DIR's; the run's logs, profile and settings stay
there), with the validation layer, and fails on any validation error (one
report of the synchronisation layer excepted, see PRESENT_AFTER_PRESENT):

  run    QELT_FRAMEGEN=2: the image-set line "320x180 pictures, 20x12
         vectors" and a "2x" statistics line whose counts add up.
  pause  QELT_FRAMEGEN=2 in the folder's qelt.ini; once a 2x line came, the
         control FIFO's "set QELT_FRAMEGEN off" pauses generation with
         "vk: frame generation paused (off)" and no 2x line follows it.
  dump   QELT_FG_DUMP=130 into a folder made first: g130..g133.png and an
         m<k>.png for each captured generation that made a picture; the
         first of m131..m133 whose previous game picture was captured too
         against this folder's Python model of the flow passes run on that
         pair (PSNR >= 40 dB), and both pictures of the pair differ (the
         stand-in changes its pattern every frame).
"""

import os
import re
import stat
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fg_flow_model as model  # noqa: E402
from fg_probe_check import read_png  # noqa: E402

FRAMES = 300
STATS = re.compile(r"vk: frame generation 2x: game frame every [0-9.]+ ms, ([0-9]+) frames made over ([0-9]+) game "
                   r"frames; GPU per game frame [0-9.]+ ms mean, [0-9.]+ max, [0-9]+ longer than a step "
                   r"\([0-9.]+ ms\); without the HUD [0-9]+, HUD seen [0-9]+")
CAPTURED = re.compile(r"fg capture: counter ([0-9]+) source frame [0-9]+ generated ([0-9]+) ")


def game_copy(game, work):
    d = os.path.join(work, "game")
    os.makedirs(d)
    for n in os.listdir(game):
        if n in ("logs", "profile", "qelt.ini") or n.startswith("pipeline-cache"):
            continue
        os.symlink(os.path.abspath(os.path.join(game, n)), os.path.join(d, n))
    return d


def run(qelt, work, game, env_extra, on_line=None):
    env = dict(os.environ, QELT_GAME_DIR=game, QELT_GPU="vulkan", QELT_VK_VALIDATION="1",
               QELT_STANDIN_FRAMES=str(FRAMES), QELT_PROFILE_DIR=os.path.join(work, "profile"))
    for k in ("QELT_FRAMEGEN", "QELT_FG_DUMP", "QELT_FG_DUMP_DIR", "QELT_CTL"):
        env.pop(k, None)
    env.update(env_extra)
    proc = subprocess.Popen([qelt, "--seconds", "300"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                            text=True, errors="replace", cwd=work)
    log = []
    for line in proc.stdout:
        log.append(line)
        if on_line:
            on_line(line)
    rc = proc.wait()
    text = "".join(log)
    sys.stdout.write(text)
    return rc, text


# The synchronisation layer (1.4.309) reports a present of a swapchain image
# as racing that image's previous present when an image stays acquired and
# submitted but not yet presented (frame generation blits its pictures ahead
# of the flip thread) while the host waits for other work on the same queue
# (here the present's own empty submission of its timeline value, which the
# completion thread waits for). It comes in every run, from the first frames
# on; the log keeps three lines of a message. The sequence is sound: each
# present waits for its image's own semaphore, signalled by the blit that
# waited for the image's acquire at the transfer stage its first barrier
# starts from. A plain SDL3 and Vulkan loop without the runtime gets the same
# report, and our presents get only that one (HeldPresentBare and
# PresentSyncval, runtime/gfx/nvn/host/present_dev_tests). It is counted and
# shown, not failed; every other report fails the run. When the bare loop
# comes out clean on a later layer, this goes.
PRESENT_AFTER_PRESENT = re.compile(
    r"vk validation error: vkQueuePresentKHR\(\): WRITE_AFTER_PRESENT hazard detected\. vkQueuePresentKHR presents "
    r"swapchain image [0-9]+ \(VkImage 0x[0-9a-f]+ from VkSwapchainKHR 0x[0-9a-f]+\), which was previously written "
    r"by another vkQueuePresentKHR command\.")


def common(rc, text, present_reports_shown=False):
    fails = []
    if rc != 0:
        fails.append(f"exit code {rc}")
    errors = [ln for ln in text.splitlines() if "vk validation error" in ln]
    if present_reports_shown:
        known = [ln for ln in errors if PRESENT_AFTER_PRESENT.search(ln)]
        if known:
            print(f"fg-standin: {len(known)} present-after-present reports of the synchronisation layer logged")
        errors = [ln for ln in errors if not PRESENT_AFTER_PRESENT.search(ln)]
    if errors or "QELT_VK_VALIDATION set but" in text:
        fails.append("validation errors, or no validation layer")
    if "vk: frame generation: 320x180 pictures, 20x12 vectors" not in text:
        fails.append("no image-set line for 320x180 pictures and 20x12 vectors")
    return fails


def mode_run(qelt, game, work):
    # Synchronisation validation as well.
    rc, text = run(qelt, work, game, {
        "QELT_FRAMEGEN": "2", "VK_LAYER_ENABLES": "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"})
    fails = common(rc, text, present_reports_shown=True)
    lines = STATS.findall(text)
    if not lines:
        fails.append("no 2x statistics line")
    for made, frames in lines:
        if not 0 < int(made) < int(frames):
            fails.append(f"{made} made over {frames} game frames")
    return fails


def mode_pause(qelt, game, work):
    with open(os.path.join(game, "qelt.ini"), "w") as f:
        f.write("QELT_FRAMEGEN=2\n")
    fifo = os.path.join(work, "ctl")
    os.mkfifo(fifo, stat.S_IRUSR | stat.S_IWUSR)
    asked = []

    def on_line(line):
        if not asked and STATS.search(line):
            asked.append(True)
            # A write that finds no reader would block: it has a deadline.
            t = threading.Thread(target=lambda: open(fifo, "w").write("set QELT_FRAMEGEN off\n"), daemon=True)
            t.start()
            t.join(10)

    rc, text = run(qelt, work, game, {"QELT_CTL": fifo}, on_line)
    fails = common(rc, text)
    if not asked:
        return fails + ["no 2x statistics line before the switch"]
    if "ctl: set QELT_FRAMEGEN = off" not in text:
        fails.append("the FIFO's set was not taken")
    at = text.find("vk: frame generation paused (off)")
    if at < 0:
        fails.append("no pause line")
    elif STATS.search(text, at):
        fails.append("a 2x line after the pause")
    return fails


def mode_dump(qelt, game, work):
    out = os.path.join(work, "fg36")
    os.makedirs(out)
    rc, text = run(qelt, work, game, {"QELT_FRAMEGEN": "2", "QELT_FG_DUMP": "130", "QELT_FG_DUMP_DIR": out})
    fails = common(rc, text)
    made = {int(k): int(n) for k, n in CAPTURED.findall(text)}
    if sorted(made) != [130, 131, 132, 133]:
        return fails + [f"captured generations {sorted(made)}, not 130 to 133"]
    if f"vk: frame generation: game frames 130-133 written to {out}" not in text:
        fails.append("no line for the written capture")
    for k in range(130, 134):
        for letter, want in (("g", True), ("m", made[k] > 0)):
            path = os.path.join(out, f"{letter}{k}.png")
            if os.path.exists(path) != want:
                fails.append(f"{path}: {'missing' if want else 'written without a made picture'}")
    # Under load a game frame may come more than 100 ms after the one before,
    # which starts a new pair: the first generation that made its picture
    # from a captured pair is checked (m131 on an unloaded machine).
    pair = next((k for k in (131, 132, 133) if made[k] > 0 and os.path.exists(os.path.join(out, f"g{k - 1}.png"))),
                None)
    if pair is None:
        return fails + ["no captured generation made a picture from a captured pair"]
    w, h, a = read_png(os.path.join(out, f"g{pair - 1}.png"))
    w2, h2, b = read_png(os.path.join(out, f"g{pair}.png"))
    _, _, m = read_png(os.path.join(out, f"m{pair}.png"))
    if (w, h) != (320, 180) or (w2, h2) != (w, h):
        return fails + [f"captured pictures of {w}x{h} and {w2}x{h2}"]
    want = model.synth(w, h, a, b, model.model_flow(w, h, a, b), 0.5)
    p, apart = model.psnr(want, m, w, h), model.psnr(a, b, w, h)
    print(f"fg-standin: m{pair}.png against the model of g{pair - 1}, g{pair}: {p:.1f} dB (the pair {apart:.1f} dB "
          f"apart)")
    if p < 40:
        fails.append(f"m{pair}.png is {p:.1f} dB from the model, below 40")
    if apart > 30:
        fails.append(f"g{pair - 1} and g{pair} are {apart:.1f} dB apart: not two patterns")
    return fails


def main():
    mode, qelt, game, work = sys.argv[1:5]
    subprocess.run(["rm", "-rf", work], check=True)
    os.makedirs(work)
    fails = {"run": mode_run, "pause": mode_pause, "dump": mode_dump}[mode](qelt, game_copy(game, work), work)
    for f in fails:
        print("FAIL " + f)
    if not fails:
        print(f"fg-standin: {mode} passed")
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
