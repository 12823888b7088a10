#!/bin/sh
# The replay against the run it captured, product build: the stand-in's heavy
# scene (QELT_STANDIN_SCENE=heavy: 20,000 textured draws in 8 passes) with
# QELT_REPLAY_ASYNC=0 (each submission replayed on the submitting thread, as
# the capture replay does) captures presents 9 to 32 (QELT_CAPTURE_FRAMES=24),
# and "--replay" plays them; both replay serially (QELT_REPLAY_PAR=0: the
# game's run would start chunks only after its warm-up of 120 submissions,
# the capture replay from the first). Both runs write their per-frame rows
# (QELT_FRAMES, with QELT_CPU_COUNTERS=1), whose replay_us column is the
# wall time each frame's submissions spent being replayed into command
# buffers and rep_cpu_us the submitting thread's CPU time in it: the same
# measures on both sides (the CPU time is the one machine load stretches
# least). Printed: both per frame over captured frames 11 to 32 in the
# replay against the capturing run, target 0.9 to 1.1 times, and beside it
# the replay's own "cap: frame N: submits" lines over the same frames (which
# also hold the waits for the GPU inside each submission). 22 frames a side:
# single frames spread by a fifth on a loaded machine, so the 6 frames of an
# 8-frame capture left the mean to chance by about a tenth. The
# replay's first present (frame 9) has no row, so its row for frame 10
# spans the run from its start and holds frame 9's work too (making the
# replay's pipelines and textures): frame 10 is left out on both sides (the
# replay numbers its rows by its own presents: its row n is captured frame
# n + 8). A benchmark: it fails only when a run fails or a figure is missing; the
# target is printed, not enforced.
#
#   replay_bench.sh QELT OUT_DIR
set -u
qelt=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
fail() { echo "replay-bench: $*"; exit 1; }

first=11 last=32
env QELT_STANDIN_SCENE=heavy QELT_STANDIN_FRAMES=40 QELT_REPLAY_ASYNC=0 QELT_REPLAY_PAR=0 QELT_CAPTURE=1 QELT_CAPTURE_AT=9 \
    QELT_CAPTURE_FRAMES=24 QELT_CAPTURE_DIR="$out/cap" QELT_FRAMES="$out/game.tsv" QELT_CPU_COUNTERS=1 \
    QELT_PROFILE_DIR="$out/profile" "$qelt" --seconds 600 >"$out/game.log" 2>&1 ||
    { tail -n 30 "$out/game.log"; fail "the capturing run failed (exit code $?)"; }
grep -q 'cap: capture done at present 32: ' "$out/game.log" || { tail -n 30 "$out/game.log"; fail "no capture"; }
env QELT_REPLAY_PAR=0 QELT_FRAMES="$out/replay.tsv" QELT_CPU_COUNTERS=1 QELT_PROFILE_DIR="$out/profile" "$qelt" --replay "$out/cap" >"$out/replay.log" 2>&1 ||
    { tail -n 30 "$out/replay.log"; fail "the replay failed (exit code $?)"; }

# rows FILE COLUMN FIRST LAST: the mean of COLUMN (us) over the rows of frames FIRST..LAST, in ms.
rows() {
    awk -F '\t' -v col="$2" -v a="$3" -v b="$4" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == col) c = i; next }
        c && $1 >= a && $1 <= b { s += $c; n++ } END { if (n == b - a + 1) printf "%.3f", s / n / 1000 }' "$1"
}
game=$(rows "$out/game.tsv" replay_us $first $last)
replay=$(rows "$out/replay.tsv" replay_us $((first - 8)) $((last - 8)))
game_cpu=$(rows "$out/game.tsv" rep_cpu_us $first $last)
replay_cpu=$(rows "$out/replay.tsv" rep_cpu_us $((first - 8)) $((last - 8)))
own=$(sed -nE 's/.*cap: frame ([0-9]+): submits ([0-9.]+) ms .*/\1 \2/p' "$out/replay.log" |
    awk -v a=$first -v b=$last '$1 >= a && $1 <= b { s += $2; n++ } END { if (n == b - a + 1) printf "%.3f", s / n }')
for v in "$game" "$replay" "$game_cpu" "$replay_cpu" "$own"; do
    [ -n "$v" ] || fail "a figure is missing (game $game $game_cpu, replay $replay $replay_cpu, submit lines $own)"
done
grep 'replay: serial: ' "$out/replay.log" | sed 's/^/replay-bench: /'
awk -v g="$game" -v r="$replay" -v gc="$game_cpu" -v rc="$replay_cpu" -v o="$own" -v a=$first -v b=$last 'BEGIN {
    x = g > 0 ? r / g : 0; y = gc > 0 ? rc / gc : 0
    printf "replay-bench: submissions replayed per frame, frames %d to %d, replay against the capturing run: wall %.3f ms / %.3f ms = %.2fx, CPU %.3f ms / %.3f ms = %.2fx (target 0.9x to 1.1x: wall %s, CPU %s); the replay'\''s own submit lines %.3f ms\n",
        a, b, r, g, x, rc, gc, y, (x >= 0.9 && x <= 1.1) ? "met" : "not met", (y >= 0.9 && y <= 1.1) ? "met" : "not met", o
}'
