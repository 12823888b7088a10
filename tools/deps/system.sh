# Debian packages the build and the tests need. Source it after common.sh and
# private-apt.sh.
#
# `ensure_system_packages` asks dpkg first and runs apt only for what is
# missing, so a warm run makes no network access at all.

# shellcheck shell=bash

SYSTEM_PACKAGES=(
    # Toolchain and build tools
    build-essential cmake ninja-build pkg-config python3
    clang lld llvm # llvm-objdump / llvm-readelf for the aarch64 test fixtures
    # Test and benchmark frameworks
    libgtest-dev libgmock-dev libbenchmark-dev
    # Libraries the runtime links
    libzstd-dev libxxhash-dev libstb-dev libvpx-dev libopus-dev zlib1g-dev
    libdbus-1-dev
    liblz4-dev # test fixture tools only
    # (libdrm-dev: see BACKPORTS_PACKAGES)
    # Tools the tests run
    dbus dbus-bin vpx-tools pngcheck strace valgrind
    python3-dbus python3-gi # the fake power-profiles service of the D-Bus tests
    python3-dbusmock # BlueZ (its bluez5 template) for the Switch 2 link's tests
    libssl-dev # OpenSSL's SHA-256, the benchmark's reference only
    xvfb xauth x11-utils xdotool
    # The setup window's tests: the library downloads' tools and their
    # loopback HTTPS server's certificate, and the desktop shortcut's checker
    curl wget openssl desktop-file-utils
    # Vulkan: loader, validation layer (1.3.239, for runs outside test.sh: the
    # tests load the newer one of the dependency prefix), tools, shader compilers
    libvulkan-dev vulkan-tools vulkan-validationlayers glslang-tools spirv-tools
    # The stand-in game's textures: the ASTC encoder, and Pillow as a second
    # BC1 decoder of its tests
    astcenc python3-pil
    # libastcenc: the reference ASTC decoder of the decoder's tests and
    # benchmarks (never linked into the runtime)
    libastcenc-dev
    # The BC encoders' referees: libsquish (an independent BC1 decoder and
    # reference encoder), xxhsum (the texture store's file names), zstd (its
    # frames)
    libsquish-dev xxhash zstd
    # The motion fusion's reference orientation (scipy's Rotation)
    python3-scipy
    # The audio tests' oracles: PCM files and the 6->2 remix, the DSP-ADPCM decoder
    sox ffmpeg
    # Fonts: Roboto, and Noto Sans Arabic / Devanagari / Thai (in fonts-noto-core);
    # the CJK collection the menu's Japanese, Korean and Chinese glyphs come from
    fonts-roboto-unhinted fonts-noto-core fonts-noto-cjk
    # The UI texts' tools and oracles: fontTools (the Arabic font's cut, the
    # Hindi syllable font), hb-shape (the syllables), fribidi (right-to-left
    # lines), Unicode's data and python3-arabic-reshaper (presentation forms)
    python3-fonttools libharfbuzz-bin libfribidi-bin unicode-data python3-arabic-reshaper
    # What SDL3's own CMake build looks for, for its X11, Wayland (with
    # libdecor), ALSA, PulseAudio and PipeWire backends, input methods (ibus,
    # xkbcommon), udev device discovery and io_uring async I/O.
    libx11-dev libxext-dev libxcursor-dev libxfixes-dev libxi-dev
    libxinerama-dev libxrandr-dev libxss-dev libxtst-dev libxv-dev
    libxxf86vm-dev
    libwayland-dev wayland-protocols libdecor-0-dev libxkbcommon-dev
    libegl-dev libgl-dev libgles-dev
    libasound2-dev libpulse-dev libpipewire-0.3-dev
    libibus-1.0-dev libudev-dev liburing-dev
)

# Keep a changed configuration file as it is instead of asking (no one answers).
APT_INSTALL_OPTS=(-y -q --no-install-recommends
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)

# Lavapipe and the libdrm it needs, from bookworm-backports. libdrm-dev has to
# come along: it pins libdrm2 to its own version, and Mesa 25 needs the newer
# libdrm2.
BACKPORTS_PACKAGES=(mesa-vulkan-drivers libdrm-dev)

# missing_packages PKG...: those of PKG... that are not installed (one dpkg
# query for all: this runs on every setup).
missing_packages() {
    local -A ok=()
    local name status
    while read -r name status; do
        [[ $status == ii ]] && ok[$name]=1
    done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "$@" 2>/dev/null)
    for name in "$@"; do
        [[ -n ${ok[$name]:-} ]] || echo "$name"
    done
}

ensure_system_packages() {
    local -a missing
    mapfile -t missing < <(missing_packages "${SYSTEM_PACKAGES[@]}")
    ((${#missing[@]} == 0)) && return 0
    ((EUID == 0)) || die "missing Debian packages (${missing[*]}); run ./setup.sh as root, or install them"
    note "installing ${#missing[@]} Debian packages: ${missing[*]}"
    run_logged apt-update apt-get update -q ||
        die "apt-get update failed"
    run_logged apt-install env DEBIAN_FRONTEND=noninteractive \
        apt-get install "${APT_INSTALL_OPTS[@]}" "${missing[@]}" ||
        die "apt-get install failed"
}

# True when lavapipe from Mesa >= MESA_MIN_VERSION is installed, together with
# a libdrm-dev matching the libdrm2 it needs.
lavapipe_installed() {
    local mesa drm drm2
    mesa=$(installed_version mesa-vulkan-drivers)
    drm=$(installed_version libdrm-dev)
    drm2=$(installed_version libdrm2)
    [[ -n $mesa && -n $drm ]] || return 1
    dpkg --compare-versions "$mesa" ge "$MESA_MIN_VERSION~" || return 1
    [[ $drm == "$drm2" ]] || return 1
    [[ -n $(lavapipe_icd) ]]
}

# The lavapipe ICD manifest. Mesa 25 names it lvp_icd.json; older Debian
# builds used an architecture suffix.
lavapipe_icd() {
    local f
    for f in /usr/share/vulkan/icd.d/lvp_icd.x86_64.json /usr/share/vulkan/icd.d/lvp_icd.json; do
        [[ -f $f ]] && {
            echo "$f"
            return 0
        }
    done
    return 0
}

ensure_lavapipe() {
    if ! lavapipe_installed; then
        ((EUID == 0)) || die "lavapipe (mesa-vulkan-drivers >= $MESA_MIN_VERSION) is missing; run ./setup.sh as root"
        note "installing lavapipe (Mesa >= $MESA_MIN_VERSION) from bookworm-backports"
        papt_update
        local -a targets=()
        local p
        for p in "${BACKPORTS_PACKAGES[@]}"; do targets+=("$p/bookworm-backports"); done
        run_logged apt-install-backports papt install "${APT_INSTALL_OPTS[@]}" "${targets[@]}" ||
            die "installing ${BACKPORTS_PACKAGES[*]} from bookworm-backports failed"
        lavapipe_installed || die "lavapipe still missing after installing it from bookworm-backports"
    fi
    verify_lavapipe
}

# verify_lavapipe: the driver must load through the system loader and offer
# Vulkan 1.4 on llvmpipe with sparse binding.
verify_lavapipe() {
    local icd out
    icd=$(lavapipe_icd)
    out=$(env -u VK_LOADER_LAYERS_DISABLE VK_DRIVER_FILES="$icd" VK_ICD_FILENAMES="$icd" \
        vulkaninfo 2>&1) || {
        printf '%s\n' "$out" | tail -n 20 >&2
        die "vulkaninfo failed with the lavapipe ICD $icd"
    }
    grep -qE 'apiVersion +=  *1\.([4-9]|[1-9][0-9])\.' <<<"$out" ||
        die "lavapipe ($icd) does not report Vulkan 1.4"
    grep -qE 'deviceName += llvmpipe' <<<"$out" ||
        die "the Vulkan device behind $icd is not llvmpipe"
    grep -qE 'sparseBinding += true' <<<"$out" ||
        die "lavapipe ($icd) does not offer sparseBinding"
}
