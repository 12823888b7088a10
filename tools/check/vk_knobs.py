#!/usr/bin/env python3
"""Check that the Vulkan back end reads its settings only in its knobs files.

    vk_knobs.py ROOT [--paths PATH...]

Each folder of runtime/gfx/vk reads its settings once, into one record, in its
vk_<folder>_knobs.cpp; no other file of those folders may read a setting or
name one. The check scans the C++ files under the PATHs (relative to ROOT;
runtime/gfx/vk when none is given) and fails on each

  - call of a settings reader (cfg_get, cfg_value, cfg_int, cfg_int_in,
    cfg_double, cfg_bool, cfg_from_env, rt_knob, getenv, secure_getenv,
    plat_getenv) outside a *_knobs.cpp file,
  - string literal that is a QELT_ name (alone, or with a trailing "=")
    outside a *_knobs.cpp file: a name handed to a reader through a variable
    or a table.

A QELT_ name inside longer text (a log message naming the setting that chose a
behaviour) is not a read and passes; so does a literal on a line that says
"knob-check: text" in a comment (a name that is only a label of a message).

Comments are not code: a QELT_ name in a comment is documentation and passes.
Tests, benchmarks and fixtures may set and read the environment as they need:
a file under a folder named tests, bench, fixtures or ending in _tests or
_fixture, and a file named *_test.cpp or *_bench.cpp, is skipped.

Prints one line per fault ("PATH:LINE: ...") and exits 1 when there is any, 0
otherwise; exits 2 when a PATH is missing.
"""

import argparse
import os
import re
import sys

READERS = ("cfg_get", "cfg_value", "cfg_int", "cfg_int_in", "cfg_double", "cfg_bool", "cfg_from_env",
           "rt_knob", "getenv", "secure_getenv", "plat_getenv")
CALL = re.compile(r"(?<![\w.>:])(?:(?:std)?::)?(" + "|".join(READERS) + r")\s*\(")
TEXT_MARK = "knob-check: text"
NAME_LITERAL = re.compile(r"(QELT_\w+)=?$")
SOURCE_ENDINGS = (".cpp", ".cc", ".h", ".hpp", ".inc")
SKIPPED_DIRS = ("tests", "bench", "fixtures")


def skipped(rel):
    """True for a test, benchmark or fixture file (rel: '/'-separated)."""
    parts = rel.split("/")
    for d in parts[:-1]:
        if d in SKIPPED_DIRS or d.endswith("_tests") or d.endswith("_fixture"):
            return True
    return parts[-1].endswith(("_test.cpp", "_bench.cpp"))


def knobs_file(rel):
    return rel.rsplit("/", 1)[-1].endswith("_knobs.cpp")


def lex(text):
    """(code, literals): text with comments and literals blanked (newlines
    kept, so that line numbers hold), and [(line, string literal body)]."""
    out, lits = [], []
    i, n, line = 0, len(text), 1
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            body = text[i:j]
            out.append(re.sub(r"[^\n]", " ", body))
            line += body.count("\n")
            i = j
        elif c == "R" and re.match(r'R"([^()\\\s]{0,16})\(', text[i:i + 20]) and not re.match(r"\w", text[i - 1:i] or " "):
            m = re.match(r'R"([^()\\\s]{0,16})\(', text[i:])
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            body = text[i:j]
            lits.append((line, text[i + m.end():j - len(end)]))
            out.append(re.sub(r"[^\n]", " ", body))
            line += body.count("\n")
            i = j
        elif c == "'" and i > 0 and text[i - 1].isalnum() and text[i + 1:i + 2].isalnum():
            out.append(c)   # a digit separator (1'000)
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = j + 1 if j < n and text[j] == c else j   # unterminated: ends before the newline
            if c == '"':
                lits.append((line, text[i + 1:j - 1]))
            out.append(" " * (j - i))
            i = j
        else:
            if c == "\n":
                line += 1
            out.append(c)
            i += 1
    return "".join(out), lits


def faults_of(path, rel):
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError as e:
        sys.exit(f"vk knobs: cannot read {path}: {e}")
    code, lits = lex(text)
    found = []
    for m in CALL.finditer(code):
        found.append((code.count("\n", 0, m.start()) + 1, f"reads a setting ({m.group(1)}) outside the knobs file"))
    lines = text.split("\n")
    for line, body in lits:
        m = NAME_LITERAL.match(body.strip())
        if m and TEXT_MARK not in lines[line - 1]:
            found.append((line, f"names {m.group(1)} outside the knobs file"))
    return sorted(found)


def main(argv):
    ap = argparse.ArgumentParser(description="settings read only in the knobs files of gfx/vk")
    ap.add_argument("root")
    ap.add_argument("--paths", nargs="+", default=["runtime/gfx/vk"])
    a = ap.parse_args(argv)
    faults = []
    for p in a.paths:
        top = os.path.join(a.root, p)
        if not os.path.exists(top):
            print(f"vk knobs: no such path: {top}", file=sys.stderr)
            return 2
        files = [top] if os.path.isfile(top) else [
            os.path.join(d, f) for d, _, fs in os.walk(top) for f in fs]
        for path in sorted(files):
            rel = os.path.relpath(path, a.root).replace(os.sep, "/")
            if not rel.endswith(SOURCE_ENDINGS) or skipped(rel) or knobs_file(rel):
                continue
            for line, what in faults_of(path, rel):
                faults.append(f"{rel}:{line}: {what}")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
