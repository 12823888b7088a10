#!/bin/sh
# A run of the stand-in game on the Vulkan back end, checked against the
# reference frames of its scene.
#
#   standin_frames.sh series|chunks|heavy|demo|missing|press QELT PYTHON REFERENCE_DIR SCENE OUT_DIR
#   standin_frames.sh lost QELT PYTHON REFERENCE_DIR SCENE OUT_DIR LOSE_LIBRARY MANIFEST
#
# series: the eight frames with a full-size series shot of each present
#   (QELT_SHOTS=1-8:1); the shots equal the reference frames, the game's
#   "standin:" lines equal the reference's lines (frame n draws pattern n mod
#   4 and prints its own number), no validation message is an error and the
#   validation layer was there.
# chunks: series on chunked replay (the caller's QELT_REPLAY_PAR settings),
#   counted to 120 frames with the perf trace (its replay line comes every
#   240 submissions), against a serial run (QELT_REPLAY_PAR=0) with the same
#   shots: the series checks hold for both, the shots of the two runs are
#   equal byte for byte, the replay says "replay in chunks" and its perf line
#   counts 120 submissions replayed in chunks (of 2 chunks or more) and 120
#   serial for the samples-passed counter's reset: each frame's draws went
#   in chunks and only the counting submission of each frame was refused; the
#   exit line of the run ("vk: replay in chunks: N of M submissions") counts
#   120 or more in chunks.
# heavy: series of four frames of the heavy scene (QELT_STANDIN_SCENE=heavy)
#   against REFERENCE_DIR/heavy; the replay's frame lines (the gfx trace)
#   count the scene's draws (its 20,000, the five quads, the flat and the
#   depth-tested one) and at least its 8 passes beside the quads' and the
#   counting submission's in each frame; with QELT_REPLAY_PAR=1 from the
#   caller the replay says "replay in chunks" and its exit line counts a
#   submission in chunks a frame at least.
# demo: a timed run of 5 seconds without QELT_STANDIN_FRAMES (the endless
#   run a person watches) ending with --shot, with a series shot of every
#   third present (a step prime to the four patterns, so that a pattern per
#   frame shows): each shot equals one of the reference frames with the
#   compute pattern scrolled, the pattern changes at most once a second and
#   the compute pattern moves (shots_match.py --endless); no "standin: frame"
#   line; the frames line counts nothing unimplemented, no validation error,
#   shader failure or skipped draw.
# missing: a timed run of 2 seconds on a linked copy of the game folder
#   without the flat quads' fragment module (the fragment stage that reads a
#   constant buffer): the frames line counts 1 shader failure and, as both
#   flat quads of every frame are left out, an even number of skipped draws,
#   at least 2 and at most 2 a presented frame.
# press: 900 counted frames with a full-size series shot of every ninth
#   present; once the third shot is written, the game's window takes the
#   keyboard focus and E (a default binding of A) is held for 0.2 s through
#   XTEST (the keyboard focus is the display's: the row runs alone). The
#   game reads the pad once a frame and moves its clear colour on
#   at a new press: the shots equal the reference frames before the press and,
#   from one shot on, with the image clear in the next pattern's colour
#   (shots_match.py --pressed).
# lost: the eight frames with LOSE_LIBRARY preloaded, which answers the
#   eighth and every later vkQueueSubmit2 with a lost device: the run ends
#   with the submission's fatal message (exit code 70) after the replay's
#   device-fault report, whose list of the last programs names every program
#   of the stand-in by the keys of MANIFEST (the generator's) and no other.
# Every mode: no "mem: verify mismatch" line (QELT_MEMORY=verify compares
# the mirrors with guest memory) and, in verify mode, a uniform snapshot made.
# The environment (the game folder, QELT_VK_VALIDATION, the variant's
# settings) comes from the caller. Exit 0 when every check holds.
set -u
mode=$1 qelt=$2 py=$3 ref=$4 scene=$5 out=$6
here=$(dirname "$0")
rm -rf "$out"
mkdir -p "$out" "${QELT_PROFILE_DIR:-$out/profile}"
fail() { echo "standin-frames: $*"; exit 1; }
# The run's chunk line at exit ("vk: replay in chunks: N of M submissions"):
# N at least $1, one chunked submission a frame or more.
chunk_total() {
    line=$(printf '%s\n' "$log" | grep -E 'vk: replay in chunks: [0-9]+ of [0-9]+ submissions$' | tail -n 1)
    [ -n "$line" ] || fail "no chunk line at exit (vk: replay in chunks: N of M submissions)"
    n_par=$(printf '%s\n' "$line" | sed -E 's/.*replay in chunks: ([0-9]+) of .*/\1/')
    [ "$n_par" -ge "$1" ] || fail "$n_par submissions in chunks over the run, expected $1 or more: $line"
}

if [ "$mode" = missing ]; then
    game=$out/game
    mkdir -p "$game/spirv"
    for f in "$QELT_GAME_DIR"/*; do
        [ "$(basename "$f")" = spirv ] || ln -s "$f" "$game/" || fail "cannot link $f"
    done
    gone=
    for f in "$QELT_GAME_DIR"/spirv/*; do
        case $f in
        *.res.json)
            if grep -q '"stage":"ps"' "$f" && grep -q '"cbufs"' "$f"; then
                gone=${f%.res.json}
                continue
            fi ;;
        esac
        ln -s "$f" "$game/spirv/" || fail "cannot link $f"
    done
    [ -n "$gone" ] || fail "no fragment module with a constant buffer in $QELT_GAME_DIR/spirv"
    rm -f "$game/spirv/$(basename "$gone").spv"
    [ -e "$game/spirv/$(basename "$gone").spv" ] && fail "the module is still there"
    log=$(QELT_GAME_DIR="$game" "$qelt" --seconds 2 --shot "$out/shot.png" 2>&1)
elif [ "$mode" = lost ]; then
    log=$(STANDIN_LOSE_AT=8 LD_PRELOAD="$7" QELT_STANDIN_FRAMES=8 "$qelt" --seconds 120 2>&1)
elif [ "$mode" = press ]; then
    QELT_STANDIN_FRAMES=900 QELT_SHOTS=1-900:9 QELT_SHOTS_FULL=1 QELT_SHOTS_DIR="$out/series" \
        "$qelt" --seconds 120 >"$out/run.log" 2>&1 &
    pid=$!
    i=0
    while [ $i -lt 600 ] && [ "$(ls "$out/series" 2>/dev/null | wc -l)" -lt 3 ] && kill -0 $pid 2>/dev/null; do
        sleep 0.05
        i=$((i + 1))
    done
    win=$(xdotool search --pid $pid --name '^Qelt$' 2>/dev/null | head -n 1)
    if [ -n "$win" ]; then
        xdotool windowfocus --sync "$win"
        xdotool keydown e
        sleep 0.2
        xdotool keyup e
    fi
    wait $pid
    rc=$?
    [ -n "$win" ] || { cat "$out/run.log"; fail "no window to press a key in"; }
    log=$(cat "$out/run.log"; exit $rc)
elif [ "$mode" = series ]; then
    log=$(QELT_STANDIN_FRAMES=8 QELT_SHOTS=1-8:1 QELT_SHOTS_FULL=1 QELT_SHOTS_DIR="$out" "$qelt" --seconds 120 2>&1)
elif [ "$mode" = heavy ]; then
    ref=$ref/heavy
    log=$(QELT_TRACE=gfx QELT_STANDIN_SCENE=heavy QELT_STANDIN_FRAMES=4 QELT_SHOTS=1-4:1 QELT_SHOTS_FULL=1 QELT_SHOTS_DIR="$out" \
        "$qelt" --seconds 240 2>&1)
elif [ "$mode" = chunks ]; then
    serial=$(QELT_REPLAY_PAR=0 QELT_STANDIN_FRAMES=120 QELT_SHOTS=1-8:1 QELT_SHOTS_FULL=1 \
        QELT_SHOTS_DIR="$out/serial" "$qelt" --seconds 240 2>&1) || { printf '%s\n' "$serial"; fail "the serial run failed"; }
    log=$(QELT_TRACE=perf QELT_STANDIN_FRAMES=120 QELT_SHOTS=1-8:1 QELT_SHOTS_FULL=1 QELT_SHOTS_DIR="$out" \
        "$qelt" --seconds 240 2>&1)
elif [ "$mode" = demo ]; then
    log=$(env -u QELT_STANDIN_FRAMES QELT_SHOTS=1-100000:3 QELT_SHOTS_FULL=1 QELT_SHOTS_DIR="$out/series" \
        "$qelt" --seconds 5 --shot "$out/shot.png" 2>&1)
fi
rc=$?
printf '%s\n' "$log"
if [ "$mode" = lost ]; then
    [ $rc -eq 70 ] || fail "exit code $rc, expected 70 (fatal)"
    printf '%s\n' "$log" | grep -Eq 'FATAL: vk: vkQueueSubmit2 of value [0-9]+ failed \(-4\)' ||
        fail "no fatal message of the lost submission"
    printf '%s\n' "$log" >"$out/run.log"
    "$py" "$here/recent_programs.py" --manifest "$8" --scene "$scene" --log "$out/run.log" || fail "the report differs"
    echo "standin-frames: lost passed"
    exit 0
fi
[ $rc -eq 0 ] || fail "exit code $rc"
printf '%s\n' "$log" | grep -q 'QELT_VK_VALIDATION set but .* is not installed' && fail "no validation layer"
printf '%s\n' "$log" | grep -q 'vk validation error' && fail "validation errors"
printf '%s\n' "$log" | grep -q 'mem: verify mismatch' && fail "a mirror differs from guest memory"
if printf '%s\n' "$log" | grep -q 'mem: mode verify'; then
    printf '%s\n' "$log" | grep -q 'vk_usnap: new arena' || fail "no uniform snapshot was made"
fi

if [ "$mode" = series ] || [ "$mode" = chunks ] || [ "$mode" = heavy ]; then
    frames=8 shots=8
    [ "$mode" = chunks ] && frames=120
    [ "$mode" = heavy ] && frames=4 shots=4
    got=$(printf '%s\n' "$log" | grep '^standin: frame ')
    want=$(n=0; while [ $n -lt $frames ]; do
        sed -n "$((n % 4 + 1))p" "$ref/lines.txt" | sed "s/^standin: frame [0-9]* /standin: frame $n /"
        n=$((n + 1))
    done)
    [ "$got" = "$want" ] || fail "the stand-in's lines differ from the reference's:
$want"
    "$py" "$here/shots_match.py" --reference "$ref" --scene "$scene" --shots "$out" --count $shots || fail "shots differ"
fi
if [ "$mode" = series ]; then
    :
elif [ "$mode" = heavy ]; then
    n=0
    for f in $(printf '%s\n' "$log" | sed -nE 's/.*frame [0-9]+: submits [0-9]+ passes ([0-9]+) draws ([0-9]+)\/.*/\1:\2/p'); do
        [ "${f#*:}" = 20007 ] && [ "${f%:*}" -ge 10 ] || fail "a frame of $f passes:draws, expected 10 or more:20007"
        n=$((n + 1))
    done
    [ $n -ge 4 ] || fail "$n frame lines of the replay, expected 4"
    if [ "${QELT_REPLAY_PAR:-}" = 1 ]; then
        printf '%s\n' "$log" | grep -q 'vk: replay in chunks of ' || fail "no \"replay in chunks\" line"
        chunk_total 4
    fi
elif [ "$mode" = chunks ]; then
    printf '%s\n' "$serial" | grep -q 'vk validation error' && fail "validation errors in the serial run"
    printf '%s\n' "$serial" | grep -q 'vk: replay in chunks' && fail "the serial run replayed in chunks"
    n=0
    for f in "$out"/serial/f*.png; do
        [ -e "$f" ] || break
        cmp -s "$f" "$out/$(basename "$f")" || fail "shot $(basename "$f") of the chunked run differs from the serial run's"
        n=$((n + 1))
    done
    [ $n -eq 8 ] || fail "$n shots of the serial run, expected 8"
    printf '%s\n' "$log" | grep -q 'vk: replay in chunks of ' || fail "no \"replay in chunks\" line"
    line=$(printf '%s\n' "$log" | grep 'perf: replay in chunks: ' | head -n 1)
    [ -n "$line" ] || fail "no perf line of the chunked replay"
    par=$(printf '%s\n' "$line" | sed -E 's/.*replay in chunks: ([0-9]+) submissions \(([0-9.]+) chunks.*/\1/')
    chunks=$(printf '%s\n' "$line" | sed -E 's/.*replay in chunks: ([0-9]+) submissions \(([0-9]+)\.[0-9] chunks.*/\2/')
    resets=$(printf '%s\n' "$line" | sed -E 's/.* reset ([0-9]+) cond .*/\1/')
    [ "$par" = 120 ] && [ "$chunks" -ge 2 ] && [ "$resets" = 120 ] ||
        fail "$par submissions in chunks ($chunks chunks each) and $resets serial for a reset, expected 120 of 2 chunks or more and 120"
    chunk_total 120
elif [ "$mode" = press ]; then
    "$py" "$here/shots_match.py" --reference "$ref" --scene "$scene" --pressed --shots "$out/series" ||
        fail "the shots do not show one press"
elif [ "$mode" = missing ]; then
    line=$(printf '%s\n' "$log" | grep -E '^(\[host\] )?boot: frames [0-9]+ presented ') || fail "no frames line"
    frames=$(printf '%s\n' "$line" | sed -E 's/.*boot: frames ([0-9]+) presented.*/\1/')
    failures=$(printf '%s\n' "$line" | sed -E 's/.*shader failures ([0-9]+),.*/\1/')
    skipped=$(printf '%s\n' "$line" | sed -E 's/.*draws skipped ([0-9]+)\)$/\1/')
    [ "$failures" = 1 ] || fail "shader failures $failures, expected 1"
    [ "$skipped" -ge 2 ] && [ "$skipped" -le $((2 * frames)) ] && [ $((skipped % 2)) -eq 0 ] ||
        fail "draws skipped $skipped, expected an even number from 2 to $((2 * frames))"
else
    printf '%s\n' "$log" | grep -Eq '^(\[host\] )?boot: frames [0-9]+ presented \(.*, unimplemented 0, validation errors 0, shader failures 0, draws skipped 0\)$' ||
        fail "no frames line with unimplemented 0, validation errors 0, shader failures 0, draws skipped 0"
    printf '%s\n' "$log" | grep -q '^standin: frame ' && fail "an endless run logs its frames"
    "$py" "$here/shots_match.py" --reference "$ref" --scene "$scene" --endless --seconds 5 --shots "$out/series" \
        --shot "$out/shot.png" || fail "the shots differ"
fi
echo "standin-frames: $mode passed"
