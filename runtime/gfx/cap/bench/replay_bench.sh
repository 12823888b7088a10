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
# n + 8).
#
# The figure is the median frame; the mean is printed beside it. On this kind
# of machine a run has stretches of a few frames in which the same work takes
# 1.3 to 2.2 times its usual time, with the thread on its CPU throughout, at
# no fixed frame and on either side (zero to six of the 22 frames in most
# runs, now and then most of a run): the mean of a run moves with how many
# of them it met, by up to a third.
#
# Four runs, in the order capture, replay, replay, capture (both replays play
# the first capture; the second capturing run records the same frames of the
# same scene, its file is not replayed). Each side's figure is the median of
# the 44 frames of its two runs together: the two sit at the same mean time,
# so a machine load that changes steadily over the bench weighs on both
# sides alike (the figure of the same work moves by a tenth within a minute
# as other work on the machine comes and goes), and one run slowed
# throughout moves the median of both far less than its own. Each run's own
# median and mean are printed too. A benchmark: it fails only when a run
# fails or a figure is missing; the target is printed, not enforced.
#
#   replay_bench.sh QELT OUT_DIR
set -u
qelt=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
fail() { echo "replay-bench: $*" >&2; exit 1; }

first=11 last=32
# rows COLUMN FILE FIRST LAST [FILE FIRST LAST ...]: the median and the mean
# of COLUMN (us) over the rows of frames FIRST..LAST of each FILE together, in
# ms ("median mean"); nothing when a file lacks one of its rows.
rows() {
    col=$1
    shift
    spec='' files=''
    while [ $# -ge 3 ]; do
        spec="$spec $2 $3"
        files="$files $1"
        shift 3
    done
    awk -F '\t' -v col="$col" -v spec="$spec" '
        BEGIN { nf = split(spec, r, " ") / 2 }
        FNR == 1 { k++; a = r[2 * k - 1]; b = r[2 * k]; c = 0; for (i = 1; i <= NF; i++) if ($i == col) c = i; next }
        c && $1 >= a && $1 <= b { v[n++] = $c; s += $c; got[k]++ }
        END {
            if (k != nf)
                exit
            for (i = 1; i <= nf; i++)
                if (got[i] != r[2 * i] - r[2 * i - 1] + 1)
                    exit
            for (i = 1; i < n; i++)
                for (j = i; j > 0 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
            m = n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2
            printf "%.3f %.3f", m / 1000, s / n / 1000
        }' $files
}
# need WHAT VALUE...: every value is there.
need() {
    what=$1
    shift
    for v in "$@"; do
        [ -n "$v" ] || fail "a figure is missing ($what: $*)"
    done
}
# say WHAT WALL CPU: one run's figures ("median mean" each) on standard error.
say() {
    echo "$2 $3" | awk -v w="$1" -v l="$(cut -d ' ' -f 1 /proc/loadavg)" '{
        printf "replay-bench: %s (load %s): per frame wall %.3f ms (mean %.3f), CPU %.3f ms (mean %.3f)\n", w, l, $1, $2, $3, $4 }' >&2
}

# capture N: capturing run N into $out/game-N.* and $out/cap-N.
capture() {
    env QELT_STANDIN_SCENE=heavy QELT_STANDIN_FRAMES=40 QELT_REPLAY_ASYNC=0 QELT_REPLAY_PAR=0 QELT_CAPTURE=1 QELT_CAPTURE_AT=9 \
        QELT_CAPTURE_FRAMES=24 QELT_CAPTURE_DIR="$out/cap-$1" QELT_FRAMES="$out/game-$1.tsv" QELT_CPU_COUNTERS=1 \
        QELT_PROFILE_DIR="$out/profile" "$qelt" --seconds 600 >"$out/game-$1.log" 2>&1 ||
        { e=$?; tail -n 30 "$out/game-$1.log" >&2; fail "capturing run $1 failed (exit code $e)"; }
    grep -q 'cap: capture done at present 32: ' "$out/game-$1.log" || { tail -n 30 "$out/game-$1.log" >&2; fail "no capture in run $1"; }
    w=$(rows replay_us "$out/game-$1.tsv" $first $last)
    c=$(rows rep_cpu_us "$out/game-$1.tsv" $first $last)
    need "capturing run $1" "$w" "$c"
    say "capturing run $1" "$w" "$c"
}
# replay N: replay N of the first capture into $out/replay-N.*; prints the
# wall and CPU figures ("median mean" each) and the mean of its own submit lines.
replay() {
    env QELT_REPLAY_PAR=0 QELT_FRAMES="$out/replay-$1.tsv" QELT_CPU_COUNTERS=1 QELT_PROFILE_DIR="$out/profile" \
        "$qelt" --replay "$out/cap-1" --out "$out/out-$1" >"$out/replay-$1.log" 2>&1 ||
        { e=$?; tail -n 30 "$out/replay-$1.log" >&2; fail "replay $1 failed (exit code $e)"; }
    w=$(rows replay_us "$out/replay-$1.tsv" $((first - 8)) $((last - 8)))
    c=$(rows rep_cpu_us "$out/replay-$1.tsv" $((first - 8)) $((last - 8)))
    o=$(sed -nE 's/.*cap: frame ([0-9]+): submits ([0-9.]+) ms .*/\1 \2/p' "$out/replay-$1.log" |
        awk -v a=$first -v b=$last '$1 >= a && $1 <= b { s += $2; n++ } END { if (n == b - a + 1) printf "%.3f", s / n }')
    need "replay $1" "$w" "$c" "$o"
    grep 'replay: serial: ' "$out/replay-$1.log" | sed "s/^/replay-bench: replay $1: /" >&2
    say "replay $1" "$w" "$c"
    echo "$w $c $o"
}

capture 1
r1=$(replay 1) || exit 1
r2=$(replay 2) || exit 1
capture 2
# Each side: the frames of its two runs together (the lists are split into
# words: they hold the bench's own paths, without blanks).
gr="$out/game-1.tsv $first $last $out/game-2.tsv $first $last"
rr="$out/replay-1.tsv $((first - 8)) $((last - 8)) $out/replay-2.tsv $((first - 8)) $((last - 8))"
gw=$(rows replay_us $gr) gc=$(rows rep_cpu_us $gr) rw=$(rows replay_us $rr) rc=$(rows rep_cpu_us $rr)
need "both sides" "$gw" "$gc" "$rw" "$rc"
# Fields: wall median, mean of the capturing runs ($1 $2), their CPU ($3 $4),
# the replays' ($5-$8), the replays' own submit lines ($9 $10).
echo "$gw $gc $rw $rc ${r1##* } ${r2##* }" | awk -v a=$first -v b=$last '
    function met(x) { return x >= 0.9 && x <= 1.1 ? "met" : "not met" }
    {
    x = $1 > 0 ? $5 / $1 : 0; y = $3 > 0 ? $7 / $3 : 0
    xm = $2 > 0 ? $6 / $2 : 0; ym = $4 > 0 ? $8 / $4 : 0
    printf "replay-bench: submissions replayed per frame, frames %d to %d, replay against the capturing run (median frame of two runs a side): wall %.3f ms / %.3f ms = %.2fx, CPU %.3f ms / %.3f ms = %.2fx (target 0.9x to 1.1x: wall %s, CPU %s); mean frame: wall %.2fx, CPU %.2fx; the replay'\''s own submit lines %.3f ms\n",
        a, b, $5, $1, x, $7, $3, y, met(x), met(y), xm, ym, ($9 + $10) / 2
}'
