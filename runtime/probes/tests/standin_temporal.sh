#!/bin/sh
# The stand-in's temporal scene through the product (QELT_STANDIN_SCENE=temporal,
# on lavapipe with validation and its synchronisation checks):
#
#   standin_temporal.sh MODE QELT GAME OUT PYTHON SHOT_CHECK SCENE_JSON
#
# MODE dlss: QELT_TEMPORAL=dlss over the fake NGX core (LD_LIBRARY_PATH from the
#   row): NGX up, the DLSS feature of the scene's size and the game's output,
#   at frame 600 the evaluation line with at least 590 evaluations and no
#   failure; the shot of present 600 is the engine's picture of the scene.
# MODE fsr4: QELT_TEMPORAL=fsr4 over the fake FidelityFX library (the row's
#   QELT_FSR4_LIBRARY): loaded with its SHA-256, 4.0.2 picked, the FSR
#   context of the scene's size and the output; the engine's picture.
# MODE fsr4-fail: as fsr4, the library failing every dispatch: FSR 3.1 takes
#   FSR 4's place until QELT_TEMPORAL changes (and fails in turn: no shot).
# MODE own: QELT_TEMPORAL=fsr4 and no library: the game's own upscale, upright.
# MODE ini: QELT_FSR4_LIBRARY named by the game folder's qelt.ini: not used,
#   nothing loaded.
# MODE fifo: TEMPORAL=dlss from the game folder's qelt.ini (a private folder of
#   links to GAME), switched off through the control FIFO once DLSS runs: the
#   upscaler's images and features are released.
# MODE chunks: chunked replay in reverse order (no workers: the replay thread
#   records the chunks last first) against a serial run, 40 frames with a shot
#   of every present. With QELT_TEMPORAL=dlss the upscaler keeps the replay
#   serial (its recognition follows the stream's order): no submission in
#   chunks, every shot equal to the serial run's byte for byte, and the
#   engine's picture from the first present on. With the upscaler off the
#   same settings replay every submission in chunks, and the shots are the
#   game's own picture.
# No run may meet a validation message. OUT is the row's own folder.
mode=$1 qelt=$2 game=$3 out=$4 py=$5 check=$6 scene=$7
fail() { echo "standin-temporal $mode: $*"; exit 1; }
rm -rf "$out" && mkdir -p "$out/shots" "$out/profile" || fail "no folder $out"
export QELT_PROFILE_DIR="$out/profile" QELT_STANDIN_SCENE=temporal QELT_SHOTS_FULL=1 QELT_SHOTS_DIR="$out/shots"
want() { printf '%s\n' "$log" | grep -Eq "$1" || fail "missing: $1"; }
# A game folder of links to GAME but its own qelt.ini, in $d.
private_game() {
    d="$out/game"
    mkdir -p "$d" || fail "no folder $d"
    for f in "$game"/*; do
        [ "$(basename "$f")" = qelt.ini ] || ln -s "$f" "$d/" || fail "cannot link $f"
    done
}

case $mode in
dlss)
    log=$(QELT_GAME_DIR="$game" QELT_TEMPORAL=dlss QELT_STANDIN_FRAMES=620 QELT_SHOTS=600-600:1 \
        "$qelt" --seconds 300 2>&1)
    rc=$? frames=620 shot=600 engine=--engine ;;
fsr4)
    log=$(QELT_GAME_DIR="$game" QELT_TEMPORAL=fsr4 QELT_STANDIN_FRAMES=40 QELT_SHOTS=30-30:1 \
        "$qelt" --seconds 300 2>&1)
    rc=$? frames=40 shot=30 engine=--engine ;;
own)
    log=$(env -u QELT_FSR4_LIBRARY QELT_GAME_DIR="$game" QELT_TEMPORAL=fsr4 QELT_STANDIN_FRAMES=40 \
        QELT_SHOTS=30-30:1 "$qelt" --seconds 300 2>&1)
    rc=$? frames=40 shot=30 engine= ;;
fsr4-fail)
    log=$(QELT_GAME_DIR="$game" QELT_TEMPORAL=fsr4 FAKE_FFX_FAIL=dispatch QELT_STANDIN_FRAMES=20 \
        "$qelt" --seconds 300 2>&1)
    rc=$? frames=20 shot= ;;
ini)
    private_game
    printf '[display]\nFSR4_LIBRARY=%s\n' "$QELT_FSR4_LIBRARY" >"$d/qelt.ini"
    log=$(env -u QELT_FSR4_LIBRARY QELT_GAME_DIR="$d" QELT_TEMPORAL=fsr4 QELT_STANDIN_FRAMES=8 \
        "$qelt" --seconds 300 2>&1)
    rc=$? frames=8 shot= ;;
fifo)
    private_game
    printf '[display]\nTEMPORAL=dlss\n' >"$d/qelt.ini"
    mkfifo "$out/c35" || fail "no FIFO"
    env -u QELT_TEMPORAL QELT_GAME_DIR="$d" QELT_CTL="$out/c35" QELT_STANDIN_FRAMES=400 \
        "$qelt" --seconds 300 >"$out/run.log" 2>&1 &
    pid=$!
    n=0
    until grep -q 'temporal: DLSS feature 320x180 -> 640x360' "$out/run.log"; do
        kill -0 $pid 2>/dev/null || break
        n=$((n + 1))
        [ $n -lt 1200 ] || { kill $pid; fail "DLSS never ran"; }
        sleep 0.1
    done
    echo "set QELT_TEMPORAL off" >"$out/c35"
    wait $pid
    rc=$?
    log=$(cat "$out/run.log")
    frames=400 shot= ;;
chunks)
    # run NAME TEMPORAL PAR: 40 frames into $out/NAME, its log in $log.
    par_env="QELT_REPLAY_PAR=1 QELT_REPLAY_PAR_WARM=0 QELT_REPLAY_PAR_ORDER=reverse QELT_REPLAY_PAR_FIRST=2 \
QELT_REPLAY_PAR_DRAWS=2 QELT_REPLAY_PAR_THREADS=0 QELT_REPLAY_PAR_HEAD=0"
    run() {
        mkdir -p "$out/$1" || fail "no folder $out/$1"
        if [ "$3" = par ]; then set -- "$1" "$2" $par_env; else set -- "$1" "$2" QELT_REPLAY_PAR=0; fi
        name=$1 tmp=$2
        shift 2
        log=$(env "$@" QELT_GAME_DIR="$game" QELT_TEMPORAL="$tmp" QELT_STANDIN_FRAMES=40 QELT_SHOTS=1-40:1 \
            QELT_SHOTS_DIR="$out/$name" "$qelt" --seconds 300 2>&1)
        rc=$?
        printf '%s\n' "$log" | grep -E 'temporal: (DLSS|the game)|replay in chunks|VUID|validation|FATAL'
        [ $rc -eq 0 ] || fail "$name: exit code $rc"
        printf '%s\n' "$log" | grep -Eq 'vk validation error|VUID-' && fail "$name: validation errors"
        printf '%s\n' "$log" | grep -q 'standin: frame 39 temporal pan ' || fail "$name: not 40 frames"
    }
    chunked() {
        line=$(printf '%s\n' "$log" | grep -E 'vk: replay in chunks: [0-9]+ of [0-9]+ submissions$' | tail -n 1)
        [ -n "$line" ] || fail "$1: no chunk line at exit"
        printf '%s\n' "$line" | sed -E 's/.*replay in chunks: ([0-9]+) of .*/\1/'
    }
    run serial dlss serial
    run reverse dlss par
    n=$(chunked reverse)
    [ "$n" = 0 ] || fail "with the upscaler on $n submissions went in chunks"
    for f in "$out"/serial/f*.png; do
        cmp -s "$f" "$out/reverse/$(basename "$f")" || fail "$(basename "$f") differs from the serial run's"
    done
    [ "$(ls "$out"/serial | wc -l)" -eq 40 ] || fail "not 40 shots"
    for s in 1 2 40; do
        "$py" "$check" --scene "$scene" --shot "$out/reverse/$(printf 'f%05d.png' $s)" --frame $((s - 1)) \
            --engine || fail "present $s of the chunked run is not the engine's picture"
    done
    run off off par
    n=$(chunked off)
    [ "$n" -ge 40 ] || fail "with the upscaler off $n submissions went in chunks, expected 40"
    for s in 1 40; do
        "$py" "$check" --scene "$scene" --shot "$out/off/$(printf 'f%05d.png' $s)" --frame $((s - 1)) ||
            fail "present $s of the chunked run without the upscaler is not the game's own picture"
    done
    echo "standin-temporal $mode: passed"
    exit 0 ;;
*)
    fail "no such mode" ;;
esac

printf '%s\n' "$log" | grep -E 'temporal|ffx|fsr|ngx|VUID|validation|FATAL'
[ $rc -eq 0 ] || fail "exit code $rc"
want "standin: frame $((frames - 1)) temporal pan "
printf '%s\n' "$log" | grep -q 'QELT_VK_VALIDATION set but .* is not installed' && fail "no validation layer"
printf '%s\n' "$log" | grep -Eq 'vk validation error|VUID-' && fail "validation errors"
case $mode in
dlss)
    want '^\[host\] temporal: NGX up; DLSS Super Resolution available'
    want '^\[host\] temporal: DLSS feature 320x180 -> 640x360, quality 0, preset 0, view 0$'
    line=$(printf '%s\n' "$log" | grep -E '^\[host\] temporal: [0-9]+ evaluations, ' | tail -n 1)
    [ -n "$line" ] || fail "no evaluation line"
    evals=$(printf '%s\n' "$line" | sed -E 's/^\[host\] temporal: ([0-9]+) evaluations.*/\1/')
    [ "$evals" -ge 590 ] || fail "$evals evaluations by frame 600: $line"
    printf '%s\n' "$line" | grep -q 'failures 0,' || fail "failures: $line" ;;
fsr4)
    want "ffx\\[fsr4\\]: .* loaded \\(SHA-256 [0-9a-f]{64}\\)$"
    want 'ffx\[fsr4\]: the library offers 4.0.1, 4.0.2, 3.1.4: 4.x is 4.0.2 \(id [0-9]+\)$'
    want '^\[host\] ffx: FSR upscaling context 320x180 -> 640x360' ;;
fsr4-fail)
    want '^\[host\] ffx\[fsr4\]: FSR 4 did not run: FSR 3.1 in its place until QELT_TEMPORAL changes$'
    want '^\[host\] fsr3: FSR upscaling context 320x180 -> ' ;;
own)
    want 'temporal: off \(QELT_TEMPORAL fsr4' ;;
ini)
    want "ffx\\[fsr4\\]: QELT_FSR4_LIBRARY=.* from a settings file or the control FIFO: not used"
    printf '%s\n' "$log" | grep -q 'loaded (SHA-256' && fail "a library was loaded" ;;
fifo)
    want '^\[host\] temporal: DLSS \(QELT_TEMPORAL dlss'
    want '^\[host\] temporal: the upscaler is off: its images \(~[0-9]+ MiB\) and features released$' ;;
esac
if [ -n "$shot" ]; then
    # Present n shows frame n - 1.
    "$py" "$check" --scene "$scene" --shot "$out/shots/$(printf 'f%05d.png' "$shot")" --frame $((shot - 1)) \
        $engine || fail "the shot differs"
fi
echo "standin-temporal $mode: passed"
