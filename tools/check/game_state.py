#!/usr/bin/env python3
"""The stand-in game folder before and after the tests that run on it.

    game_state.py copy GAME STATE COPY    record GAME's state in STATE, then
                                          make COPY a fresh copy of GAME
    game_state.py compare GAME STATE      exit 1 when GAME differs from STATE

The tests of the product tree run the game on COPY, so that build/game stays
as the build (or its user) left it: compare, run after them, names every entry
added, removed or changed since the copy. An entry's state is its type, its
size, its mode and, for a file, the SHA-256 of its bytes (for a symbolic link,
its target).
"""

import hashlib
import os
import shutil
import stat
import sys


def state(root):
    """{relative path: description} of every entry under root."""
    out = {}
    for top, dirs, files in os.walk(root):
        dirs.sort()
        for name in dirs + sorted(files):
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = f"link {os.readlink(path)}"
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = f"dir {stat.S_IMODE(st.st_mode):o}"
            else:
                h = hashlib.sha256()
                with open(path, "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        h.update(block)
                out[rel] = f"file {stat.S_IMODE(st.st_mode):o} {st.st_size} {h.hexdigest()}"
    return out


def write_state(path, s):
    with open(path, "w", encoding="utf-8") as f:
        for rel in sorted(s):
            f.write(f"{rel}\t{s[rel]}\n")


def read_state(path):
    s = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            rel, desc = line.rstrip("\n").split("\t", 1)
            s[rel] = desc
    return s


def main(argv):
    if len(argv) == 5 and argv[1] == "copy":
        game, state_file, copy = argv[2:5]
        if not os.path.isdir(game):
            print(f"game_state: {game} is no folder")
            return 1
        os.makedirs(os.path.dirname(os.path.abspath(state_file)), exist_ok=True)
        write_state(state_file, state(game))
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(game, copy, symlinks=True)
        print(f"game_state: {game} recorded in {state_file} and copied to {copy}")
        return 0
    if len(argv) == 4 and argv[1] == "compare":
        game, state_file = argv[2:4]
        before, after = read_state(state_file), state(game)
        bad = 0
        for rel in sorted(set(before) | set(after)):
            if rel not in after:
                print(f"game_state: {game}/{rel} is gone")
            elif rel not in before:
                print(f"game_state: {game}/{rel} was added")
            elif before[rel] != after[rel]:
                print(f"game_state: {game}/{rel} changed ({before[rel]} -> {after[rel]})")
            else:
                continue
            bad += 1
        if bad:
            print(f"game_state: the tests changed {bad} entries of {game}")
            return 1
        print(f"game_state: {game} is as before the tests ({len(after)} entries)")
        return 0
    print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
