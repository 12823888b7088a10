#!/bin/sh
# The menu walk-through on the stand-in game: the menu opens at frame 10, each
# tab stays 5 frames and is shot, the volume is set at frame 12 and saved at
# 13. Passes when exactly the four shots exist, the log has the save, the close
# and no validation error, qelt.ini gained the volume and kept its other
# lines, and each shot is dimmed outside the menu window.
# usage: menu_walk.sh QELT GAME_DIR WORK_DIR SHOT_CHECK
qelt=$1 game=$2 work=$3 check=$4
rm -rf "$work" && mkdir -p "$work/game" "$work/out" || exit 1
# The game's files only: what other runs left in the built folder (logs,
# profile, settings, caches) stays out; a profile shared with a run going on
# holds its lock.
for f in "$game"/*; do
    case ${f##*/} in logs | profile | qelt.ini | pipeline-cache*) continue ;; esac
    ln -s "$f" "$work/game/" || exit 1
done
printf '[audio]\n# kept comment\nMUTE=0\n' > "$work/game/qelt.ini"
cd "$work" || exit 1
QELT_GAME_DIR="$work/game" QELT_VK_VALIDATION=1 QELT_MENU_TEST=10:5 QELT_MENU_TEST_DIR=out \
    QELT_MENU_TEST_SET="12:QELT_VOLUME=50;13:QELT_SAVE=1" "$qelt" --seconds 10 > run.log 2>&1
rc=$?
grep -E 'menu:|validation errors' run.log
fail() { echo "FAIL: $*"; exit 1; }
[ $rc -eq 0 ] || fail "exit code $rc"
[ "$(ls out | tr '\n' ' ')" = "menu-test-15-0.png menu-test-20-1.png menu-test-25-2.png menu-test-30-3.png " ] ||
    fail "shots: $(ls out | tr '\n' ' ')"
grep -q 'menu: test hook: cfg_save wrote' run.log || fail "no save"
grep -q 'menu: closed' run.log || fail "not closed"
grep -q 'validation errors 0' run.log || fail "validation errors"
awk '/^\[/{s=$0} s=="[audio]" && tolower($0) ~ /^volume *= *50$/ {v=1} /^# kept comment$/ {c=1} /^MUTE=0$/ {m=1}
     END {exit !(v && c && m)}' game/qelt.ini || { cat game/qelt.ini; fail "qelt.ini"; }
python3 "$check" 136 1400 820 out/*.png || fail "bright pixels outside the menu"
echo "menu walk: passed"
