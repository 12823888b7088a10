# Shared helpers for setup.sh and test.sh. Source it; do not run it.
#
# Conventions: everything here is quiet on success. A slow step runs through
# `run_logged`, which keeps the step's output in a log file and prints the
# end of that log only when the step fails.

# shellcheck shell=bash

QELT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
QELT_DEPS_DIR="$QELT_ROOT/tools/deps"

# Pinned versions (plain NAME=VALUE lines, also read by cmake/deps.cmake).
# shellcheck source=versions.txt
source "$QELT_DEPS_DIR/versions.txt"

# The version-set key names one cache directory. cmake/deps.cmake builds the
# same string from versions.txt; keep the two in step.
QELT_DEPS_KEY="sdl3-${SDL3_VERSION}_vkh-${VKH_VERSION}_vma-${VMA_VERSION}_imgui-${IMGUI_VERSION}_v${DEPS_RECIPE}"
# Absolute, since it ends up in the CMake cache and in RPATHs.
QELT_DEPS_CACHE_ROOT=$(realpath -m "${QELT_DEPS_CACHE:-${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}/.cache/qelt-deps}")
QELT_DEPS_HOME="$QELT_DEPS_CACHE_ROOT/$QELT_DEPS_KEY"
QELT_DEPS_PREFIX="$QELT_DEPS_HOME/prefix"
# Written last, only after the whole prefix was built; see prefix.sh.
QELT_DEPS_STAMP="$QELT_DEPS_PREFIX/share/qelt-deps/stamp"
QELT_DEPS_LOGS="$QELT_DEPS_CACHE_ROOT/logs"

note() { printf '%s: %s\n' "${QELT_SCRIPT:-setup}" "$*" >&2; }
die() {
    printf '%s: error: %s\n' "${QELT_SCRIPT:-setup}" "$*" >&2
    exit 1
}

# run_logged NAME CMD...: run CMD with all output going to $QELT_DEPS_LOGS/NAME.log.
# On failure, print the interesting part of the log and return CMD's status.
run_logged() {
    local name=$1
    shift
    mkdir -p "$QELT_DEPS_LOGS"
    local log="$QELT_DEPS_LOGS/$name.log"
    local rc=0
    "$@" >"$log" 2>&1 </dev/null || rc=$?
    if ((rc != 0)); then
        printf '%s: error: step "%s" failed (exit %d): %s\n' "${QELT_SCRIPT:-setup}" "$name" "$rc" "$*" >&2
        show_log_failure "$log"
        printf '%s: full log: %s\n' "${QELT_SCRIPT:-setup}" "$log" >&2
    fi
    return "$rc"
}

# show_log_failure LOG: ninja's failures (from the first "FAILED:" on, without
# its progress lines) if there are any, otherwise the last lines of the log.
show_log_failure() {
    local log=$1
    if grep -q '^FAILED: ' "$log"; then
        sed -n '/^FAILED: /,$p' "$log" | grep -vE '^\[[0-9]+/[0-9]+\] ' | head -n 150 >&2
    else
        tail -n 40 "$log" >&2
    fi
}

# installed_version PKG: the installed version of a Debian package, or nothing.
installed_version() {
    dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' "$1" 2>/dev/null |
        awk '$1 == "ii" { print $2 }'
}
