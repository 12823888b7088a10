#!/usr/bin/env python3
"""The timeline trace and the breadcrumbs over the stand-in game.

  timeline_standin.py QELT GAME_DIR LAYER_DIR

Run 1: 240 frames with QELT_TRACE_TL=120: the decision line, a timeline line
and a replay-thread line at frames 120 and 240, each over frames counted, the
GPU columns non-zero (calibrated timestamps) and GPU begin before its end;
breadcrumbs say the driver has no markers.
Run 2: 12 frames through the project's test layer (buffer markers and the
device memory report under the validation layer) with QELT_MEM_REPORT=1:
breadcrumbs on, the memory report on, and the memory log of frame 10
(QELT_VRAM_LOG=10) ends with the driver's report of live device memory.
Every run: exit 0, no validation error. Exit 0 when every check holds.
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

qelt, game_src, layer_dir = sys.argv[1:4]
if not os.environ.get("DISPLAY"):
    print("needs the display of test.sh")
    sys.exit(77)
work = tempfile.mkdtemp(prefix="qelt_tl_")
shutil.copytree(game_src, os.path.join(work, "game"), symlinks=True, ignore=GAME_RUN_LEFTOVERS)
fails = []


def check(ok, what):
    if not ok:
        fails.append(what)
        print("FAIL:", what)


def run(name, **kw):
    e = dict(os.environ)
    e.update({"QELT_GAME_DIR": os.path.join(work, "game"), "QELT_VK_VALIDATION": "1", "QELT_HDR": "off"})
    e.update({k: str(v) for k, v in kw.items()})
    r = subprocess.run([qelt, "--seconds", "120"], cwd=work, capture_output=True, text=True, timeout=280, env=e)
    text = r.stdout + r.stderr
    with open(os.path.join(work, name + ".log"), "w") as f:
        f.write(text)
    check(r.returncode == 0, f"{name}: exit code {r.returncode}")
    check("vk validation error" not in text, f"{name}: validation errors")
    return text


LINE = re.compile(r"vk: timeline at frame (\d+), (\d+) frames, ms from the frame's first submit: last submit "
                  r"([0-9.]+); replay ([0-9.]+)-([0-9.]+) \(CPU ([0-9.]+)\); last vkQueueSubmit ([0-9.]+); GPU "
                  r"([0-9.]+)-([0-9.]+) \(busy ([0-9.]+), (\d+) frames timed\); reached ([0-9.]+), released "
                  r"([0-9.]+); waits on its values ([0-9.]+) per frame, from ([0-9.]+) to ([0-9.]+) \((\d+) "
                  r"frames\); a frame every ([0-9.]+)$", re.M)

one = run("trace", QELT_STANDIN_FRAMES=240, QELT_TRACE_TL=120)
check("vk: timeline trace on (QELT_TRACE_TL): one line every 120 frames" in one, "trace: no decision line")
lines = {int(m.group(1)): m for m in LINE.finditer(one)}
for f in (120, 240):
    m = lines.get(f)
    check(m is not None, f"trace: no timeline line at frame {f}")
    if not m:
        continue
    print(m.group(0))
    n, gb, ge, busy, timed = int(m.group(2)), float(m.group(8)), float(m.group(9)), float(m.group(10)), int(m.group(11))
    check(n > 0, f"frame {f}: no frames counted")
    check(timed > 0 and busy > 0 and ge > 0, f"frame {f}: GPU columns 0")
    check(gb <= ge, f"frame {f}: GPU begin {gb} after its end {ge}")
    check(float(m.group(4)) <= float(m.group(5)), f"frame {f}: replay start after its end")
    check(re.search(rf"vk: timeline at frame {f}: replay thread per frame, ms: idle [0-9.]+, submits [0-9.]+, "
                    r"presents [0-9.]+, releases [0-9.]+, registrations [0-9.]+$", one, re.M) is not None,
          f"frame {f}: no replay thread line")
check("vk: GPU breadcrumbs unavailable (no VK_AMD_buffer_marker or VK_NV_device_diagnostic_checkpoints)" in one,
      "trace: no breadcrumbs line")

path = layer_dir + (":" + os.environ["VK_LAYER_PATH"] if os.environ.get("VK_LAYER_PATH") else "")
two = run("layer", QELT_STANDIN_FRAMES=12, QELT_MEM_REPORT=1, QELT_VRAM_LOG=10, VK_LAYER_PATH=path,
          VK_INSTANCE_LAYERS="VK_LAYER_KHRONOS_validation:VK_LAYER_QELT_test_markers")
check("vk: GPU breadcrumbs on: upload batches, render passes, dispatches (QELT_GPU_CRUMBS=0 turns them off)" in two,
      "layer: breadcrumbs not on")
check("vk: driver memory report on (QELT_MEM_REPORT)" in two, "layer: memory report not on")
# The memory log of frame 10 (QELT_VRAM_LOG) ends with the driver's report:
# device memory the layer reported as allocated, and the buffer and image
# records (4 KiB each).
m = re.search(r"^\[host\] mem: driver report heap0: ([0-9]+) MiB live;(.*)$", two, re.M)
check(m is not None, "layer: no driver report line")
if m:
    print(m.group(0))
    check(re.search(r" memory [0-9]+ \(([1-9][0-9]*)\)", m.group(2)) is not None, "layer: no device memory live")
    check(int(m.group(1)) >= 1, "layer: under 1 MiB live")

if fails:
    print(f"{len(fails)} failures; logs in {work}")
    sys.exit(1)
shutil.rmtree(work, ignore_errors=True)
print("timeline standin: passed")
