# A private apt configuration kept in the dependency cache. Source it after
# common.sh.
#
# It reaches suites the machine's own apt does not know (bookworm-backports
# for binaries; trixie and forky for source packages) without touching
# /etc/apt or /var/lib/apt: it has its own sources list, its own package
# lists and its own download cache. The machine's apt.conf settings (a proxy,
# say) still apply. Only `papt install` changes the machine, through dpkg,
# like any apt-get install.
#
# Signatures are always checked, against the Debian archive keyring. If the
# machine's keyring is too old for a suite (a new archive key), we fetch the
# debian-archive-keyring package of trixie (verified with the old keyring)
# and use the keyrings it ships. Set QELT_DEPS_FETCH_KEYRING=1 to take that
# path even when it is not needed.

# shellcheck shell=bash

PAPT_DIR="$QELT_DEPS_CACHE_ROOT/apt"
PAPT_SYSTEM_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
PAPT_OPTS=(
    -o "Dir::Etc::sourcelist=$PAPT_DIR/sources.list"
    -o "Dir::Etc::sourceparts=$PAPT_DIR/sources.list.d"
    -o "Dir::Etc::preferences=$PAPT_DIR/preferences"
    -o "Dir::Etc::preferencesparts=$PAPT_DIR/preferences.d"
    -o "Dir::State::Lists=$PAPT_DIR/lists"
    -o "Dir::Cache=$PAPT_DIR/cache"
    # The cache lives under root's home, which apt's unprivileged download
    # user cannot enter; say so instead of having apt warn about it.
    -o "APT::Sandbox::User=root"
)

papt() { DEBIAN_FRONTEND=noninteractive apt-get "${PAPT_OPTS[@]}" "$@"; }
papt_cache() { apt-cache "${PAPT_OPTS[@]}" "$@"; }

# papt_write_sources KEYRING: the sources list, every line signed by KEYRING.
papt_write_sources() {
    local keyring=$1
    local opt="[signed-by=$keyring]"
    mkdir -p "$PAPT_DIR"/{sources.list.d,preferences.d,lists/partial,cache/archives/partial}
    cat >"$PAPT_DIR/sources.list.new" <<EOF
# Written by tools/deps/private-apt.sh; regenerated on every update.
# Binaries: bookworm (to resolve dependencies) and bookworm-backports (Mesa).
deb $opt http://deb.debian.org/debian bookworm main
deb $opt http://deb.debian.org/debian bookworm-updates main
deb $opt http://deb.debian.org/debian-security bookworm-security main
deb $opt http://deb.debian.org/debian bookworm-backports main
# Sources of the libraries bookworm lacks.
deb-src $opt http://deb.debian.org/debian trixie main
deb-src $opt http://deb.debian.org/debian forky main
EOF
    mv "$PAPT_DIR/sources.list.new" "$PAPT_DIR/sources.list"
}

# papt_fetch_keyring: download trixie's debian-archive-keyring package with a
# one-line sources list signed by the machine's keyring, and extract the
# archive keyring from it. Prints the path of the extracted keyring.
papt_fetch_keyring() {
    local kdir="$PAPT_DIR/keyring"
    rm -rf "$kdir"
    mkdir -p "$kdir"/{lists/partial,cache/archives/partial,empty,deb}
    echo "deb [signed-by=$PAPT_SYSTEM_KEYRING] http://deb.debian.org/debian trixie main" >"$kdir/sources.list"
    local -a opts=(
        -o "Dir::Etc::sourcelist=$kdir/sources.list"
        -o "Dir::Etc::sourceparts=$kdir/empty"
        -o "Dir::State::Lists=$kdir/lists"
        -o "Dir::Cache=$kdir/cache"
        -o "APT::Sandbox::User=root"
    )
    run_logged apt-keyring-update apt-get "${opts[@]}" update || return 1
    (cd "$kdir/deb" && run_logged apt-keyring-download apt-get "${opts[@]}" download debian-archive-keyring) || return 1
    dpkg-deb -x "$kdir"/deb/debian-archive-keyring_*.deb "$kdir/root" || return 1
    local k
    for k in "$kdir/root/usr/share/keyrings/debian-archive-keyring.pgp" \
        "$kdir/root/usr/share/keyrings/debian-archive-keyring.gpg"; do
        if [[ -s $k ]]; then
            echo "$k"
            return 0
        fi
    done
    printf '%s: error: no archive keyring in the downloaded debian-archive-keyring package\n' "${QELT_SCRIPT:-setup}" >&2
    return 1
}

# papt_update: refresh the private package lists, once per run (it runs only
# for a cold step, and stale lists name files the mirror has dropped).
PAPT_UPDATED=0
papt_update() {
    ((PAPT_UPDATED)) && return 0
    local keyring="$PAPT_SYSTEM_KEYRING"
    local log="$QELT_DEPS_LOGS/apt-private-update.log"
    local -a relax=()
    mkdir -p "$QELT_DEPS_LOGS"
    if [[ ${QELT_DEPS_FETCH_KEYRING:-0} == 1 ]]; then
        keyring=$(papt_fetch_keyring) || die "could not fetch a newer Debian archive keyring"
    fi
    local rc
    while :; do
        papt_write_sources "$keyring"
        rc=0
        papt "${relax[@]}" update -q >"$log" 2>&1 </dev/null || rc=$?
        if grep -qE 'NO_PUBKEY|EXPKEYSIG|KEYEXPIRED|is not signed|signatures were invalid' "$log"; then
            if [[ $keyring != "$PAPT_SYSTEM_KEYRING" ]]; then
                show_log_failure "$log"
                die "signature check failed even with trixie's archive keyring (log: $log)"
            fi
            note "the machine's Debian archive keyring cannot verify a suite; fetching trixie's keyring"
            keyring=$(papt_fetch_keyring) || die "could not fetch a newer Debian archive keyring"
            continue
        fi
        # A mirror that is a frozen copy serves Release files past their
        # Valid-Until date (seen for forky). The signatures are still
        # checked; only the freshness check is dropped, and we say so.
        if ((${#relax[@]} == 0)) && grep -qE 'Release file for .* is (expired|not valid yet)' "$log"; then
            note "the mirror's Release file for $(sed -n 's|.*dists/\([^/]*\)/InRelease is.*|\1|p' "$log" | sort -u | xargs) is out of date; retrying without the Valid-Until check (signatures still verified)"
            relax=(-o Acquire::Check-Valid-Until=false -o Acquire::Check-Date=false)
            continue
        fi
        if ((rc != 0)); then
            show_log_failure "$log"
            die "apt-get update with the private configuration in $PAPT_DIR failed (log: $log)"
        fi
        PAPT_UPDATED=1
        return 0
    done
}
