#!/usr/bin/env python3
"""Check that the Vulkan back end's libraries call only downwards.

    vk_layers.py LIST LAYER=ARCHIVE... [--nm NM] [--cxxfilt CXXFILT]

The LAYER=ARCHIVE arguments name the libraries from the bottom layer up
(device, mem, tex, pipe, diag, exec, the NVN front end above them, then the
back end's table and threads on top). A
symbol that an archive references and does not define itself, and that an
archive of a higher layer defines, is an upward call: it closes a cycle that
only a rescanning link resolves. Every such call must be one LIST names, so
that a new one fails; LIST names the calls that are still to be turned into
downward ones. BINARY fails the check when it holds

  - an upward call that LIST does not name ("unlisted"),
  - a LIST line that is no upward call any more ("stale": its line goes).

LIST has one line per call: the calling layer, the called layer and the
symbol's name without parameters (`device exec vk_exec_record`). Blank lines
and lines beginning with "#" are skipped.

Prints one line per fault and exits 1 when there is any, 0 otherwise; exits 2
when the tools fail or an argument or LIST is malformed.
"""

import argparse
import subprocess
import sys

from weak_symbols import base_name

DEFINED = set("TDBRVWiu")   # text, data, bss, read-only, weak definitions, ifunc, unique
REFERENCED = set("Uw")


def run(cmd, stdin=None):
    try:
        p = subprocess.run(cmd, input=stdin, capture_output=True, text=True)
    except OSError as e:
        sys.exit(f"vk layers: cannot run {cmd[0]}: {e}")
    if p.returncode != 0:
        sys.stderr.write(p.stderr)
        print(f"vk layers: {' '.join(cmd[:2])} failed (exit {p.returncode})", file=sys.stderr)
        sys.exit(2)
    return p.stdout


def archive_symbols(nm, path):
    """(defined, referenced) raw names of an archive, over all its members."""
    defined, referenced = set(), set()
    for line in run([nm, "-P", "-A", path]).splitlines():
        f = line.split()
        if len(f) < 3:
            continue
        name, kind = f[1], f[2]
        if kind in DEFINED:
            defined.add(name)
        elif kind in REFERENCED:
            referenced.add(name)
    return defined, referenced


def read_list(path, layers):
    entries = set()
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except OSError as e:
        sys.exit(f"vk layers: cannot read {path}: {e}")
    for n, line in enumerate(lines, 1):
        s = line.strip()
        if not s or s.startswith("#"):
            continue
        f = s.split()
        if len(f) != 3 or f[0] not in layers or f[1] not in layers:
            print(f"vk layers: {path}:{n}: expected 'FROM TO SYMBOL' with known layers: {line!r}", file=sys.stderr)
            sys.exit(2)
        entries.add(tuple(f))
    return entries


def upward_calls(nm, cxxfilt, layers):
    """{(from, to, name)} over the layers [(name, archive)], bottom first."""
    syms = [(name,) + archive_symbols(nm, path) for name, path in layers]
    raw = set()
    for i, (lname, ldef, lref) in enumerate(syms):
        below = set().union(*(d for _, d, _ in syms[: i + 1]))
        for uname, udef, _ in syms[i + 1:]:
            for s in (lref & udef) - below:
                raw.add((lname, uname, s))
    names = sorted({s for _, _, s in raw})
    demangled = dict(zip(names, run([cxxfilt], "\n".join(names) + "\n").split("\n"))) if names else {}
    return {(a, b, base_name(demangled[s])) for a, b, s in raw}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("list")
    ap.add_argument("layers", nargs="+", help="LAYER=ARCHIVE, bottom layer first")
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--cxxfilt", default="c++filt")
    a = ap.parse_args()
    layers = []
    for arg in a.layers:
        name, sep, path = arg.partition("=")
        if not sep or not name or not path:
            print(f"vk layers: expected LAYER=ARCHIVE, not {arg!r}", file=sys.stderr)
            sys.exit(2)
        layers.append((name, path))
    listed = read_list(a.list, {n for n, _ in layers})
    found = upward_calls(a.nm, a.cxxfilt, layers)
    faults = [f"unlisted: {x[2]}: {x[0]} calls up into {x[1]}" for x in sorted(found - listed)]
    faults += [f"stale: {x[2]}: {x[0]} no longer calls up into {x[1]}" for x in sorted(listed - found)]
    for f in faults:
        print(f)
    print(f"vk layers: {len(found)} upward calls, {len(listed)} listed, {len(faults)} faults")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
