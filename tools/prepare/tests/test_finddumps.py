"""The copy finder on a made-up home folder."""

import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "finddumps.py")


def load():
    spec = importlib.util.spec_from_file_location("finddumps", SCRIPT)
    m = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(m)
    return m


fd = load()
BID = bytes(range(1, 9))


def nso(bid):
    head = bytearray(0x100)
    head[:4] = b"NSO0"
    head[0x40:0x48] = bid
    return bytes(head)


def put(path, data=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def loose(root, bid=BID):
    put(os.path.join(root, "exefs", "main"), nso(bid))
    put(os.path.join(root, "romfs", "data", "a.bin"))


class FindTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        h = self.home
        put(os.path.join(h, "Games", "brenvik.nup"))
        put(os.path.join(h, "Downloads", "Copy.NX"))
        put(os.path.join(h, "Downloads", "nup"))           # no extension
        put(os.path.join(h, "Downloads", "a.nupx"))        # another extension
        put(os.path.join(h, ".hidden", "x.nup"))           # hidden folders are skipped
        loose(os.path.join(h, "Dumps", "brenvik"))
        loose(os.path.join(h, "Dumps", "other"), bid=b"\xff" * 8)
        built = os.path.join(h, "Games", "Qelt")
        loose(built)
        put(os.path.join(built, "setup-state.json"), b"{}")
        self.game = os.path.join(h, "Games", "Current")
        loose(self.game)
        put(os.path.join(h, "a", "b", "c", "d", "deep.nup"))        # depth 4: found
        put(os.path.join(h, "a", "b", "c", "d", "e", "deeper.nup"))  # depth 5: not
        os.symlink(h, os.path.join(h, "Dumps", "loop"))
        os.symlink(os.path.join(h, "Games"), os.path.join(h, "games-link"))

    def tearDown(self):
        self.tmp.cleanup()

    def rel(self, found):
        return sorted((k, v, os.path.relpath(p, self.home)) for k, v, p in found)

    def test_packages_loose_copies_and_what_is_not_a_copy(self):
        got = self.rel(fd.find([self.home], self.game, {BID}))
        self.assertEqual(got, sorted([
            ("nup", "?", "Games/brenvik.nup"),
            ("nx", "?", "Downloads/Copy.NX"),
            ("folder", "0", "Dumps/brenvik"),
            ("folder", "?", "Dumps/other"),
            ("nup", "?", "a/b/c/d/deep.nup"),
        ]))

    def test_links_are_not_followed_and_the_walk_is_bounded(self):
        got = fd.find([self.home], self.game, set(), max_folders=3)
        self.assertLess(len(got), 5)
        # A root reached twice (the loop's target) is walked once.
        twice = fd.find([self.home, self.home], self.game, set())
        self.assertEqual(len(twice), 5)

    def test_the_script_prints_its_lines(self):
        pre = os.path.join(self.home, "prebuilt")
        put(os.path.join(pre, "exefs", "main"), nso(BID))
        env = {"HOME": self.home, "USER": "qelt-test-nobody", "PATH": os.environ.get("PATH", ""),
               "QELT_PREPARE_PREBUILT": pre}
        r = subprocess.run([sys.executable, "-I", SCRIPT, "--game", self.game], env=env,
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [l for l in r.stdout.decode().split("\n") if l.startswith("dump\t")]
        self.assertTrue(r.stdout.endswith(b"\n"))
        mine = sorted(l for l in lines if l.split("\t")[3].startswith(self.home))
        self.assertIn("dump\tfolder\t0\t%s" % os.path.join(self.home, "Dumps", "brenvik"), mine)
        self.assertIn("dump\tnup\t?\t%s" % os.path.join(self.home, "Games", "brenvik.nup"), mine)
        self.assertEqual(len(mine), 5)   # the prebuilt's exefs without romfs is no copy

    def test_a_wrong_command_line_exits_2(self):
        r = subprocess.run([sys.executable, "-I", SCRIPT, "--nonsense"], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    unittest.main()
