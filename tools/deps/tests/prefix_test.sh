#!/usr/bin/env bash
# The dependency prefix's decisions on fabricated inputs, without the network
# or a build: which Debian source versions satisfy a pin, the patches of a
# Debian tarball applied over an .orig tree (the path taken when the mirror
# lacks a package's .dsc), and the validation layer's compile jobs under a
# memory limit.
#
#   bash tools/deps/tests/prefix_test.sh
#
# Prints each failed case and exits non-zero when there was one.

set -uo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A cache of its own: nothing here touches the real dependency cache.
export QELT_DEPS_CACHE="$tmp/cache"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../common.sh"
source "$here/../prefix.sh"
mkdir -p "$QELT_DEPS_LOGS"

failed=0
cases=0
# expect NAME WANT GOT
expect() {
    cases=$((cases + 1))
    if [[ $2 != "$3" ]]; then
        printf 'FAILED %s:\n  want: %s\n  got:  %s\n' "$1" "$2" "$3"
        failed=$((failed + 1))
    fi
}

# --- debian_source_version --------------------------------------------------

# papt_cache madison answers with $MADISON.
papt_cache() { printf '%s\n' "$MADISON"; }

# Each row: madison's lines (\n between them); suite; pin; the version
# taken, or "die: <start of the message>".
version_rows=(
    "spirv-headers | 1.6.1+1.4.309.0-1 | http://deb.debian.org/debian trixie/main Sources;trixie;1.6.1+1.4.309.0;1.6.1+1.4.309.0-1"
    "spirv-headers | 1.6.1+1.4.309.0-1 | http://deb.debian.org/debian trixie/main Sources;trixie;1.6.1;1.6.1+1.4.309.0-1"
    "spirv-headers | 1.6.1+1.4.309.0-1 | http://deb.debian.org/debian trixie/main Sources;trixie;1.6.1+1.4.313.0;die: Debian trixie now offers spirv-headers 1.6.1+1.4.309.0-1, not upstream 1.6.1+1.4.313.0"
    "vulkan-validationlayers | 1.4.309.0-1 | http://deb.debian.org/debian trixie/main Sources;trixie;1.4.309;1.4.309.0-1"
    "spirv-tools | 2025.1~rc1-1 | http://deb.debian.org/debian trixie/main Sources;trixie;2025.1~rc1;2025.1~rc1-1"
    "spirv-tools | 2025.1~rc1-1 | http://deb.debian.org/debian trixie/main Sources;trixie;2025.1;die: Debian trixie now offers spirv-tools 2025.1~rc1-1"
    "imgui | 1:1.92.2b+ds-1 | http://deb.debian.org/debian forky/main Sources;forky;1.92.2b;1:1.92.2b+ds-1"
    # The suite asked for, whatever the order of the lines.
    "vvl | 1.4.363.0-1 | http://deb.debian.org/debian forky/main Sources\nvvl | 1.4.309.0-1 | http://deb.debian.org/debian trixie/main Sources;trixie;1.4.309;1.4.309.0-1"
    # A binary package of the name is no source package.
    "vvl | 1.4.309.0-1 | http://deb.debian.org/debian trixie/main amd64 Packages;trixie;1.4.309;die: Debian trixie offers no source package vvl"
    "vvl | 1.4.363.0-1 | http://deb.debian.org/debian forky/main Sources;trixie;1.4.309;die: Debian trixie offers no source package vvl"
)
for row in "${version_rows[@]}"; do
    IFS=';' read -r lines suite pin want <<<"$row"
    MADISON=$(printf '%b' "$lines")
    src=${lines%% *}
    got=$( (debian_source_version "$src" "$suite" "$pin") 2>"$tmp/err") || got="die: $(sed 's/^setup: error: //' "$tmp/err")"
    [[ $want == die:* ]] && got=${got:0:${#want}}
    expect "debian_source_version $src $suite $pin" "$want" "$got"
done

# --- apply_debian_tarball ---------------------------------------------------

# An .orig tree in work/src, and a Debian tarball of quilt patches: one -p1
# patch, one -p0 patch (the series says so), and one that needs the first
# applied before it; comments and blank lines in the series.
make_package() {
    local work=$1
    rm -rf "$work"
    mkdir -p "$work/src/sub" "$work/deb/debian/patches"
    printf 'one\n' >"$work/src/a.txt"
    printf 'left\n' >"$work/src/sub/b.txt"
    cat >"$work/deb/debian/patches/a-one-two.diff" <<'EOF'
--- a/a.txt
+++ b/a.txt
@@ -1 +1 @@
-one
+two
EOF
    cat >"$work/deb/debian/patches/b-p0.diff" <<'EOF'
--- sub/b.txt
+++ sub/b.txt
@@ -1 +1 @@
-left
+right
EOF
    cat >"$work/deb/debian/patches/a-two-three.diff" <<'EOF'
--- a/a.txt
+++ b/a.txt
@@ -1 +1 @@
-two
+three
EOF
    printf '# Debian patches\na-one-two.diff\n\nb-p0.diff -p0\na-two-three.diff  # after the first\n' \
        >"$work/deb/debian/patches/series"
}
pack() { tar -cJf "$1/pkg_1.0-1.debian.tar.xz" -C "$1/deb" debian; }

work="$tmp/pkg"
make_package "$work"
pack "$work"
( apply_debian_tarball "$work" pkg "$work/src" ) 2>"$tmp/err"
expect "apply_debian_tarball: its status" 0 "$?"
expect "apply_debian_tarball: patches in order" three "$(cat "$work/src/a.txt")"
expect "apply_debian_tarball: a -p0 patch of the series" right "$(cat "$work/src/sub/b.txt")"
expect "apply_debian_tarball: debian/ unpacked" yes "$([[ -f $work/src/debian/patches/series ]] && echo yes)"

# Out of order the third patch does not apply: fatal, naming it.
make_package "$work"
printf 'a-two-three.diff\na-one-two.diff\n' >"$work/deb/debian/patches/series"
pack "$work"
( apply_debian_tarball "$work" pkg "$work/src" ) 2>"$tmp/err"
rc=$?
expect "apply_debian_tarball: a patch that does not apply fails" 1 "$rc"
expect "apply_debian_tarball: ... and says which" \
    "setup: error: Debian's patch a-two-three.diff does not apply to the .orig tarball of pkg" \
    "$(sed 's/ (log: .*//' "$tmp/err")"

# No Debian tarball: false, the tree untouched.
make_package "$work"
( apply_debian_tarball "$work" pkg "$work/src" ) 2>/dev/null
expect "apply_debian_tarball: no Debian tarball" 1 "$?"
expect "apply_debian_tarball: ... leaves the tree" one "$(cat "$work/src/a.txt")"

# --- layer_build_jobs -------------------------------------------------------

nproc() { echo 15; }
PREFIX_MEMINFO="$tmp/meminfo"
# Each row: CMAKE_BUILD_PARALLEL_LEVEL (- for unset) | MemAvailable in GiB |
# the jobs.
job_rows=(
    "-|64|17"  # Ninja's own default: a job per core and two
    "6|64|6"   # what the caller asked for
    "6|20|6"
    "16|5|2"   # no more than the memory holds, 2 GiB a job
    "-|1|1"    # and always one
)
for row in "${job_rows[@]}"; do
    IFS='|' read -r level gib want <<<"$row"
    printf 'MemTotal:       99999999 kB\nMemAvailable:   %d kB\n' $((gib * 1024 * 1024)) >"$PREFIX_MEMINFO"
    if [[ $level == - ]]; then
        got=$(unset CMAKE_BUILD_PARALLEL_LEVEL; layer_build_jobs)
    else
        got=$(CMAKE_BUILD_PARALLEL_LEVEL=$level layer_build_jobs)
    fi
    expect "layer_build_jobs level $level, $gib GiB available" "$want" "$got"
done

echo "prefix_test: $((cases - failed)) passed, $failed failed"
((failed == 0))
