#!/bin/sh
# Replay benchmarks on the stand-in's heavy scene (QELT_STANDIN_SCENE=heavy:
# 20,000 textured draws in 8 passes), product build, one run of each setting
# with the threads report (QELT_THREAD_REPORT=1, CPU per frame from the 60th
# present on):
#   serial      QELT_REPLAY_PAR=0, the recorder on
#   chunks      QELT_REPLAY_PAR=1 QELT_REPLAY_PAR_WARM=0, the recorder on
#   norecorder  QELT_REPLAY_PAR=0 QELT_VK_RECORDER=0
# and prints the replay thread's CPU per frame in chunks against serial
# (target 0.5 or less; the chunk workers' own time is not the replay
# thread's) and with the recorder on against off (target 0.7 or less), the
# recorder thread's own CPU per frame beside it. A benchmark: it fails only
# when a run fails, its report is missing, or the chunked run replayed no
# submission in chunks; the targets are printed, not enforced.
#
#   heavy_bench.sh QELT OUT_DIR [FRAMES]
set -u
qelt=$1 out=$2 frames=${3:-70}
rm -rf "$out"
mkdir -p "$out"
fail() { echo "heavy-bench: $*"; exit 1; }

# run NAME SETTINGS...: the run's log in $out/NAME.log.
run() {
    name=$1
    shift
    env "$@" QELT_STANDIN_SCENE=heavy QELT_STANDIN_FRAMES=$frames QELT_THREAD_REPORT=1 \
        QELT_PROFILE_DIR="$out/$name-profile" "$qelt" --seconds 600 >"$out/$name.log" 2>&1 ||
        { tail -n 30 "$out/$name.log"; fail "the $name run failed (exit code $?)"; }
    grep 'perf: threads report, ' "$out/$name.log" | tail -n 1 >"$out/$name.report"
    [ -s "$out/$name.report" ] || { tail -n 30 "$out/$name.log"; fail "no threads report in the $name run"; }
    echo "heavy-bench: $name: $(sed -E 's/.*perf: threads report, //' "$out/$name.report")"
}
# field NAME THREAD: the thread's CPU per frame in ms.
field() {
    sed -nE "s/.* $2 ([0-9.]+) ms.*/\\1/p" "$out/$1.report"
}

run serial QELT_REPLAY_PAR=0
run chunks QELT_REPLAY_PAR=1 QELT_REPLAY_PAR_WARM=0
run norecorder QELT_REPLAY_PAR=0 QELT_VK_RECORDER=0
line=$(grep -E 'vk: replay in chunks: [0-9]+ of [0-9]+ submissions$' "$out/chunks.log" | tail -n 1)
echo "heavy-bench: chunks: ${line#*vk: }"
n=$(printf '%s\n' "$line" | sed -nE 's/.*replay in chunks: ([0-9]+) of .*/\1/p')
[ -n "$n" ] && [ "$n" -ge "$frames" ] || fail "the chunked run replayed ${n:-no} submissions in chunks, expected $frames or more"

serial=$(field serial replay) chunks=$(field chunks replay)
off=$(field norecorder replay) rec=$(field serial recorder)
for v in "$serial" "$chunks" "$off" "$rec"; do
    [ -n "$v" ] || fail "a figure is missing from the reports"
done
awk -v s="$serial" -v c="$chunks" -v off="$off" -v rec="$rec" 'BEGIN {
    r1 = s > 0 ? c / s : 0; r2 = off > 0 ? s / off : 0
    printf "heavy-bench: replay thread CPU per frame, in chunks against serial: %.3f ms / %.3f ms = %.2fx (target 0.50x or less: %s)\n",
        c, s, r1, r1 <= 0.5 ? "met" : "not met"
    printf "heavy-bench: replay thread CPU per frame, recorder on against off: %.3f ms / %.3f ms = %.2fx (target 0.70x or less: %s); the recorder thread %.3f ms\n",
        s, off, r2, r2 <= 0.7 ? "met" : "not met", rec
}'
