#!/usr/bin/env bash
# Build if needed, then run the test suite with ctest.
#
#   ./test.sh [ctest arguments...]     e.g. ./test.sh -L platform
#
# Needs a build/ made by ./setup.sh. For the duration of the run it starts,
# and stops again on exit:
#   - Xvfb on a free display it picks itself (no TCP)          -> DISPLAY
#   - a private runtime directory (mode 0700)                  -> XDG_RUNTIME_DIR
#   - a private D-Bus session bus in it                        -> DBUS_SESSION_BUS_ADDRESS
# and sets for the tests:
#   VK_DRIVER_FILES, VK_ICD_FILENAMES   Mesa's lavapipe ICD only (Vulkan 1.4, CPU)
#   QELT_TEST_VK_LAYER                  VK_LAYER_KHRONOS_validation, the layer
#                                       tests enable
#   VK_LAYER_PATH                       the dependency prefix's explicit_layer.d:
#                                       that layer, built with the Vulkan headers,
#                                       and not Debian 12's older one
#   VK_LOADER_LAYERS_DISABLE, WAYLAND_DISPLAY   unset
#
# Runs the tests of both trees: the product's checks in build/ and, through
# build/'s test file, the unit tests and sanitized self-test runs of the test
# tree build/san/. First builds what changed in both trees (each build says
# so and shows its progress, as in setup.sh). Prints only ctest's own output
# on success, closed by the line "tests: N passed, N failed, N skipped"; the
# exit code is ctest's.

set -euo pipefail
QELT_SCRIPT="test"
source "$(dirname "${BASH_SOURCE[0]}")/tools/deps/common.sh"
source "$QELT_DEPS_DIR/system.sh"

cd "$QELT_ROOT"
BUILD_DIR=build
[[ -f $BUILD_DIR/build.ninja ]] || die "$BUILD_DIR/ is not configured: run ./setup.sh first"

QELT_DEPS_LOGS="$QELT_ROOT/$BUILD_DIR/logs"
build_trees "$BUILD_DIR"

# --- Services, torn down on exit ----------------------------------------------

RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/qelt-test.XXXXXX")
chmod 0700 "$RUN_DIR"
XVFB_PID=
DBUS_PID=
CTEST_PID=
CTEST_PGID=

# stop PID: end a process we started and reap it.
stop() {
    [[ -n $1 ]] || return 0
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

cleanup() {
    # ctest leads its own process group: end it with whatever its tests
    # started and left behind.
    [[ -z $CTEST_PGID ]] || kill -TERM -- "-$CTEST_PGID" 2>/dev/null || true
    stop "$CTEST_PID"
    stop "$XVFB_PID"
    stop "$DBUS_PID"
    rm -rf "$RUN_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# wait_for SECONDS PID CMD...: poll CMD every 50 ms until it succeeds; fail
# early when process PID has exited.
wait_for() {
    local deadline=$((SECONDS + $1)) pid=$2
    shift 2
    until "$@" >/dev/null 2>&1; do
        kill -0 "$pid" 2>/dev/null || return 1
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}

# Xvfb on a display number it picks itself (-displayfd: the server takes the
# first number whose lock it can make and writes it back), so that two runs
# starting at once never share a server: a number chosen here from the absent
# socket and lock could be taken by another run's server between the check
# and the start, our server then exit, and this run's tests talk to the other
# run's server until that run ends and stops it. Its screen holds the default
# 1920x1080 window within 90 % of it, so the tests' windows open at the
# default size (a smaller screen shrinks it).
start_xvfb() {
    local fifo=$RUN_DIR/xvfb-display n=
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 2560x1440x24 -nolisten tcp -noreset \
        3>"$fifo" >"$RUN_DIR/xvfb.log" 2>&1 </dev/null &
    XVFB_PID=$!
    # The server writes the number once it listens; EOF (no number) when it exits.
    read -r -t 20 n <"$fifo" || true
    if [[ $n =~ ^[0-9]+$ ]] && wait_for 20 "$XVFB_PID" xdpyinfo -display ":$n"; then
        export DISPLAY=":$n"
        return 0
    fi
    tail -n 20 "$RUN_DIR/xvfb.log" >&2 2>/dev/null || true
    die "could not start Xvfb"
}

start_session_bus() {
    local address="unix:path=$XDG_RUNTIME_DIR/bus"
    dbus-daemon --session --nofork --nopidfile --address="$address" \
        >"$RUN_DIR/dbus.log" 2>&1 </dev/null &
    DBUS_PID=$!
    wait_for 10 "$DBUS_PID" test -S "$XDG_RUNTIME_DIR/bus" || {
        tail -n 20 "$RUN_DIR/dbus.log" >&2
        die "could not start a D-Bus session bus"
    }
    export DBUS_SESSION_BUS_ADDRESS="$address"
}

# The lavapipe ICD that cmake/deps.cmake found (a build configured without
# it, e.g. with -DQELT_NO_DEPS=ON, gets the one setup.sh installed).
lavapipe_icd=$(sed -n 's|^QELT_LAVAPIPE_ICD:FILEPATH=||p' "$BUILD_DIR/CMakeCache.txt")
[[ -n $lavapipe_icd && -f $lavapipe_icd ]] || lavapipe_icd=$(lavapipe_icd)
[[ -n $lavapipe_icd ]] || die "lavapipe is not installed: run ./setup.sh"
# The validation layer of the prefix that build/ was configured with (none
# for a build without the prefix, -DQELT_NO_DEPS=ON, which has no Vulkan tests).
deps_prefix=$(sed -n 's|^QELT_DEPS_PREFIX:[A-Z]*=||p' "$BUILD_DIR/CMakeCache.txt")
layer_dir=
if [[ -n $deps_prefix ]]; then
    layer_dir=$deps_prefix/share/vulkan/explicit_layer.d
    [[ -f $layer_dir/VkLayer_khronos_validation.json ]] ||
        die "no validation layer in $layer_dir: run ./setup.sh"
fi

export XDG_RUNTIME_DIR="$RUN_DIR/xdg"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
start_xvfb
start_session_bus

export VK_DRIVER_FILES="$lavapipe_icd"
export VK_ICD_FILENAMES="$lavapipe_icd"
export QELT_TEST_VK_LAYER=VK_LAYER_KHRONOS_validation
# Explicit layers come from this folder alone.
[[ -z $layer_dir ]] || export VK_LAYER_PATH="$layer_dir"
unset VK_LOADER_LAYERS_DISABLE WAYLAND_DISPLAY

# --- Tests --------------------------------------------------------------------

# ctest runs in the background, in a process group of its own, so that an
# INT or TERM sent to this script is handled at once (bash runs traps only
# between foreground commands) and cleanup can stop ctest and its tests.
# (setsid execs ctest in place here, as we are no group leader; should it
# ever fork, --wait still hands back ctest's exit code.) A test that hangs
# fails after 600 s (tests with a TIMEOUT of their own keep it) rather than
# holding the run.
#
# Rows with a label ending in "-pending" (whole-pending, fuzz-pending: a known
# fault of the code under test, not yet mended; cmake/whole_pending.txt) stay
# out of the run unless the arguments name such a label or give an -LE of
# their own.
pending_args=(-LE '-pending$')
for a in "$@"; do
    [[ $a == -LE || $a == --label-exclude || $a == *-pending* ]] && pending_args=()
done
rc=0
CTEST_LOG=$RUN_DIR/ctest.log
setsid --wait ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j"$(nproc)" \
    --timeout 600 -O "$CTEST_LOG" ${pending_args[@]+"${pending_args[@]}"} "$@" &
CTEST_PID=$!
CTEST_PGID=$CTEST_PID
wait "$CTEST_PID" || rc=$?
CTEST_PID=
# ctest counts a skipped test as passed and lists the tests that did not run
# after its summary: the last line counts the three apart. Disabled cases
# (gtest's DISABLED_: bodies that rows of their own or a parent case run, such
# as a child process's part) are no tests of this run and are left out, as
# ctest leaves them out of its total. A skipped test is one that found no
# device or display it needs.
summary=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests* failed out of \([0-9]*\)$/\1 \2/p' "$CTEST_LOG" | tail -n 1)
if [[ -n $summary ]]; then
    read -r failed total <<<"$summary"
    skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$CTEST_LOG" || true)
    echo "tests: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
fi
exit "$rc"
