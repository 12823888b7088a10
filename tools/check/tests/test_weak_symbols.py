#!/usr/bin/env python3
"""The weak-symbol check on its fixture program: each kind of weak reference
gets the verdict written here by hand.

    test_weak_symbols.py CHECK FIXTURE LIST
"""
import os
import subprocess
import sys
import tempfile

check, fixture, listfile = sys.argv[1:4]

# (kind, name) of every fault the check must print, and nothing else.
EXPECTED = {
    ("unlisted", "unlisted_hook"),
    ("unlisted", "unlisted_obj"),
    ("mismatch", "seam_fn"),
    ("mismatch", "seam_var"),
    ("stale", "gone_hook"),
}

failures = []


def run(*args):
    p = subprocess.run([sys.executable, check, *args], capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


rc, out, err = run(fixture, listfile)
got = set()
for line in out.splitlines():
    kind, sep, rest = line.partition(": ")
    if kind in ("unlisted", "mismatch", "stale"):
        got.add((kind, rest.split(":", 1)[0]))
if rc != 1:
    failures.append(f"exit code {rc}, expected 1")
for f in sorted(EXPECTED - got):
    failures.append(f"not reported: {f[0]} {f[1]}")
for f in sorted(got - EXPECTED):
    failures.append(f"reported wrongly: {f[0]} {f[1]}")

# A list line without an issue is refused before anything is checked.
with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as t:
    t.write("listed_hook\n")
try:
    rc, out, err = run(fixture, t.name)
    if rc != 2 or "expected 'NAME [ISSUE]" not in err:
        failures.append(f"a list line without an issue: exit {rc}, stderr {err!r}")
finally:
    os.unlink(t.name)

if failures:
    print(out)
    for f in failures:
        print("FAILED:", f)
    sys.exit(1)
print("weak-symbol check: all verdicts of the fixture as expected")
