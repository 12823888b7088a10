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
# also hold the waits for the GPU inside each submission). 22 frames a run:
# single frames spread by a fifth on a loaded machine, so the 6 frames of an
# 8-frame capture left the mean to chance by about a tenth. The
# replay's first present (frame 9) has no row, so its row for frame 10
# spans the run from its start and holds frame 9's work too (making the
# replay's pipelines and textures): frame 10 is left out on both sides (the
# replay numbers its rows by its own presents: its row n is captured frame
# n + 8).
#
# The figure is the median of each side's frames from four runs together,
# taken in the order capture, replay, replay, capture, capture, replay,
# replay, capture (each pair of replays plays the capture just before it;
# the capturing runs 2 and 4 record the same frames of the same scene, their
# files are not replayed); the mean is printed beside it. Why:
#
# - On this kind of machine (a virtual machine without hardware counters
#   for its guests) the same frame's work takes one of a few distinct CPU
#   times, about 11.5, 12, 12.7, 14.2 or 14.5 ms and in stretches 19 to
#   30 ms, switching between frames at random, on either side and in runs
#   without a capture. Inside the measured submissions both sides take no
#   page faults after the first frame, block about four times a frame and
#   are preempted about never. Pinning the submitting thread, or it and the
#   recorder thread, to CPUs of their own does not make a level go away.
#   Neither side runs on huge pages, and putting the heap on them
#   (GLIBC_TUNABLES=glibc.malloc.hugetlb=1) leaves the levels as they are.
#   A fixed loop over an 8 MiB table, with no faults and no switches, takes
#   11.3 to 19.7 ms a pass on the same machine, in stretches, while one over
#   1 MiB stays within 3 %: what moves is the machine's shared cache and
#   memory, not the work.
# - How many of a run's 22 frames land on each level is left to chance: with
#   two runs a side the median moved from 0.89 to 1.09 (1st to 99th
#   percentile of 4,000 draws from 22 capturing runs and 21 replays at loads
#   5 to 21). Four runs a side keep it within 0.95 to 1.06. Means and
#   trimmed means follow the slow stretches, which some runs of either side
#   (and plain runs of the game without a capture) meet for up to a third of
#   their frames: over the same draws the mean of four runs a side moved
#   from 0.82 to 1.07, the 10 % trimmed mean from 0.85 to 1.06.
# - Alternating the runs lets a load that changes over the bench weigh on
#   both sides alike. Each run's own figures are printed too. A benchmark: it
#   fails only when a run fails or a figure is missing; the target is
#   printed, not enforced.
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
# replay N C: replay N, of capture C, into $out/replay-N.*; prints the mean
# of its own submit lines.
replay() {
    env QELT_REPLAY_PAR=0 QELT_FRAMES="$out/replay-$1.tsv" QELT_CPU_COUNTERS=1 QELT_PROFILE_DIR="$out/profile" \
        "$qelt" --replay "$out/cap-$2" --out "$out/out-$1" >"$out/replay-$1.log" 2>&1 ||
        { e=$?; tail -n 30 "$out/replay-$1.log" >&2; fail "replay $1 failed (exit code $e)"; }
    w=$(rows replay_us "$out/replay-$1.tsv" $((first - 8)) $((last - 8)))
    c=$(rows rep_cpu_us "$out/replay-$1.tsv" $((first - 8)) $((last - 8)))
    o=$(sed -nE 's/.*cap: frame ([0-9]+): submits ([0-9.]+) ms .*/\1 \2/p' "$out/replay-$1.log" |
        awk -v a=$first -v b=$last '$1 >= a && $1 <= b { s += $2; n++ } END { if (n == b - a + 1) printf "%.3f", s / n }')
    need "replay $1" "$w" "$c" "$o"
    grep 'replay: serial: ' "$out/replay-$1.log" | sed "s/^/replay-bench: replay $1 of capture $2: /" >&2
    say "replay $1 of capture $2" "$w" "$c"
    echo "$o"
}

capture 1
o1=$(replay 1 1) || exit 1
o2=$(replay 2 1) || exit 1
capture 2
capture 3
o3=$(replay 3 3) || exit 1
o4=$(replay 4 3) || exit 1
capture 4
# Each side: the frames of its four runs together (the lists are split into
# words: they hold the bench's own paths, without blanks).
gr='' rr=''
for i in 1 2 3 4; do
    gr="$gr $out/game-$i.tsv $first $last"
    rr="$rr $out/replay-$i.tsv $((first - 8)) $((last - 8))"
done
gw=$(rows replay_us $gr) gc=$(rows rep_cpu_us $gr) rw=$(rows replay_us $rr) rc=$(rows rep_cpu_us $rr)
need "both sides" "$gw" "$gc" "$rw" "$rc"
# Fields: wall median, mean of the capturing runs ($1 $2), their CPU ($3 $4),
# the replays' ($5-$8), the replays' own submit lines ($9-$12).
echo "$gw $gc $rw $rc $o1 $o2 $o3 $o4" | awk -v a=$first -v b=$last '
    function met(x) { return x >= 0.9 && x <= 1.1 ? "met" : "not met" }
    function r(x, y) { return y > 0 ? x / y : 0 }
    {
    x = r($5, $1); y = r($7, $3)
    printf "replay-bench: submissions replayed per frame, frames %d to %d, replay against the capturing run (median frame of four runs a side): wall %.3f ms / %.3f ms = %.2fx, CPU %.3f ms / %.3f ms = %.2fx (target 0.9x to 1.1x: wall %s, CPU %s); mean frame: wall %.2fx, CPU %.2fx; the replay'\''s own submit lines %.3f ms\n",
        a, b, $5, $1, x, $7, $3, y, met(x), met(y), r($6, $2), r($8, $4), ($9 + $10 + $11 + $12) / 4
}'
