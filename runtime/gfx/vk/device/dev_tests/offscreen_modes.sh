#!/bin/sh
# The modes that draw nothing run without a display: with DISPLAY and
# WAYLAND_DISPLAY unset, --prewarm, --texpre, --probe-astc and --probe-vkmem
# make their Vulkan device without the window and pass, with the validation
# layer and no validation error. Run by ctest (lavapipe of test.sh).
#
#   offscreen_modes.sh QELT GAME_DIR RUN_DIR
set -u
qelt=$1
game=$2
dir=$3
fail() { echo "offscreen_modes: $*"; exit 1; }

# The game's files linked into a folder of the run's own: the caches --prewarm
# writes stay out of the build's game folder.
rm -rf "$dir"
mkdir -p "$dir/game" "$dir/profile" "$dir/texpre/src" || fail "cannot make $dir"
for f in "$game"/*; do ln -s "$f" "$dir/game/" || fail "cannot link $f"; done
unset DISPLAY WAYLAND_DISPLAY
export QELT_GAME_DIR="$dir/game" QELT_PROFILE_DIR="$dir/profile" QELT_GPU=vulkan QELT_VK_VALIDATION=1

# check MODE PATTERN: exit 0, a line matching PATTERN, nothing of a missing
# display or device, no validation error.
check() {
    out=$("$qelt" "$1" 2>&1)
    rc=$?
    printf '%s\n' "$out"
    [ $rc -eq 0 ] || fail "$1: exit code $rc"
    printf '%s\n' "$out" | grep -Eq "$2" || fail "$1: no line matching $2"
    ! printf '%s\n' "$out" | grep -Eiq 'no Vulkan device|no device with Vulkan|SDL video init failed|vk validation error' ||
        fail "$1: it looked for a display or a device it did not get"
}
check --prewarm 'vk_pipeline: --prewarm done'
check --probe-astc '^probe-astc: passed \(.*; 0 validation errors\)$'
check --probe-vkmem '^probe-vkmem: passed \('
export QELT_TEXPRE="$dir/texpre"
check --texpre '^texpre: 0 encoded, 0 failed'
echo "offscreen_modes: passed"
