#!/bin/sh
# The ASTC direct-store check on the stand-in game, run by ctest under the
# display of test.sh:
#   1. on a new profile, 150 frames, with the check's first comparison
#      holding the upload batch open until its gate opens (120 frames shown;
#      QELT_ASTC_STORE_HOLD=1): every frame is drawn, the check runs once,
#      after the first present, and its verdicts are kept in the profile folder;
#   2. the same profile again: the verdicts come from the file, no check runs;
#   3. the file under another GPU key, a run of 20 frames (it ends before the
#      gate opens): checked again in the exit work, and the file is this
#      driver's once more.
# A first present that waited for the check would never come while the check
# holds the batch: the run would end at its time limit with frames undrawn.
#
#   first_present.sh QELT PROFILE_DIR
set -u
qelt=$1
prof=$2
file=$prof/astc-store-verdicts.txt
fail() { echo "first_present: $*"; exit 1; }

rm -rf "$prof"
mkdir -p "$prof"
# run FRAMES [HOLD]
run() {
    QELT_STANDIN_FRAMES=$1 QELT_ASTC_STORE_HOLD=${2:-0} QELT_PROFILE_DIR=$prof timeout 120 "$qelt" --seconds 90 >"$prof/run.log" 2>&1
    rc=$?
    cat "$prof/run.log"
    [ $rc -ne 124 ] || fail "the run hung: the first present waited for the check"
    [ $rc -eq 0 ] || fail "exit code $rc"
}
count() { grep -c "$1" "$prof/run.log"; }

run 150 1
grep -q "^standin: frame 149 " "$prof/run.log" || fail "frame 149 was not drawn: the first present waited for the check"
[ "$(count 'vk: ASTC direct store checked on this driver in')" -eq 1 ] || fail "the check did not run once"
present=$(grep -n 'vk: present of .* from frame 1$' "$prof/run.log" | head -n 1 | cut -d: -f1)
checked=$(grep -n 'vk: ASTC direct store checked on this driver in' "$prof/run.log" | cut -d: -f1)
[ -n "$present" ] && [ "$present" -lt "$checked" ] || fail "the check ended before the first present"
grep -q "vk: ASTC direct store: the verdicts of this driver kept in $file" "$prof/run.log" || fail "no verdicts kept"
key=$(head -n 1 "$file")
[ -n "$key" ] || fail "no GPU key in $file"

run 20
[ "$(count 'vk: ASTC direct store checked on this driver')" -eq 0 ] || fail "checked again on the same driver"
grep -q "vk: ASTC direct store: verdicts of this driver from $file, not checked again" "$prof/run.log" ||
    fail "the kept verdicts were not taken"

printf '%s\n' "0000:0000:00000000000000000000000000000000" "$(sed -n 2p "$file")" >"$file"
run 20
grep -q "vk: ASTC direct store: $file is of another GPU or driver, or damaged: checked again" "$prof/run.log" ||
    fail "a file of another GPU key was not noticed"
[ "$(count 'vk: ASTC direct store checked on this driver in')" -eq 1 ] || fail "not checked again"
[ "$(head -n 1 "$file")" = "$key" ] || fail "the file does not hold this driver's key again"
echo "first_present: passed"
