# The dependency prefix: SDL3, the Vulkan headers, Vulkan Memory Allocator,
# Dear ImGui and the Khronos validation layer of the tests, built from Debian
# source packages of newer suites into $QELT_DEPS_HOME/prefix. Source it after
# common.sh and private-apt.sh.
#
# Layout of $QELT_DEPS_HOME (one directory per version-set key):
#   src/<name>/    the extracted Debian source package (orig + Debian patches,
#                  or the bare .orig tarball if the mirror lacks the rest)
#   build/<name>/  out-of-tree builds
#   build/stage/   what only the layer's build uses (see build_validation_layer)
#   prefix/        what cmake/deps.cmake uses:
#     include/{SDL3,vulkan,vk_video}, include/vk_mem_alloc.h
#     lib/libSDL3.so*, lib/cmake/SDL3/
#     share/imgui/   Dear ImGui sources and the backends we use
#     lib/libVkLayer_khronos_validation.so,
#     share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json
#                    the validation layer; point VK_LAYER_PATH at the folder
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
# package SRC in SUITE, which must package upstream version UPSTREAM (either
# as Debian writes it, "1.6.1+1.4.309.0", or without the repack suffix).
debian_source_version() {
    local src=$1 suite=$2 want=$3 ver up full
    ver=$(papt_cache madison "$src" | awk -F' *[|] *' -v s="$suite/" \
        '$3 ~ / Sources$/ && index($3, s) { print $2 }' | head -n 1)
    [[ -n $ver ]] || die "Debian $suite offers no source package $src"
    # 1:2.3.4+ds-5 -> 2.3.4: drop the epoch, the Debian revision and a
    # repack suffix (+ds, +dfsg).
    up=${ver#*:}
    up=${up%-*}
    full=$up
    up=${up%%+*}
    if [[ $full != "$want" && $up != "$want" && $up != "$want".0 ]]; then
        die "Debian $suite now offers $src $ver, not upstream $want: update tools/deps/versions.txt (and the code that depends on it)"
    fi
    echo "$ver"
}

# fetch_source NAME SRC SUITE UPSTREAM: download and extract a Debian source
# package into src/NAME; prints the source directory. apt checks the files
# against the signed Sources index; dpkg-source applies the Debian patches.
# Should the mirror lack a file of the package while it has the upstream
# .orig tarball, that is used instead, with the patches of the Debian
# tarball if the mirror has that (a missing .dsc, say), and we say so.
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
        if apply_debian_tarball "$work" "$src" "$dir"; then
            note "Debian's files for $src $ver are incomplete on the mirror; using its upstream .orig tarball with the patches of its Debian tarball"
            echo "$name=$src $ver ($suite), .orig and Debian tarballs" >>"$QELT_DEPS_HOME/versions.taken"
        else
            note "Debian's files for $src $ver are incomplete on the mirror; using its upstream .orig tarball without Debian's patches"
            echo "$name=$src $ver ($suite), upstream .orig tarball only" >>"$QELT_DEPS_HOME/versions.taken"
        fi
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

# apply_debian_tarball WORK SRC DIR: unpack the Debian tarball that
# extract_orig fetched into WORK over the source tree DIR and apply the
# patches of its quilt series in order, as dpkg-source would; false when
# there is no Debian tarball, fatal when a patch does not apply.
apply_debian_tarball() {
    local work=$1 src=$2 dir=$3 tarball line patch opt
    tarball=$(find "$work" -maxdepth 1 -name "${src}_*.debian.tar.*" | head -n 1)
    [[ -n $tarball ]] || return 1
    tar -xf "$tarball" -C "$dir" || die "could not unpack $tarball"
    [[ -f $dir/debian/patches/series ]] || return 0
    while read -r line; do
        line=${line%%#*}
        read -r patch opt <<<"$line"
        [[ -n $patch ]] || continue
        patch -d "$dir" --batch --forward --silent ${opt:--p1} <"$dir/debian/patches/$patch" \
            >>"$QELT_DEPS_LOGS/source-$src-orig.log" 2>&1 ||
            die "Debian's patch $patch does not apply to the .orig tarball of $src (log: $QELT_DEPS_LOGS/source-$src-orig.log)"
    done <"$dir/debian/patches/series"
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

# The validation layer's build takes one compiler job per this much memory
# (KiB): its largest files take some 1.2 GiB each to compile, and Ninja
# would otherwise start a job per core.
VVL_KIB_PER_JOB=$((2 * 1024 * 1024))
PREFIX_MEMINFO=/proc/meminfo

# check_layer_pins: the layer and what it is built from belong to the SDK
# release of the Vulkan headers (Debian marks SPIR-V headers with it).
check_layer_pins() {
    local pin
    for pin in VVL_VERSION VKUL_VERSION; do
        [[ ${!pin} == "$VKH_VERSION" ]] ||
            die "tools/deps/versions.txt: $pin=${!pin} is not the Vulkan headers' $VKH_VERSION"
    done
    [[ ${SPVH_VERSION#*+} == "$VKH_VERSION".0 ]] ||
        die "tools/deps/versions.txt: SPVH_VERSION=$SPVH_VERSION is not of the Vulkan SDK release $VKH_VERSION"
}

# layer_build_jobs: parallel compile jobs for the layer: what the caller asked
# for (CMAKE_BUILD_PARALLEL_LEVEL) or one per core, but never more than the
# available memory holds.
layer_build_jobs() {
    local jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(($(nproc) + 2))} avail fit
    avail=$(awk '$1 == "MemAvailable:" { print $2 }' "$PREFIX_MEMINFO")
    fit=$((${avail:-0} / VVL_KIB_PER_JOB))
    ((fit >= 1)) || fit=1
    ((jobs <= fit)) || jobs=$fit
    echo "$jobs"
}

# cmake_stage NAME SRCDIR [CMAKE ARGS...]: configure, build and install a
# CMake project into the layer's staging prefix.
cmake_stage() {
    local name=$1 srcdir=$2 bld="$QELT_DEPS_HOME/build/$1" stage="$QELT_DEPS_HOME/build/stage"
    shift 2
    run_logged "$name-configure" cmake -S "$srcdir" -B "$bld" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$stage" \
        -DCMAKE_INSTALL_LIBDIR=lib \
        -DCMAKE_PREFIX_PATH="$stage" \
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
        -DBUILD_SHARED_LIBS=OFF \
        "$@" || die "configuring $name failed"
    run_logged "$name-build" cmake --build "$bld" || die "building $name failed"
    run_logged "$name-install" cmake --install "$bld" || die "installing $name failed"
}

# build_validation_layer VKH_SRCDIR: the Khronos validation layer against the
# Vulkan headers of the prefix. The Vulkan headers' CMake package, the SPIR-V
# headers, SPIRV-Tools and the Vulkan utility libraries go into build/stage,
# static, and are linked into the layer; the prefix receives only the layer,
# so the project's own builds keep Debian's SPIRV-Tools and pkg-config files.
# The layer's manifest names its library relative to the manifest, so the
# prefix needs no library path.
build_validation_layer() {
    local vkh_src=$1 dir spvh_src jobs
    local lay="$QELT_DEPS_HOME/build/layer-install"
    local json=share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json
    local lib=lib/libVkLayer_khronos_validation.so
    check_layer_pins
    cmake_stage vulkan-headers "$vkh_src/vulkan-headers" -DVULKAN_HEADERS_ENABLE_TESTS=OFF
    spvh_src=$(fetch_source spirv-headers "$SPVH_SRC" "$SPVH_SUITE" "$SPVH_VERSION") || exit 1
    cmake_stage spirv-headers "$spvh_src" -DSPIRV_HEADERS_ENABLE_TESTS=OFF
    dir=$(fetch_source spirv-tools "$SPVT_SRC" "$SPVT_SUITE" "$SPVT_VERSION") || exit 1
    cmake_stage spirv-tools "$dir" -DSPIRV-Headers_SOURCE_DIR="$spvh_src" \
        -DSPIRV_SKIP_TESTS=ON -DSPIRV_SKIP_EXECUTABLES=ON -DSPIRV_WERROR=OFF
    dir=$(fetch_source vulkan-utility-libraries "$VKUL_SRC" "$VKUL_SUITE" "$VKUL_VERSION") || exit 1
    cmake_stage vulkan-utility-libraries "$dir" -DBUILD_TESTS=OFF -DUPDATE_DEPS=OFF
    dir=$(fetch_source vvl "$VVL_SRC" "$VVL_SUITE" "$VVL_VERSION") || exit 1
    jobs=$(layer_build_jobs)
    CMAKE_BUILD_PARALLEL_LEVEL=$jobs cmake_stage vvl "$dir" \
        -DCMAKE_INSTALL_PREFIX="$lay" \
        -DUPDATE_DEPS=OFF -DBUILD_TESTS=OFF -DBUILD_WERROR=OFF \
        -DUSE_ROBIN_HOOD_HASHING=OFF -DUSE_MIMALLOC=OFF \
        -DBUILD_WSI_XCB_SUPPORT=ON -DBUILD_WSI_XLIB_SUPPORT=ON -DBUILD_WSI_WAYLAND_SUPPORT=ON
    [[ -f $lay/$lib && -f $lay/$json ]] || die "the validation layer's install left no $lib or $json in $lay"
    grep -q "\"api_version\": \"$VKH_VERSION\"" "$lay/$json" ||
        die "$lay/$json is not the layer of Vulkan $VKH_VERSION"
    install -D -m 0755 "$lay/$lib" "$QELT_DEPS_PREFIX/$lib"
    mkdir -p "$(dirname "$QELT_DEPS_PREFIX/$json")"
    sed 's|"library_path": "libVkLayer_khronos_validation.so"|"library_path": "../../../lib/libVkLayer_khronos_validation.so"|' \
        "$lay/$json" >"$QELT_DEPS_PREFIX/$json"
    grep -qF '"library_path": "../../../lib/libVkLayer_khronos_validation.so"' "$QELT_DEPS_PREFIX/$json" ||
        die "could not point $json at the prefix's layer library"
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
    build_validation_layer "$dir"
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
        note "building dependencies into $QELT_DEPS_HOME (first run: some 20 minutes, most of it the validation layer)"
    fi
    build_prefix
}
