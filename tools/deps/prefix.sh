# The dependency prefix: SDL3, the Vulkan headers, Vulkan Memory Allocator
# and Dear ImGui, built from Debian source packages of newer suites into
# $QELT_DEPS_HOME/prefix. Source it after common.sh and private-apt.sh.
#
# Layout of $QELT_DEPS_HOME (one directory per version-set key):
#   src/<name>/    the extracted Debian source package (orig + Debian patches,
#                  or the bare .orig tarball if the mirror lacks the rest)
#   build/<name>/  out-of-tree builds
#   prefix/        what cmake/deps.cmake uses:
#     include/{SDL3,vulkan,vk_video}, include/vk_mem_alloc.h
#     lib/libSDL3.so*, lib/cmake/SDL3/
#     share/imgui/   Dear ImGui sources and the backends we use
#     share/licenses/<name>/   debian/copyright and upstream LICENSE files
#     share/qelt-deps/manifest.sha256, share/qelt-deps/stamp
#
# The stamp is written last, after everything else succeeded. It names the
# key and the checksum of the manifest, which lists every file of the prefix.
# A prefix whose stamp is missing or does not check out is deleted and built
# again, never used.

# shellcheck shell=bash

QELT_DEPS_MANIFEST="$QELT_DEPS_PREFIX/share/qelt-deps/manifest.sha256"

# prefix_is_valid: true when the stamp, the manifest and every file agree.
prefix_is_valid() {
    [[ -f $QELT_DEPS_STAMP && -f $QELT_DEPS_MANIFEST ]] || return 1
    grep -qxF "key=$QELT_DEPS_KEY" "$QELT_DEPS_STAMP" || return 1
    local sum
    sum=$(sha256sum <"$QELT_DEPS_MANIFEST" | cut -d' ' -f1)
    grep -qxF "manifest-sha256=$sum" "$QELT_DEPS_STAMP" || return 1
    # Every listed file must be there with its checksum, and nothing more.
    (cd "$QELT_DEPS_PREFIX" && sha256sum --check --quiet --strict "$QELT_DEPS_MANIFEST" >/dev/null 2>&1) || return 1
    [[ $(prefix_file_list | wc -l) == $(wc -l <"$QELT_DEPS_MANIFEST") ]]
}

# Files of the prefix, relative to it, sorted; the stamp directory excluded.
prefix_file_list() {
    (cd "$QELT_DEPS_PREFIX" && find . \( -type f -o -type l \) ! -path './share/qelt-deps/*' | LC_ALL=C sort)
}

# debian_source_version SRC SUITE UPSTREAM: the Debian version of source
# package SRC in SUITE, which must package upstream version UPSTREAM.
debian_source_version() {
    local src=$1 suite=$2 want=$3 ver up
    ver=$(papt_cache madison "$src" | awk -F' *[|] *' -v s="$suite/" \
        '$3 ~ / Sources$/ && index($3, s) { print $2 }' | head -n 1)
    [[ -n $ver ]] || die "Debian $suite offers no source package $src"
    # 1:2.3.4+ds-5 -> 2.3.4: drop the epoch, the Debian revision and a
    # repack suffix (+ds, +dfsg).
    up=${ver#*:}
    up=${up%-*}
    up=${up%%+*}
    if [[ $up != "$want" && $up != "$want".0 ]]; then
        die "Debian $suite now offers $src $ver, not upstream $want: update tools/deps/versions.txt (and the code that depends on it)"
    fi
    echo "$ver"
}

# fetch_source NAME SRC SUITE UPSTREAM: download and extract a Debian source
# package into src/NAME; prints the source directory. apt checks the files
# against the signed Sources index; dpkg-source applies the Debian patches.
# Should the mirror lack a file of the package (say the Debian revision
# tarball) while it has the upstream .orig tarball, the plain upstream
# source is used instead, and we say so.
fetch_source() {
    local name=$1 src=$2 suite=$3 want=$4 ver dir work="$QELT_DEPS_HOME/src/$1"
    ver=$(debian_source_version "$src" "$suite" "$want") || exit 1
    mkdir -p "$work"
    if (cd "$work" && run_logged "source-$name" papt source -q "$src=$ver" 2>/dev/null); then
        dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$src-*" | head -n 1)
        [[ -n $dir && -d $dir/debian ]] || die "apt-get source $src=$ver left no source tree in $work"
        echo "$name=$src $ver ($suite)" >>"$QELT_DEPS_HOME/versions.taken"
    else
        dir=$(extract_orig "$work" "$src" "$ver") || {
            show_log_failure "$QELT_DEPS_LOGS/source-$name.log"
            die "apt-get source $src=$ver failed (log: $QELT_DEPS_LOGS/source-$name.log)"
        }
        note "Debian's files for $src $ver are incomplete on the mirror; using its upstream .orig tarball without Debian's patches"
        echo "$name=$src $ver ($suite), upstream .orig tarball only" >>"$QELT_DEPS_HOME/versions.taken"
    fi
    install_license "$name" "$dir"
    echo "$dir"
}

# extract_orig WORK SRC VER: fetch whatever of SRC=VER the mirror has and
# unpack its .orig tarball into WORK/orig; prints the source tree.
extract_orig() {
    local work=$1 src=$2 ver=$3 tarball top
    (cd "$work" && papt source -q --download-only "$src=$ver" >>"$QELT_DEPS_LOGS/source-$src-orig.log" 2>&1) || true
    tarball=$(find "$work" -maxdepth 1 -name "${src}_*.orig.tar.*" | head -n 1)
    [[ -n $tarball ]] || return 1
    rm -rf "$work/orig"
    mkdir -p "$work/orig"
    tar -xf "$tarball" -C "$work/orig" || return 1
    top=$(find "$work/orig" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    [[ -n $top ]] || return 1
    echo "$top"
}

# License texts of what we ship, for whoever redistributes a build.
install_license() {
    local name=$1 dir=$2 dst="$QELT_DEPS_PREFIX/share/licenses/$1" f
    mkdir -p "$dst"
    if [[ -f $dir/debian/copyright ]]; then
        install -m 0644 "$dir/debian/copyright" "$dst/copyright"
    fi
    for f in "$dir"/LICENSE* "$dir"/COPYING*; do
        [[ -f $f ]] && install -m 0644 "$f" "$dst/"
    done
    return 0
}

build_sdl3() {
    local srcdir=$1 bld="$QELT_DEPS_HOME/build/sdl3"
    # Shared library only. The backends we need are switched on explicitly;
    # check_sdl3_backends then makes sure SDL's configure really found them,
    # because it silently drops a backend whose development files are missing.
    run_logged sdl3-configure cmake -S "$srcdir" -B "$bld" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_INSTALL_PREFIX="$QELT_DEPS_PREFIX" \
        -DCMAKE_INSTALL_LIBDIR=lib \
        -DSDL_SHARED=ON -DSDL_STATIC=OFF \
        -DSDL_TESTS=OFF -DSDL_TEST_LIBRARY=OFF -DSDL_EXAMPLES=OFF \
        -DSDL_INSTALL_DOCS=OFF -DSDL_RPATH=OFF \
        -DSDL_X11=ON -DSDL_WAYLAND=ON -DSDL_WAYLAND_LIBDECOR=ON \
        -DSDL_ALSA=ON -DSDL_PULSEAUDIO=ON -DSDL_PIPEWIRE=ON -DSDL_DUMMYAUDIO=ON -DSDL_DISKAUDIO=ON \
        -DSDL_JACK=OFF -DSDL_OSS=OFF -DSDL_SNDIO=OFF \
        -DSDL_DBUS=ON -DSDL_IBUS=ON -DSDL_VULKAN=ON \
        -DSDL_VENDOR_INFO="qelt-deps $QELT_DEPS_KEY" ||
        die "configuring SDL3 failed"
    check_sdl3_backends "$bld"
    run_logged sdl3-build cmake --build "$bld" || die "building SDL3 failed"
    run_logged sdl3-install cmake --install "$bld" || die "installing SDL3 failed"
}

check_sdl3_backends() {
    local cfg
    cfg=$(find "$1" -name SDL_build_config.h -print -quit)
    [[ -n $cfg ]] || die "SDL3's configure wrote no SDL_build_config.h"
    local want missing=()
    for want in SDL_VIDEO_DRIVER_X11 SDL_VIDEO_DRIVER_WAYLAND SDL_VIDEO_VULKAN \
        SDL_AUDIO_DRIVER_ALSA SDL_AUDIO_DRIVER_PULSEAUDIO SDL_AUDIO_DRIVER_PIPEWIRE \
        SDL_AUDIO_DRIVER_DUMMY SDL_AUDIO_DRIVER_DISK \
        HAVE_DBUS_DBUS_H SDL_USE_IME HAVE_LIBDECOR_H HAVE_IBUS_IBUS_H HAVE_LIBUDEV_H; do
        grep -qE "^#define $want( 1)?\$" "$cfg" || missing+=("$want")
    done
    ((${#missing[@]} == 0)) ||
        die "SDL3 was configured without ${missing[*]} (see $QELT_DEPS_LOGS/sdl3-configure.log; a -dev package is missing from tools/deps/system.sh)"
}

install_vulkan_headers() {
    local srcdir=$1
    local inc="$srcdir/vulkan-headers/include"
    [[ -f $inc/vulkan/vulkan_core.h ]] || die "no vulkan-headers/include in $srcdir"
    mkdir -p "$QELT_DEPS_PREFIX/include"
    cp -R "$inc/vulkan" "$inc/vk_video" "$QELT_DEPS_PREFIX/include/"
    grep -q "^#define VK_HEADER_VERSION ${VKH_VERSION##*.}\$" "$QELT_DEPS_PREFIX/include/vulkan/vulkan_core.h" ||
        die "the Vulkan headers in $srcdir are not version $VKH_VERSION"
}

install_vma() {
    local srcdir=$1
    install -D -m 0644 "$srcdir/include/vk_mem_alloc.h" "$QELT_DEPS_PREFIX/include/vk_mem_alloc.h"
}

# Dear ImGui is compiled by cmake/deps.cmake (target qelt::imgui) from these
# sources: the core, the SDL3 / SDL_Renderer3 / Vulkan backends, and the
# std::string helpers.
install_imgui() {
    local srcdir=$1 dst="$QELT_DEPS_PREFIX/share/imgui"
    grep -q "define IMGUI_VERSION *\"$IMGUI_VERSION\"" "$srcdir/imgui.h" ||
        die "$srcdir/imgui.h is not Dear ImGui $IMGUI_VERSION"
    mkdir -p "$dst/backends" "$dst/misc/cpp"
    cp "$srcdir"/imgui*.cpp "$srcdir"/imgui*.h "$srcdir"/imconfig.h "$srcdir"/imstb_*.h \
        "$srcdir/LICENSE.txt" "$dst/"
    local b
    for b in sdl3 sdlrenderer3 vulkan; do
        cp "$srcdir/backends/imgui_impl_$b.cpp" "$srcdir/backends/imgui_impl_$b.h" "$dst/backends/"
    done
    cp "$srcdir"/misc/cpp/imgui_stdlib.* "$dst/misc/cpp/"
}

write_stamp() {
    mkdir -p "$(dirname "$QELT_DEPS_MANIFEST")"
    (cd "$QELT_DEPS_PREFIX" && prefix_file_list | xargs -d '\n' sha256sum) >"$QELT_DEPS_MANIFEST"
    {
        echo "key=$QELT_DEPS_KEY"
        cat "$QELT_DEPS_HOME/versions.taken"
        echo "manifest-sha256=$(sha256sum <"$QELT_DEPS_MANIFEST" | cut -d' ' -f1)"
    } >"$QELT_DEPS_STAMP.new"
    mv "$QELT_DEPS_STAMP.new" "$QELT_DEPS_STAMP"
}

build_prefix() {
    rm -rf "$QELT_DEPS_HOME"
    mkdir -p "$QELT_DEPS_HOME"/{src,build} "$QELT_DEPS_PREFIX"
    : >"$QELT_DEPS_HOME/versions.taken"
    papt_update
    local dir
    dir=$(fetch_source vkh "$VKH_SRC" "$VKH_SUITE" "$VKH_VERSION") || exit 1
    install_vulkan_headers "$dir"
    dir=$(fetch_source vma "$VMA_SRC" "$VMA_SUITE" "$VMA_VERSION") || exit 1
    install_vma "$dir"
    dir=$(fetch_source imgui "$IMGUI_SRC" "$IMGUI_SUITE" "$IMGUI_VERSION") || exit 1
    install_imgui "$dir"
    dir=$(fetch_source sdl3 "$SDL3_SRC" "$SDL3_SUITE" "$SDL3_VERSION") || exit 1
    build_sdl3 "$dir"
    write_stamp
    prefix_is_valid || die "the freshly built prefix $QELT_DEPS_PREFIX does not check out"
    # The sources and build trees are only needed to make the prefix.
    rm -rf "$QELT_DEPS_HOME/src" "$QELT_DEPS_HOME/build"
}

ensure_prefix() {
    prefix_is_valid && return 0
    if [[ -e $QELT_DEPS_HOME ]]; then
        note "dependency cache $QELT_DEPS_HOME is incomplete or damaged; rebuilding it"
    else
        note "building dependencies into $QELT_DEPS_HOME (first run: a few minutes)"
    fi
    build_prefix
}
