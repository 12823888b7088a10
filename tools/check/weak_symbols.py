#!/usr/bin/env python3
"""Check the unresolved weak references of an executable.

    weak_symbols.py BINARY LIST [--nm NM] [--cxxfilt CXXFILT]

A weak reference stands in for a subsystem that is not built yet: it stays
null until that subsystem defines the symbol. Where the declaration and the
definition differ (other parameters, a variable against a function), the two
are different symbols and the reference stays null without a word. So BINARY
fails the check when it holds

  - an unresolved weak reference that LIST does not name ("unlisted"),
  - an unresolved weak reference whose name, without its parameter list and
    namespaces, is also the name of a symbol BINARY defines ("mismatch": other
    parameters, a variable against a function, another namespace),
  - a LIST line whose symbol is no unresolved weak reference of BINARY any more
    ("stale": the subsystem landed, its line goes).

LIST has one line per symbol: the name as the code declares it, without
parameters (`gfx_vulkan_backend`, `ns::fn`), then the issue that will define
it (`[17]`, or `later` where no issue is filed yet), then a free comment.
Blank lines and lines beginning with "#" are skipped.

Allowed by rule, not by list: references the linker bound to a shared library
(the name carries a version, `__cxa_finalize@GLIBC_2.2.5`), the toolchain's own
(`_ITM_*`, `__gmon_start__`), the compiler's TLS init functions (`_ZTH*`, weak
by design: defined only for variables with dynamic initialisation) and section
bounds (`__start_*`, `__stop_*`: a section with no entries has none).

Prints one line per fault and exits 1 when there is any, 0 otherwise; exits 2
when the tools fail or LIST is malformed.
"""

import argparse
import re
import subprocess
import sys

RULE_PREFIXES = ("_ITM_", "_ZTH", "__start_", "__stop_")
RULE_NAMES = {"__gmon_start__"}
ISSUE = re.compile(r"^(\[[0-9]+\]|later)$")


def run(cmd, stdin=None):
    try:
        p = subprocess.run(cmd, input=stdin, capture_output=True, text=True)
    except OSError as e:
        sys.exit(f"weak symbols: cannot run {cmd[0]}: {e}")
    if p.returncode != 0:
        sys.stderr.write(p.stderr)
        print(f"weak symbols: {' '.join(cmd[:2])} failed (exit {p.returncode})", file=sys.stderr)
        sys.exit(2)
    return p.stdout


def symbols(nm, binary):
    """(name, type) of every symbol of BINARY's symbol table, raw names."""
    out = []
    for line in run([nm, "-P", binary]).splitlines():
        f = line.split()
        if len(f) >= 2:
            out.append((f[0], f[1]))
    return out


def demangle(cxxfilt, names):
    if not names:
        return []
    text = run([cxxfilt], "\n".join(names) + "\n")
    lines = text.split("\n")[: len(names)]
    if len(lines) != len(names):
        sys.exit("weak symbols: c++filt returned fewer names than it was given")
    return lines


def base_name(demangled):
    """The name without its parameter list, qualifiers and return type:
    'void ns::f<int>(char const*) const' -> 'ns::f<int>'."""
    s = demangled.strip()
    # Qualifiers after the parameter list.
    while True:
        t = re.sub(r"\s*(const|volatile|&&|&|noexcept)$", "", s)
        if t == s:
            break
        s = t
    if s.endswith(")"):
        depth = 0
        for i in range(len(s) - 1, -1, -1):
            c = s[i]
            if c == ")":
                depth += 1
            elif c == "(":
                depth -= 1
                if depth == 0:
                    s = s[:i]
                    break
    # A return type (function templates) is separated by a space outside <>
    # and () ("(anonymous namespace)" holds one).
    depth = 0
    cut = 0
    for i, c in enumerate(s):
        if c in "<(":
            depth += 1
        elif c in ">)":
            depth -= 1
        elif c == " " and depth == 0 and not s[:i].endswith("operator"):
            cut = i + 1
    return s[cut:].strip()


def unqualified(name):
    """The last component of a qualified name: '(anonymous namespace)::f' -> 'f'."""
    depth = 0
    start = 0
    i = 0
    while i < len(name):
        c = name[i]
        if c in "<(":
            depth += 1
        elif c in ">)":
            depth -= 1
        elif depth == 0 and name.startswith("::", i):
            start = i + 2
            i += 1
        i += 1
    return name[start:]


def allowed_by_rule(raw):
    return "@" in raw or raw in RULE_NAMES or raw.startswith(RULE_PREFIXES)


def read_list(path):
    entries = {}
    faults = []
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except OSError as e:
        sys.exit(f"weak symbols: cannot read {path}: {e}")
    for n, line in enumerate(lines, 1):
        s = line.strip()
        if not s or s.startswith("#"):
            continue
        f = s.split(None, 2)
        if len(f) < 2 or not ISSUE.match(f[1]):
            faults.append(f"{path}:{n}: expected 'NAME [ISSUE] comment' or 'NAME later comment': {s}")
            continue
        if f[0] in entries:
            faults.append(f"{path}:{n}: {f[0]} is listed twice")
        entries[f[0]] = (n, f[1])
    return entries, faults


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binary")
    ap.add_argument("list")
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--cxxfilt", default="c++filt")
    a = ap.parse_args()

    listed, list_faults = read_list(a.list)
    if list_faults:
        for f in list_faults:
            print(f, file=sys.stderr)
        return 2

    syms = symbols(a.nm, a.binary)
    weak = sorted({n for n, t in syms if t in ("w", "v") and not allowed_by_rule(n)})
    defined = sorted({n for n, t in syms if t not in ("U", "w", "v")})
    weak_dm = demangle(a.cxxfilt, weak)
    defined_dm = demangle(a.cxxfilt, defined)
    defined_by_base = {}
    for raw, dm in zip(defined, defined_dm):
        defined_by_base.setdefault(unqualified(base_name(dm)), []).append(dm)

    faults = []
    seen = set()
    for raw, dm in zip(weak, weak_dm):
        base = base_name(dm)
        seen.add(base)
        other = defined_by_base.get(unqualified(base))
        if other:
            faults.append(f"mismatch: {base}: the weak reference {dm} stays null, but the binary defines "
                          f"{' and '.join(other)}: the declaration and the definition differ")
        elif base not in listed:
            faults.append(f"unlisted: {base}: {dm} ({raw}) is an unresolved weak reference that {a.list} "
                          f"does not name")
    for name, (line, issue) in sorted(listed.items()):
        if name not in seen:
            faults.append(f"stale: {name}: {a.list}:{line} lists it (issue {issue}), but it is no unresolved "
                          f"weak reference of {a.binary} any more: remove the line")

    for f in faults:
        print(f)
    n_listed = sum(1 for b in seen if b in listed)
    print(f"weak symbols: {a.binary}: {len(weak)} unresolved weak references ({n_listed} listed), "
          f"{len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
