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
    ((rc == 0)) || step_failed "$name" "$rc" "$log" "$*"
    return "$rc"
}

# step_failed NAME RC LOG COMMAND: says that step NAME (COMMAND) failed with
# exit code RC, with the interesting part of its LOG.
step_failed() {
    printf '%s: error: step "%s" failed (exit %d): %s\n' "${QELT_SCRIPT:-setup}" "$1" "$2" "$4" >&2
    show_log_failure "$3"
    printf '%s: full log: %s\n' "${QELT_SCRIPT:-setup}" "$3" >&2
}

# run_build NAME WHAT DIR [TARGET...]: a Ninja build of DIR (cmake --build)
# like run_logged NAME, printing "WHAT (LOG)" once Ninja starts a step of real
# work (not its check of CMake's source globs) and then the figure of Ninja's
# status line ("[done/total]", NINJA_STATUS): on a terminal one line kept up
# to date, otherwise a line at every further tenth. Prints nothing when Ninja
# had nothing to do.
run_build() {
    local name=$1 what=$2 dir=$3
    shift 3
    mkdir -p "$QELT_DEPS_LOGS"
    local log="$QELT_DEPS_LOGS/$name.log"
    local target_args=() t
    for t in "$@"; do target_args+=(--target "$t"); done
    : >"$log"
    NINJA_STATUS="[qelt %f/%t] " cmake --build "$dir" ${target_args[@]+"${target_args[@]}"} \
        >"$log" 2>&1 </dev/null &
    local pid=$! rc=0 tty=0 said=0 last=-1 status done total tenth
    [[ -t 2 ]] && tty=1
    # The last status line of a real step, or nothing.
    _build_status() {
        tail -c 65536 "$log" | grep '^\[qelt [0-9]*/[0-9]*\] ' | grep -v '\] Re-checking globbed directories' |
            tail -n 1 | grep -o '^\[qelt [0-9]*/[0-9]*\]' || true
    }
    while kill -0 "$pid" 2>/dev/null; do
        sleep 1
        status=$(_build_status)
        [[ $status =~ ([0-9]+)/([0-9]+) ]] || continue
        if ((!said)); then
            note "$what (${log#"$QELT_ROOT/"})"
            said=1
        fi
        done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
        ((total > 0)) || continue
        if ((tty)); then
            printf '\r%s: %s/%s (%d%%) ' "${QELT_SCRIPT:-setup}" "$done" "$total" $((100 * done / total)) >&2
        else
            tenth=$((10 * done / total))
            if ((tenth > last)); then
                last=$tenth
                printf '%s: %s/%s (%d%%)\n' "${QELT_SCRIPT:-setup}" "$done" "$total" $((100 * done / total)) >&2
            fi
        fi
    done
    wait "$pid" || rc=$?
    ((tty && said)) && printf '\r\033[K' >&2
    # A build shorter than the first look still says that it ran.
    if ((!said)) && { ((rc != 0)) || [[ -n $(_build_status) ]]; }; then
        note "$what (${log#"$QELT_ROOT/"})"
    fi
    ((rc == 0)) || step_failed "$name" "$rc" "$log" "cmake --build $dir"
    return "$rc"
}

# build_trees DIR: builds the product tree DIR (qelt_product: every target but
# the test tree), then its test tree DIR/san with QELT_TEST_TREE_JOBS (or the
# tree's cached value) parallel jobs, each through run_build; dies when one
# fails.
build_trees() {
    local dir=$1 jobs
    run_build cmake-build "building the product" "$dir" qelt_product || die "the build failed"
    jobs=${QELT_TEST_TREE_JOBS:-$(sed -n 's|^QELT_TEST_TREE_JOBS:[A-Z]*=||p' "$dir/CMakeCache.txt" 2>/dev/null)}
    if [[ -n $jobs ]]; then
        CMAKE_BUILD_PARALLEL_LEVEL=$jobs run_build test-tree-build "building the test tree" "$dir/san" ||
            die "the build of the test tree failed"
    else
        run_build test-tree-build "building the test tree" "$dir/san" || die "the build of the test tree failed"
    fi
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
