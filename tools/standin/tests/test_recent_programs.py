"""The check of the device-fault report's program list on small logs."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
A, B, C, D, E = (c * 64 for c in "abcde")
MANIFEST = {"stages": {"t.vert": {"key": A}, "t.frag": {"key": B}, "p.comp": {"key": C}, "o.frag": {"key": E}}}
# "other" is drawn only in another QELT_STANDIN_SCENE: never expected.
SCENE = {"programs": {"textured": {"vs": "t.vert", "fs": "t.frag"}, "pattern": {"cs": "p.comp"},
                      "other": {"vs": "t.vert", "fs": "o.frag", "scene": "temporal"}}}


def ring(rows, n=None, thread=None):
    what = "drawn or dispatched with" if thread is None else f"recording thread {thread[0]} of {thread[1]} drew " \
                                                             "or dispatched with"
    head = f"[host] vk_exec: the last {len(rows) if n is None else n} programs {what} " \
           "(oldest first; prepared SPIR-V keys):"
    return [head] + [f"[host]   {r}" for r in rows]


def report(rows, n=None, rings=None):
    body = ring(rows, n) if rings is None else sum(rings, [])
    return "\n".join(["[host] vk: something"] + body + ["FATAL: vk: lost"]) + "\n"


class RecentPrograms(unittest.TestCase):
    def run_on(self, log):
        with tempfile.TemporaryDirectory() as d:
            paths = {}
            for name, body in (("manifest.json", json.dumps(MANIFEST)), ("scene.json", json.dumps(SCENE)),
                               ("run.log", log)):
                paths[name] = os.path.join(d, name)
                with open(paths[name], "w") as f:
                    f.write(body)
            r = subprocess.run([sys.executable, os.path.join(HERE, "recent_programs.py"), "--manifest",
                                paths["manifest.json"], "--scene", paths["scene.json"], "--log", paths["run.log"]],
                               capture_output=True, text=True)
            return r.returncode, r.stdout + r.stderr

    def test_cases(self):
        # (log, passes)
        cases = [
            (report([C + " ", A + " " + B, C + " "]), True),
            (report([A + " " + B]), False),                 # the compute program is missing
            (report([C + " ", A + " " + B, D + " " + E]), False),  # a program of no stage of the game
            (report([C + " ", B + " " + A]), False),        # the keys of a pair swapped
            (report([C + " ", A + " " + B], n=3), False),   # the heading's count is not the lines'
            ("[host] vk: nothing lost\n", False),           # no report at all
            # One ring per recording thread: the programs may be spread over them.
            (report(None, rings=[ring([C + " "], thread=(1, 2)), ring([A + " " + B], thread=(2, 2))]), True),
            (report(None, rings=[ring([], n=0), ring([C + " ", A + " " + B], thread=(1, 1))]), True),
            (report(None, rings=[ring([C + " "], thread=(1, 2)), ring([A + " " + B], n=2, thread=(2, 2))]), False),
            (report(None, rings=[ring([C + " "], thread=(1, 2))]), False),   # the second thread's ring is lost
        ]
        for log, ok in cases:
            with self.subTest(log=log[-200:]):
                rc, out = self.run_on(log)
                self.assertEqual(rc == 0, ok, out)


if __name__ == "__main__":
    unittest.main()
