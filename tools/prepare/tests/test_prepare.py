"""The preparation script on the stand-in game, with the runtime's own tools.

QELT_TEST_QELT names the executable (build/qelt) and QELT_TEST_GAME the
stand-in's game folder (build/game), which is both the user's copy (its
exefs/ and romfs/) and the prebuilt translation (QELT_PREPARE_PREBUILT)."""

import importlib.util
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "prepare.py")
QELT = os.environ.get("QELT_TEST_QELT", "")
GAME = os.environ.get("QELT_TEST_GAME", "")


def load():
    spec = importlib.util.spec_from_file_location("prepare", SCRIPT)
    m = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(m)
    return m


prep = load()
STANDIN_BID = None


def lines_of(out):
    return [l for l in out.split("\n") if l]


def fake_tool(folder, body):
    """A runtime folder whose Qelt is a shell script."""
    os.makedirs(folder, exist_ok=True)
    p = os.path.join(folder, "Qelt")
    with open(p, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(p, 0o755)
    return folder


@unittest.skipUnless(QELT and GAME, "QELT_TEST_QELT and QELT_TEST_GAME name the runtime and the stand-in")
class PrepareTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        t = self.tmp.name
        self.runtime = os.path.join(t, "release")
        os.makedirs(self.runtime)
        shutil.copy2(QELT, os.path.join(self.runtime, "Qelt"))
        self.copy = os.path.join(t, "copy")
        shutil.copytree(os.path.join(GAME, "exefs"), os.path.join(self.copy, "exefs"))
        shutil.copytree(os.path.join(GAME, "romfs"), os.path.join(self.copy, "romfs"))
        self.game = os.path.join(t, "Games", "Qelt")
        self.env = dict(os.environ, QELT_PREPARE_PREBUILT=GAME, QELT_GPU="null")
        self.env.pop("QELT_GAME_DIR", None)

    def tearDown(self):
        self.tmp.cleanup()

    def run_script(self, source, runtime=None, env=None, timeout=300):
        r = subprocess.run([sys.executable, "-I", SCRIPT, "--game", self.game, "--runtime",
                            runtime or self.runtime, "--source", source],
                           env=env or self.env, capture_output=True, timeout=timeout)
        out = r.stdout.decode()
        self.assertTrue(out == "" or out.endswith("\n"), "every line is ended")
        return r.returncode, lines_of(out)

    def test_a_loose_copy_becomes_a_game_folder_that_starts(self):
        code, lines = self.run_script(self.copy)
        self.assertEqual(code, 0, lines)
        marks = [l for l in lines if l.split(" ")[0] in ("step", "skip", "done")]
        self.assertEqual([m for m in marks if m.startswith("step")][:6],
                         ["step check", "step exefs", "step romfs", "step generate", "step compile",
                          "step shaders"])
        self.assertEqual(marks[-2:], ["step install", "done"])
        for l in lines:
            self.assertIn(l.split(" ")[0], ("step", "skip", "progress", "done"), l)
        for f in ("Qelt", "qeltgame.so", "qeltgame.id", "exefs/main", "exefs/main.npdm", "romfs/readme.txt",
                  "setup-state.json", "logs/setup.log"):
            self.assertTrue(os.path.isfile(os.path.join(self.game, f)), f)
        self.assertTrue(os.listdir(os.path.join(self.game, "spirv")))
        with open(os.path.join(self.game, "setup-state.json")) as f:
            self.assertEqual(json.load(f)["source"], self.copy)
        env = dict(self.env, QELT_GAME_DIR=self.game)
        r = subprocess.run([os.path.join(self.game, "Qelt"), "--check-game"], env=env, capture_output=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        # No stage folder or temporary file is left beside the game.
        self.assertEqual([n for n in os.listdir(self.game) if n.startswith(".prepare") or ".tmp" in n], [])

        # Again with no source: the earlier build's copy is used; "moved" once it is gone.
        code, lines = self.run_script("")
        self.assertEqual((code, lines[-1]), (0, "done"))
        shutil.move(self.copy, self.copy + "-moved")
        code, lines = self.run_script("")
        self.assertEqual((code, lines[-1]), (1, "error moved %s" % self.copy))

    def test_failures_name_their_code(self):
        t = self.tmp.name
        nogame = os.path.join(t, "empty")
        os.makedirs(nogame)
        enc = os.path.join(t, "encrypted")
        shutil.copytree(self.copy, enc)
        with open(os.path.join(enc, "exefs", "main"), "r+b") as f:
            f.write(b"\x12\x34\x56\x78")
        other = os.path.join(t, "other")   # another build of the program: one module differs
        shutil.copytree(self.copy, other)
        with open(os.path.join(other, "exefs", "subsdk0"), "r+b") as f:
            f.seek(0x100)
            b = f.read(1)
            f.seek(0x100)
            f.write(bytes([b[0] ^ 1]))
        bad = os.path.join(t, "badprebuilt")
        os.makedirs(bad)
        for n in ("qeltgame.so", "qeltgame.id"):
            with open(os.path.join(bad, n), "wb") as f:
                f.write(b"not a library")
        with open(os.path.join(GAME, "exefs", "main"), "rb") as f:
            bid = f.read(0x48)[0x40:0x48].hex()
        noprebuilt = dict(self.env)
        noprebuilt.pop("QELT_PREPARE_PREBUILT")
        rows = [
            ("no copy", nogame, self.env, "error nogame %s" % nogame),
            ("encrypted", enc, self.env, "error encrypted %s" % os.path.join(enc, "exefs", "main")),
            ("not accepted", self.copy, dict(self.env, QELT_PREPARE_PREBUILT=bad), "error version %s" % bid),
            ("another build", other, self.env, "error version %s" % bid),
            ("no prebuilt", self.copy, noprebuilt, "error failed"),
            ("no earlier setup", "", self.env, "error source"),
            ("not a package", os.path.join(GAME, "qeltgame.id"), self.env, "error nogame"),
        ]
        for name, src, env, want in rows:
            with self.subTest(name):
                shutil.rmtree(self.game, ignore_errors=True)
                code, lines = self.run_script(src, env=env)
                self.assertEqual(code, 1, lines)
                self.assertTrue(lines[-1].startswith(want), lines)
                self.assertFalse(os.path.exists(os.path.join(self.game, "setup-state.json")))

    def test_not_enough_space_is_said_before_anything_is_written(self):
        out = io.StringIO()
        run = prep.Run(self.game, self.runtime, self.copy, out=out, env=self.env)
        real = prep.shutil.disk_usage
        prep.shutil.disk_usage = lambda p: real(p)._replace(free=1000)
        try:
            self.assertEqual(run.run(), 1)
        finally:
            prep.shutil.disk_usage = real
        last = lines_of(out.getvalue())[-1]
        self.assertRegex(last, r"^error space [0-9.]+ [MG]B$")
        self.assertFalse(os.path.exists(os.path.join(self.game, "exefs")))


class DeathTest(unittest.TestCase):
    """The script's tools end with it: a killed setup leaves nothing running."""

    def test_a_killed_script_takes_its_tool_along(self):
        with tempfile.TemporaryDirectory() as t:
            pidf = os.path.join(t, "tool.pid")
            runtime = fake_tool(os.path.join(t, "rt"),
                                'case "$1" in --verify) exit 0;; esac\n'
                                'echo $$ > "%s.new"; mv "%s.new" "%s"\nexec sleep 60\n' % (pidf, pidf, pidf))
            pkg = os.path.join(t, "copy.nup")
            with open(pkg, "wb") as f:
                f.write(b"x")
            p = subprocess.Popen([sys.executable, "-I", SCRIPT, "--game", os.path.join(t, "g"), "--runtime",
                                  runtime, "--source", pkg], stdout=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 30
                while not os.path.exists(pidf) and time.monotonic() < deadline:
                    time.sleep(0.05)
                with open(pidf) as f:
                    tool = int(f.read())
                os.kill(p.pid, signal.SIGKILL)
                p.wait(timeout=10)
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline and alive(tool):
                    time.sleep(0.05)
                self.assertFalse(alive(tool))
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()


class UpdateTest(unittest.TestCase):
    """A failed update keeps the earlier build's folders in place."""

    def test_a_package_without_romfs_keeps_the_earlier_romfs(self):
        with tempfile.TemporaryDirectory() as t:
            # The package unpacks an exefs but no romfs at all.
            runtime = fake_tool(os.path.join(t, "rt"),
                                'case "$1" in --verify) exit 0;;\n'
                                ' --unpack) [ "$4" = exefs ] && mkdir -p "$3/exefs" && printf NSO0 > "$3/exefs/main"\n'
                                '  exit 0;; esac\nexit 1\n')
            pkg = os.path.join(t, "copy.nup")
            with open(pkg, "wb") as f:
                f.write(b"x")
            game = os.path.join(t, "game")
            os.makedirs(os.path.join(game, "romfs"))
            with open(os.path.join(game, "romfs", "data.bin"), "wb") as f:
                f.write(b"earlier build")
            out = io.StringIO()
            self.assertEqual(prep.Run(game, runtime, pkg, out=out, env=dict(os.environ)).run(), 1)
            self.assertTrue(lines_of(out.getvalue())[-1].startswith("error "), out.getvalue())
            with open(os.path.join(game, "romfs", "data.bin"), "rb") as f:
                self.assertEqual(f.read(), b"earlier build")
            self.assertFalse(os.path.exists(os.path.join(game, "romfs.old")))


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
