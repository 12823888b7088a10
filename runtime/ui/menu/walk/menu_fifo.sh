#!/bin/sh
# The control FIFO's "menu out" on the stand-in game: the walk-through starts
# at the next frame (its first tab shot 30 frames after the command's frame,
# give or take the frames presented while the command was read), shoots the
# four tabs into out/ and closes the menu. The run lasts 30 s, room for the
# walk's 121 frames on a loaded machine.
# usage: menu_fifo.sh QELT GAME_DIR WORK_DIR
qelt=$1 game=$2 work=$3
rm -rf "$work" && mkdir -p "$work/game" "$work/out" || exit 1
# The game's files only: what other runs left in the built folder (logs,
# profile, settings, caches) stays out; a profile shared with a run going on
# holds its lock.
for f in "$game"/*; do
    case ${f##*/} in logs | profile | qelt.ini | pipeline-cache*) continue ;; esac
    ln -s "$f" "$work/game/" || exit 1
done
cd "$work" || exit 1
fail() { echo "FAIL: $*"; exit 1; }
QELT_GAME_DIR="$work/game" QELT_VK_VALIDATION=1 QELT_CTL="$work/ctl" "$qelt" --seconds 30 > run.log 2>&1 &
pid=$!
i=0
until grep -q 'ctl: reading commands' run.log 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 600 ] || { kill $pid; fail "no control FIFO"; }
    sleep 0.1
done
sleep 3
printf 'menu out\n' > ctl
wait $pid
rc=$?
grep -E 'menu:|ctl: menu|validation errors' run.log
[ $rc -eq 0 ] || fail "exit code $rc"
from=$(sed -n 's/.*ctl: menu walk from frame \([0-9]*\).*/\1/p' run.log | head -1)
[ -n "$from" ] || fail "the command was not taken"
shots=$(ls out | tr '\n' ' ')
[ "$(ls out | wc -l)" -eq 4 ] || fail "shots: $shots"
first=$(ls out | sed -n 's/^menu-test-\([0-9]*\)-0\.png$/\1/p')
[ -n "$first" ] || fail "no first tab: $shots"
late=$((first - from))
[ $late -ge 30 ] && [ $late -le 40 ] || fail "first shot at frame $first, the command at $from"
grep -q 'menu: closed' run.log || fail "not closed"
grep -q 'validation errors 0' run.log || fail "validation errors"
echo "menu fifo: passed"
