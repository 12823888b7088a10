#!/usr/bin/env python3
"""Looks for the user's copies of the game in the usual places.

    python3 -I finddumps.py --game FOLDER

Prints one line per copy found, ended by a newline:
    dump<TAB>KIND<TAB>VERSION<TAB>PATH
KIND is "nup", "nx" (a package) or "folder" (exefs/ and romfs/ side by side);
VERSION is "0" for the copy the translated program of this setup was made
from (its exefs/main has that build id), else "?". FOLDER, the game folder,
and folders an earlier setup built are not copies. Exit code 0, 2 on a wrong
command line.

Looks in the home folder and the removable-media folders, at most DEPTH
folders deep and at most MAX_FOLDERS folders in all; links to folders are
not followed, so a loop of links ends nothing.
"""

import argparse
import ctypes
import os
import signal
import sys

DEPTH = 4
MAX_FOLDERS = 20000
PR_SET_PDEATHSIG = 1
SKIP = {"node_modules", "__pycache__", "proc", "sys", "dev"}


def die_with_parent():
    try:
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def build_id(main):
    try:
        with open(main, "rb") as f:
            head = f.read(0x48)
    except OSError:
        return None
    return head[0x40:0x48] if len(head) == 0x48 and head[:4] == b"NSO0" else None


def roots(env):
    home = env.get("HOME", "")
    user = env.get("USER", "") or os.path.basename(home)
    out = []
    if home:
        out.append(home)
    for media in ("/run/media", "/media"):
        if user:
            out.append(os.path.join(media, user))
    out.append("/mnt")
    seen, unique = set(), []
    for r in out:
        if os.path.isdir(r) and r not in seen:
            seen.add(r)
            unique.append(r)
    return unique


def find(roots_list, game, known, depth=DEPTH, max_folders=MAX_FOLDERS):
    """The copies under roots_list as (kind, version, path), in the order found."""
    found = []
    game = os.path.realpath(game) if game else ""
    visited = set()
    budget = [max_folders]

    def version_of(main):
        bid = build_id(main)
        return "0" if bid is not None and bid in known else "?"

    def walk(d, level):
        if budget[0] <= 0:
            return
        budget[0] -= 1
        try:
            st = os.stat(d, follow_symlinks=False)
        except OSError:
            return
        key = (st.st_dev, st.st_ino)
        if key in visited:
            return
        visited.add(key)
        try:
            entries = sorted(os.scandir(d), key=lambda e: e.name)
        except OSError:
            return
        names = {e.name for e in entries}
        if "exefs" in names and "romfs" in names and os.path.realpath(d) != game and \
                "setup-state.json" not in names:
            main = os.path.join(d, "exefs", "main")
            if os.path.isfile(main) and os.path.isdir(os.path.join(d, "romfs")):
                found.append(("folder", version_of(main), d))
                return
        subdirs = []
        for e in entries:
            if e.name.startswith("."):
                continue
            try:
                if e.is_symlink():
                    continue
                if e.is_file():
                    low = e.name.lower()
                    if low.endswith(".nup"):
                        found.append(("nup", "?", e.path))
                    elif low.endswith(".nx"):
                        found.append(("nx", "?", e.path))
                elif e.is_dir() and e.name not in SKIP:
                    subdirs.append(e.path)
            except OSError:
                continue
        if level < depth:
            for s in subdirs:
                walk(s, level + 1)

    for r in roots_list:
        walk(r, 0)
    return found


def known_builds(env):
    """Build ids of the program the translated code of this setup was made for."""
    pre = env.get("QELT_PREPARE_PREBUILT", "")
    bid = build_id(os.path.join(pre, "exefs", "main")) if pre else None
    return {bid} if bid is not None else set()


def main(argv=None):
    die_with_parent()
    ap = argparse.ArgumentParser(prog="finddumps.py", description="Finds copies of the game.")
    ap.add_argument("--game", default=".", help="the game folder (not a copy)")
    a = ap.parse_args(argv)
    for kind, version, path in find(roots(os.environ), a.game, known_builds(os.environ)):
        if "\n" in path or "\r" in path:
            continue
        sys.stdout.buffer.write(b"dump\t%s\t%s\t%s\n" % (kind.encode(), version.encode(), os.fsencode(path)))
    sys.stdout.buffer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
