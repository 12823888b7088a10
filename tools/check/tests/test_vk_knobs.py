#!/usr/bin/env python3
"""The knob check on a small source tree written here: which files it skips,
what it counts as a setting read, and that comments and literals do not throw
its lexer off. Verdicts written by hand.

    test_vk_knobs.py CHECK
"""
import os
import subprocess
import sys
import tempfile

check = sys.argv[1]

# (path, text, faults as {(line, word)}): word is the reader or the QELT_ name.
FILES = [
    # A folder's own file: a call and a name, each a fault; a comment naming a
    # setting and a helper whose name only ends like a reader are not.
    ("runtime/gfx/vk/mem/vk_mem_a.cpp",
     '// QELT_IN_COMMENT is documentation\n'
     'const char* v = cfg_get("QELT_A");\n'
     'int k = rt_knob("B", "0");\n'
     'int m = my_cfg_get(x);\n'
     'const char* e = std::getenv(name);\n',
     {(2, "cfg_get"), (2, "QELT_A"), (3, "rt_knob"), (5, "getenv")}),
    # The lexer: a block comment over lines, a digit separator, a string holding
    # a comment opener and an escaped quote, a raw string; line numbers hold.
    ("runtime/gfx/vk/tex/vk_tex_b.cpp",
     '/* cfg_get("QELT_X")\n   still comment */\n'
     'int n = 1\'000; const char* o = "/*"; const char* s = "QELT_S";\n'
     'const char* q = "a\\"b", *q2 = "QELT_Q=";\n'
     'const char* r = R"(QELT_R)"; int t = plat_getenv ("HOME") != 0;\n'
     'rt_log("vk: replay split (QELT_SPLIT_US)"); const char* w = "QELT_W ";\n'
     'alloc(pool, "QELT_L");   // knob-check: text\n',
     {(3, "QELT_S"), (4, "QELT_Q"), (5, "QELT_R"), (5, "plat_getenv"), (6, "QELT_W")}),
    # The knobs file may read; tests, benchmarks and fixtures are skipped.
    ("runtime/gfx/vk/mem/vk_mem_knobs.cpp", 'int a = cfg_int("QELT_A");\n', set()),
    ("runtime/gfx/vk/mem/usnap_tests/usnap_test.cpp", 'setenv("QELT_A", "1", 1); getenv("QELT_A");\n', set()),
    ("runtime/gfx/vk/mem/bench/resolve_bench.cpp", 'cfg_get("QELT_A");\n', set()),
    ("runtime/gfx/vk/mem/dev_fixture/zcspill.h", 'cfg_get("QELT_A");\n', set()),
    # A folder outside --paths is not looked at.
    ("runtime/gfx/vk/pipe/vk_pipe_c.cpp", 'cfg_get("QELT_P");\n', set()),
]

failures = []
with tempfile.TemporaryDirectory() as root:
    for rel, text, _ in FILES:
        os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
        with open(os.path.join(root, rel), "w") as f:
            f.write(text)

    def run(*args):
        return subprocess.run([sys.executable, check, root, *args], capture_output=True, text=True)

    p = run("--paths", "runtime/gfx/vk/mem", "runtime/gfx/vk/tex")
    got = set()
    for line in p.stdout.splitlines():
        rel, n, what = line.split(":", 2)
        word = what.split("(")[1].split(")")[0] if "reads a setting" in what else what.split()[1]
        got.add((rel, int(n), word))
    want = {(rel, n, w) for rel, _, faults in FILES for n, w in faults}
    if p.returncode != 1 or got != want:
        failures.append(f"exit {p.returncode}; unexpected {sorted(got - want)}; missing {sorted(want - got)}; {p.stderr}")

    p = run("--paths", "runtime/gfx/vk/mem/vk_mem_knobs.cpp")
    if p.returncode != 0 or p.stdout:
        failures.append(f"the knobs file alone: exit {p.returncode}, {p.stdout!r}")
    p = run("--paths", "runtime/gfx/vk/none")
    if p.returncode != 2:
        failures.append(f"a missing path: exit {p.returncode}, expected 2")

if failures:
    for f in failures:
        print("FAILED:", f)
    sys.exit(1)
print("knob check: all verdicts of the fixture as expected")
