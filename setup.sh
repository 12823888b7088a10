#!/usr/bin/env bash
# Install what this machine lacks and build Qelt into build/.
#
#   ./setup.sh
#
# 1. Debian packages (tools/deps/system.sh): apt runs only when one is missing.
# 2. Lavapipe (Mesa >= 25, Vulkan 1.4) from bookworm-backports, through a
#    private apt configuration in the dependency cache (tools/deps/private-apt.sh).
# 3. The dependency prefix (tools/deps/prefix.sh): SDL3, Vulkan headers,
#    Vulkan Memory Allocator, Dear ImGui and the tests' Khronos validation
#    layer from Debian source packages, built into
#    ${QELT_DEPS_CACHE:-$HOME/.cache/qelt-deps}/<key>/prefix. Versions are
#    pinned in tools/deps/versions.txt.
# 4. cmake -S . -B build (only when build/ is missing or set up differently),
#    then cmake --build build. build/ is the product: build/qelt, the stand-in
#    game build/game/ and the benchmarks, optimised (RelWithDebInfo,
#    x86-64-v3) without a sanitizer. Configuring it also configures the test
#    tree build/san/ (UndefinedBehaviorSanitizer, the unit tests), which the
#    build of build/ builds after the product (cmake/test_tree.cmake).
#
# Needs root only to install missing Debian packages, and network access to
# the Debian archive when something is missing (the first run).
#
# Idempotent; prints one line per step that has work (with Ninja's progress
# for the two builds) and nothing when there was nothing to do. On failure it
# says which step failed, shows the end of that step's log and exits non-zero.

set -euo pipefail
QELT_SCRIPT=setup
source "$(dirname "${BASH_SOURCE[0]}")/tools/deps/common.sh"
source "$QELT_DEPS_DIR/private-apt.sh"
source "$QELT_DEPS_DIR/system.sh"
source "$QELT_DEPS_DIR/prefix.sh"

cd "$QELT_ROOT"

# One setup at a time per cache: two clones sharing a cache would otherwise
# build into the same prefix at once.
mkdir -p "$QELT_DEPS_CACHE_ROOT" "$QELT_DEPS_LOGS"
exec 9>"$QELT_DEPS_CACHE_ROOT/.lock"
if ! flock -n 9; then
    note "waiting for another setup.sh using $QELT_DEPS_CACHE_ROOT"
    flock 9
fi

ensure_system_packages
ensure_lavapipe
ensure_prefix

exec 9>&-

# --- Configure and build ---------------------------------------------------

[[ -f CMakeLists.txt ]] || die "no CMakeLists.txt in $QELT_ROOT"

BUILD_DIR=build
BUILD_TYPE=RelWithDebInfo

# cache_value NAME: the value of NAME in build/CMakeCache.txt, or nothing.
cache_value() {
    [[ -f $BUILD_DIR/CMakeCache.txt ]] || return 0
    sed -n "s|^$1:[A-Z]*=||p" "$BUILD_DIR/CMakeCache.txt" | head -n 1
}

# Configure only when build/ does not match what we want; otherwise
# `cmake --build` re-runs CMake by itself when a CMakeLists.txt changed.
# A compiler launcher (ccache) the caller configured survives a fresh start.
launcher_args=()
for lang in C CXX; do
    launcher=$(cache_value "CMAKE_${lang}_COMPILER_LAUNCHER")
    [[ -z $launcher ]] || launcher_args+=("-DCMAKE_${lang}_COMPILER_LAUNCHER=$launcher")
done

# QELT_TEST_DEBUG=1: the test tree with full debug information (variables,
# types) instead of line tables only.
test_debug=OFF
[[ -n ${QELT_TEST_DEBUG:-} && ${QELT_TEST_DEBUG} != 0 ]] && test_debug=ON

need_configure=0
if [[ ! -f $BUILD_DIR/CMakeCache.txt || ! -f $BUILD_DIR/build.ninja ]]; then
    need_configure=1
elif [[ $(cache_value CMAKE_GENERATOR) != Ninja ]]; then
    note "build/ was configured with another generator; starting it afresh"
    rm -rf "$BUILD_DIR"
    need_configure=1
elif [[ -z $(cache_value QELT_TREE_LAYOUT) ]]; then
    # Made before build/ became the product and build/san/ the test tree:
    # nothing in it could be kept (every flag changed).
    note "build/ holds the tests and the sanitizer of an older layout; starting it afresh"
    rm -rf "$BUILD_DIR"
    need_configure=1
elif [[ $(cache_value QELT_DEPS_PREFIX) != "$QELT_DEPS_PREFIX" ||
    $(cache_value CMAKE_BUILD_TYPE) != "$BUILD_TYPE" ||
    $(cache_value QELT_UBSAN) != OFF || $(cache_value QELT_TESTS) != OFF ||
    $(cache_value QELT_TEST_DEBUG) != "$test_debug" ||
    ! -f $BUILD_DIR/san/CMakeCache.txt ]]; then
    need_configure=1
fi

# Logs of these steps belong to this clone, not to the shared cache.
QELT_DEPS_LOGS="$QELT_ROOT/$BUILD_DIR/logs"

if ((need_configure)); then
    note "configuring $BUILD_DIR/ and $BUILD_DIR/san/ ($BUILD_DIR/logs/cmake-configure.log)"
    run_logged cmake-configure cmake -S . -B "$BUILD_DIR" -G Ninja \
        -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
        -DQELT_DEPS_PREFIX="$QELT_DEPS_PREFIX" \
        -DQELT_UBSAN=OFF -DQELT_TESTS=OFF -DQELT_BENCHMARKS=ON -DQELT_TEST_DEBUG="$test_debug" \
        ${launcher_args[@]+"${launcher_args[@]}"} ||
        die "CMake configure failed"
fi

build_trees "$BUILD_DIR"
