#!/usr/bin/env python3
"""Run the commands of a README the way a reader would.

    readme_commands.py README ROOT [--mirror DIR]

Every fenced code block whose info string is `sh` is run as one shell script
from ROOT, so a `cd` in a block holds for the lines after it. Each command
must exit with 0, or with N when its line ends in a comment that says
"exits with N". Lines that are blank or only a comment are skipped, and so
are ./setup.sh and ./test.sh (this runs under them). The commands see the
environment without QELT_* variables. A trailing backslash
continues a command on the next line. Other blocks (`text`: what a command
prints) are not run.

With --mirror the commands run from DIR, made afresh as a mirror of ROOT:
a symbolic link to each entry of ROOT and of ROOT/build, except build/qelt
(a hard link, or a copy: the executable finds its game folder beside its own
path) and the game folders build/game and build/game-store (copies), so that
what the commands write (the game's logs and profile, shots) stays out of
ROOT's build/.

Exits 1 when a command exits otherwise or the README holds no command.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys

SKIP = re.compile(r"^\./(setup|test)\.sh\b")
EXIT = re.compile(r"#.*\bexits with ([0-9]+)\b")


def blocks(text):
    """(first line number, [(line number, command)]) of each sh block."""
    out = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```\s*(\S*)", lines[i])
        if not m:
            i += 1
            continue
        info = m.group(1)
        start = i + 1
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith("```"):
            body.append((i + 1, lines[i]))
            i += 1
        i += 1
        if info != "sh":
            continue
        cmds = []
        pending, pending_line = "", 0
        for n, line in body:
            if pending:
                pending += "\n" + line
            else:
                pending, pending_line = line, n
            if line.endswith("\\"):
                continue
            cmd, pending = pending.strip(), ""
            if cmd and not cmd.startswith("#"):
                cmds.append((pending_line, cmd))
        out.append((start, cmds))
    return out


def script(readme, cmds):
    """A bash script running each command and checking its exit code."""
    s = ["fail=0"]
    for n, cmd in cmds:
        m = EXIT.search(cmd)
        want = int(m.group(1)) if m else 0
        where = f"{readme}:{n}"
        s.append("echo " + shlex.quote("$ " + cmd.splitlines()[0]))
        s.append(cmd)
        s.append(f"rc=$?; if [ $rc -ne {want} ]; then echo \"{where}: exit code $rc, expected {want}\"; fail=1; fi")
    s.append("exit $fail")
    return "\n".join(s) + "\n"


def mirror(root, out):
    """Make out a mirror of root (see the module's text); returns out."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(os.path.join(out, "build"))
    skip = os.path.realpath(out)
    games = ("game", "game-store")
    for top, copied in ((root, {"build"}), (os.path.join(root, "build"), {"qelt", *games})):
        dest = os.path.join(out, os.path.relpath(top, root))
        for name in sorted(os.listdir(top)):
            src = os.path.join(top, name)
            if name in copied or os.path.realpath(src) == skip or skip.startswith(os.path.realpath(src) + os.sep):
                continue
            os.symlink(os.path.abspath(src), os.path.join(dest, name))
    build = os.path.join(root, "build")
    if os.path.exists(os.path.join(build, "qelt")):
        try:
            os.link(os.path.join(build, "qelt"), os.path.join(out, "build", "qelt"))
        except OSError:
            shutil.copy2(os.path.join(build, "qelt"), os.path.join(out, "build", "qelt"))
    for g in games:
        if os.path.isdir(os.path.join(build, g)):
            shutil.copytree(os.path.join(build, g), os.path.join(out, "build", g), symlinks=True)
    return out


def main():
    args = sys.argv[1:]
    out = None
    if len(args) == 4 and args[2] == "--mirror":
        out = args[3]
    elif len(args) != 2:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    readme, root = args[:2]
    if out:
        root = mirror(os.path.abspath(root), os.path.abspath(out))
    text = open(readme, encoding="utf-8").read()
    # A reader's shell, not ours: no setting of the runtime comes along.
    env = {k: v for k, v in os.environ.items() if not k.startswith("QELT_")}
    total = 0
    failed = False
    for start, cmds in blocks(text):
        cmds = [(n, c) for n, c in cmds if not SKIP.match(c)]
        if not cmds:
            continue
        total += len(cmds)
        p = subprocess.run(["bash", "--noprofile", "--norc"], input=script(readme, cmds), cwd=root, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        sys.stdout.write(p.stdout)
        if p.returncode != 0:
            print(f"{readme}:{start}: the block failed")
            failed = True
    if total == 0:
        print(f"{readme}: no command to run")
        return 1
    print(f"{readme}: {total} commands {'not all as written' if failed else 'exit as written'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
