#!/bin/sh
# The keypad test on the stand-in game: at frame 5 a thread asks for six
# digits; typed into the window by XTEST it answers OK, Escape cancels it.
# usage: keypad_test.sh QELT GAME_DIR WORK_DIR
qelt=$1 game=$2 work=$3
rm -rf "$work" && mkdir -p "$work/game" || exit 1
# The game's files linked into a folder of the run's own: what the runs
# write (logs, profile, the pipeline cache and keys) stays out of the build's
# game folder, which other tests copy meanwhile.
for f in "$game"/*; do
    case ${f##*/} in logs | profile | qelt.ini | pipeline-cache* | pipeline-keys*) continue ;; esac
    ln -s "$f" "$work/game/" || exit 1
done
cd "$work" || exit 1
run() {   # run NAME KEYS... : the keys go to the window once the keypad asks
    name=$1
    shift
    QELT_GAME_DIR="$work/game" QELT_KEYPAD_TEST=5 "$qelt" --seconds 12 > "$name.log" 2>&1 &
    pid=$!
    i=0
    while [ $i -lt 100 ] && ! grep -q 'keypad test\|menu: font atlas' "$name.log"; do sleep 0.1; i=$((i + 1)); done
    sleep 1
    win=$(xdotool search --name '^Qelt$' | head -n 1)
    [ -n "$win" ] || { kill $pid; echo "FAIL: no window"; exit 1; }
    for k in "$@"; do xdotool key --window "$win" "$k"; sleep 0.05; done
    wait $pid
    grep 'keypad test:' "$name.log"
}
run ok 1 2 3 4 5 6 Return
grep -q 'keypad test: OK "123456"' ok.log || { echo "FAIL: typed digits"; exit 1; }
run cancel 4 Escape
grep -q 'keypad test: cancelled ""' cancel.log || { echo "FAIL: Escape"; exit 1; }
echo "keypad test: passed"
