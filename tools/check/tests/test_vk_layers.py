#!/usr/bin/env python3
"""The layer check on its two fixture archives: a lower one calling up into an
upper one (high_fn, and high_weak through a weak reference), the upper one
calling down (low_fn, allowed). Verdicts written here by hand.

    test_vk_layers.py CHECK LOW_ARCHIVE HIGH_ARCHIVE
"""
import os
import subprocess
import sys
import tempfile

check, low, high = sys.argv[1:4]
failures = []


def verdict(list_text):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as t:
        t.write(list_text)
    try:
        p = subprocess.run([sys.executable, check, t.name, f"low={low}", f"high={high}"],
                           capture_output=True, text=True)
    finally:
        os.unlink(t.name)
    faults = {tuple(l.split(": ")[:2]) for l in p.stdout.splitlines() if l.startswith(("unlisted", "stale"))}
    return p.returncode, faults, p.stderr


# (list, exit code, faults): nothing listed; both calls listed; a stale line
# besides them; a line naming an unknown layer is refused.
CASES = [
    ("", 1, {("unlisted", "high_fn"), ("unlisted", "high_weak")}),
    ("low high high_fn\nlow high high_weak\n", 0, set()),
    ("# debt\nlow high high_fn\nlow high high_weak\nlow high high_gone\n", 1, {("stale", "high_gone")}),
    ("high low low_fn\nlow high high_fn\nlow high high_weak\n", 1, {("stale", "low_fn")}),
    ("low top high_fn\n", 2, set()),
]
for text, want_rc, want in CASES:
    rc, got, err = verdict(text)
    if rc != want_rc or got != want:
        failures.append(f"list {text!r}: exit {rc}, faults {sorted(got)}; expected exit {want_rc}, {sorted(want)} {err}")

if failures:
    for f in failures:
        print("FAILED:", f)
    sys.exit(1)
print("layer check: all verdicts of the fixture as expected")
