#!/usr/bin/env python3
"""Builds a Qelt game folder from the user's own copy of the game.

    python3 -I prepare.py --game FOLDER --runtime EXEDIR --source COPY

COPY is a .nup or .nx package, or a folder holding exefs/ and romfs/; empty
takes the copy of the folder's earlier build. EXEDIR is the folder of the
Qelt executable whose tools (--verify, --unpack, --check-game, --prewarm)
do the work and which is installed into FOLDER.

Standard output is the setup window's line protocol, one line each, always
ended by a newline:
    step NAME            a step begins (check exefs romfs generate compile
                         shaders warm install)
    skip NAME            a step has nothing to do
    progress DONE TOTAL  of the current step (TOTAL 0: not known)
    done                 every step is done
    error CODE MESSAGE   why the run fails (the exit code says whether it did)
Exit code 0 when the game folder is complete, 1 when the run failed, 2 on a
wrong command line.

The program code and the shaders are translated ahead of time, not here: the
folder QELT_PREPARE_PREBUILT names (environment only) holds qeltgame.so,
qeltgame.id and spirv/ or shaders.pack, and they are taken when the
runtime's --check-game accepts the copy's exefs with them.

Program paths come only from this command line and the environment; nothing
read from the copy, the game folder or a settings file names a program.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import time

STEPS = ("check", "exefs", "romfs", "generate", "compile", "shaders", "warm", "install")
STATE_FILE = "setup-state.json"
LOG_FILE = os.path.join("logs", "setup.log")
PR_SET_PDEATHSIG = 1


class Failure(Exception):
    """Ends the run with an "error CODE MESSAGE" line and exit code 1."""

    def __init__(self, code, message=""):
        super().__init__(message)
        self.code = code
        self.message = message


def die_with_parent():
    """Ends this process when the one that started it ends (the setup window
    killed, or closed by a crash), so nothing keeps writing into the folder."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass


class Run:
    def __init__(self, game, runtime, source, out=None, env=None):
        self.game = os.path.abspath(game)
        self.runtime = os.path.abspath(runtime) if runtime else ""
        self.source = source
        self.out = out or sys.stdout
        self.env = dict(os.environ if env is None else env)
        self.log = []
        self.current = None
        self.package = False
        self.build_id = ""

    # ---- The protocol -------------------------------------------------------

    def say(self, line):
        self.log.append(line)
        self.out.write(line.replace("\r", " ").replace("\n", " ") + "\n")
        self.out.flush()

    def note(self, text):
        self.log.append("  " + text.rstrip("\n"))

    def step(self, name):
        self.current = name
        self.say("step " + name)

    def skip(self, name):
        self.say("skip " + name)

    def progress(self, done, total):
        self.say("progress %d %d" % (done, total))

    # ---- Programs -------------------------------------------------------------

    def exe(self):
        for name in ("Qelt", "qelt"):
            p = os.path.join(self.runtime, name)
            if os.path.isfile(p) and os.access(p, os.X_OK):
                return p
        raise Failure("failed", "the Qelt program is not in %s" % (self.runtime or "(none)"))

    def tool(self, argv, game_dir=None, relay=True):
        """Runs one of the runtime's tool modes; its "progress" lines are
        relayed, the rest goes to the log. Returns (exit code, last line)."""
        env = dict(self.env)
        if game_dir:
            env["QELT_GAME_DIR"] = game_dir
        self.note("$ " + " ".join(argv))
        try:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, env=env, preexec_fn=die_with_parent)
        except OSError as e:
            raise Failure("failed", "cannot start %s: %s" % (argv[0], e.strerror))
        last = ""
        for raw in p.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            words = line.split()
            if relay and len(words) == 3 and words[0] == "progress" and all(w.isdigit() for w in words[1:]):
                self.progress(int(words[1]), int(words[2]))
                continue
            self.note(line)
            if line.strip():
                last = line.strip()
        p.stdout.close()
        return p.wait(), last

    # ---- The steps --------------------------------------------------------------

    def check(self):
        self.step("check")
        src = self.source
        if not src:
            src = self.earlier_source()
        src = os.path.abspath(src)
        if not os.path.exists(src):
            raise Failure("moved", src)
        if os.path.isdir(src):
            main = os.path.join(src, "exefs", "main")
            if not os.path.isfile(main) or not os.path.isdir(os.path.join(src, "romfs")):
                raise Failure("nogame", src)
            self.check_program(main)
            files = sum(len(f) for _, _, f in os.walk(os.path.join(src, "romfs")))
            if files == 0:
                raise Failure("romfs", "0")
        else:
            if not src.lower().endswith((".nup", ".nx")):
                raise Failure("nogame", src)
            self.package = True
            code, last = self.tool([self.exe(), "--verify", src])
            if code != 0:
                raise Failure("failed", "%s is damaged: %s" % (src, last or "verify failed"))
        self.source = src
        self.check_space()

    def earlier_source(self):
        try:
            with open(os.path.join(self.game, STATE_FILE), encoding="utf-8") as f:
                src = json.load(f).get("source", "")
        except (OSError, ValueError, AttributeError):
            src = ""
        if not isinstance(src, str) or not src:
            raise Failure("source")
        return src

    def check_program(self, main):
        try:
            with open(main, "rb") as f:
                head = f.read(0x60)
        except OSError as e:
            raise Failure("io", "%s: %s" % (main, e.strerror))
        if head[:4] != b"NSO0":
            raise Failure("encrypted", main)
        self.build_id = head[0x40:0x48].hex()

    def need_bytes(self):
        if self.package:
            copy = os.path.getsize(self.source)
        else:
            copy = tree_size(os.path.join(self.source, "exefs")) + tree_size(os.path.join(self.source, "romfs"))
        pre = self.env.get("QELT_PREPARE_PREBUILT", "")
        extra = tree_size(pre) if pre and os.path.isdir(pre) else 0
        try:
            extra += os.path.getsize(self.exe())
        except (OSError, Failure):
            pass
        return (copy + extra) * 11 // 10 + (64 << 20)

    def check_space(self):
        need = self.need_bytes()
        where = self.game
        while not os.path.isdir(where) and os.path.dirname(where) != where:
            where = os.path.dirname(where)
        free = shutil.disk_usage(where).free
        self.note("space: %d bytes needed, %d free in %s" % (need, free, where))
        if free < need:
            raise Failure("space", size_text(need))

    def exefs(self):
        self.step("exefs")
        self.place("exefs")
        self.check_program(os.path.join(self.game, "exefs", "main"))

    def romfs(self):
        self.step("romfs")
        self.place("romfs")

    def place(self, part):
        """Puts exefs/ or romfs/ of the copy into the game folder, replacing an
        earlier one only once the new one is whole."""
        os.makedirs(self.game, exist_ok=True)
        final = os.path.join(self.game, part)
        if not self.package and same_path(os.path.join(self.source, part), final):
            self.note("%s: the copy is the game folder itself" % part)
            return
        stage = os.path.join(self.game, ".prepare-" + part)
        remove_tree(stage)
        if self.package:
            code, last = self.tool([self.exe(), "--unpack", self.source, stage, part])
            if code != 0:
                remove_tree(stage)
                raise Failure("failed", "cannot unpack %s: %s" % (part, last or "exit code %d" % code))
            got = os.path.join(stage, part)
        else:
            got = os.path.join(stage, part)
            copy_tree(os.path.join(self.source, part), got, self.progress)
        if part == "exefs" and not os.path.isfile(os.path.join(got, "main")):
            remove_tree(stage)
            raise Failure("nogame", self.source)
        swap_in(got, final)
        remove_tree(stage)

    def prebuilt(self):
        pre = self.env.get("QELT_PREPARE_PREBUILT", "")
        if not pre or not all(os.path.isfile(os.path.join(pre, f)) for f in ("qeltgame.so", "qeltgame.id")):
            raise Failure("failed", "this setup has no translated program for the copy "
                          "(QELT_PREPARE_PREBUILT names no folder with qeltgame.so and qeltgame.id)")
        return os.path.abspath(pre)

    def generate(self):
        self.step("generate")
        pre = self.prebuilt()
        stage = os.path.join(self.game, ".prepare-check")
        remove_tree(stage)
        os.makedirs(stage)
        for f in ("qeltgame.so", "qeltgame.id"):
            shutil.copyfile(os.path.join(pre, f), os.path.join(stage, f))
        os.symlink(os.path.join(self.game, "exefs"), os.path.join(stage, "exefs"))
        self.progress(0, 0)
        code, _ = self.tool([self.exe(), "--check-game"], game_dir=stage, relay=False)
        remove_tree(stage)
        if code != 0:
            raise Failure("version", self.build_id or "unknown")

    def compile(self):
        self.step("compile")
        pre = self.prebuilt()
        names = ("qeltgame.so", "qeltgame.id")
        total = sum(os.path.getsize(os.path.join(pre, f)) for f in names)
        done = 0
        for f in names:
            install_file(os.path.join(pre, f), os.path.join(self.game, f))
            done += os.path.getsize(os.path.join(pre, f))
            self.progress(done, total)

    def shaders(self):
        pre = self.prebuilt()
        have_dir = os.path.isdir(os.path.join(pre, "spirv"))
        have_pack = os.path.isfile(os.path.join(pre, "shaders.pack"))
        if not have_dir and not have_pack:
            self.skip("shaders")
            return
        self.step("shaders")
        if have_dir:
            stage = os.path.join(self.game, ".prepare-spirv")
            remove_tree(stage)
            copy_tree(os.path.join(pre, "spirv"), stage, self.progress)
            swap_in(stage, os.path.join(self.game, "spirv"))
        if have_pack:
            install_file(os.path.join(pre, "shaders.pack"), os.path.join(self.game, "shaders.pack"))
        pairs = os.path.join(pre, "pipeline-pairs.bin")
        if os.path.isfile(pairs):
            install_file(pairs, os.path.join(self.game, "pipeline-pairs.bin"))

    def warm(self):
        self.step("warm")
        self.progress(0, 0)
        code, last = self.tool([self.exe(), "--prewarm"], game_dir=self.game)
        if code != 0:
            # The game builds its pipelines as it draws: a PC without a usable
            # GPU now still gets a working folder.
            self.note("prewarm did not run (%s): the game prepares its graphics as it draws" %
                      (last or "exit code %d" % code))
            self.skip("warm")

    def install(self):
        self.step("install")
        exe = self.exe()
        target = os.path.join(self.game, "Qelt")
        if not same_path(exe, target):
            install_file(exe, target, mode=0o755)
        self.progress(1, 2)
        code, last = self.tool([target, "--check-game"], game_dir=self.game, relay=False)
        if code != 0:
            raise Failure("failed", "the built game does not start: %s" % (last or "exit code %d" % code))
        state = {
            "format": 1,
            "source": self.source,
            "package": self.package,
            "build_id": self.build_id,
            "built": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        }
        write_atomic(os.path.join(self.game, STATE_FILE), (json.dumps(state, indent=2) + "\n").encode())
        self.progress(2, 2)

    def run(self):
        try:
            self.check()
            self.exefs()
            self.romfs()
            self.generate()
            self.compile()
            self.shaders()
            self.warm()
            self.install()
            self.say("done")
            return 0
        except Failure as f:
            self.say(("error %s %s" % (f.code, f.message)).rstrip())
            return 1
        except OSError as e:
            self.say("error io %s" % (("%s: %s" % (e.filename, e.strerror)) if e.filename else str(e)))
            return 1
        finally:
            self.write_log()

    def write_log(self):
        try:
            write_atomic(os.path.join(self.game, LOG_FILE), ("\n".join(self.log) + "\n").encode())
        except OSError:
            pass


# ---- Files ----------------------------------------------------------------------

def tree_size(root):
    if os.path.isfile(root):
        return os.path.getsize(root)
    n = 0
    for d, _, files in os.walk(root):
        for f in files:
            try:
                n += os.path.getsize(os.path.join(d, f))
            except OSError:
                pass
    return n


def size_text(n):
    return "%.1f GB" % (n / 1e9) if n >= 1e8 else "%d MB" % max(1, (n + 999999) // 1000000)


def same_path(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_atomic(path, data):
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    tmp = "%s.tmp%d" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fsync_dir(folder)


def install_file(src, dst, mode=None):
    tmp = "%s.tmp%d" % (dst, os.getpid())
    shutil.copyfile(src, tmp)
    if mode is not None:
        os.chmod(tmp, mode)
    with open(tmp, "rb+") as f:
        os.fsync(f.fileno())
    os.replace(tmp, dst)
    fsync_dir(os.path.dirname(dst))


def remove_tree(path):
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


def copy_tree(src, dst, progress):
    """Copies a folder of regular files (links are not followed out of it),
    reporting bytes copied of the whole."""
    total = tree_size(src)
    done = 0
    progress(0, total)
    for d, dirs, files in os.walk(src):
        rel = os.path.relpath(d, src)
        out = os.path.join(dst, rel) if rel != "." else dst
        os.makedirs(out, exist_ok=True)
        dirs[:] = [x for x in dirs if not os.path.islink(os.path.join(d, x))]
        for f in files:
            s = os.path.join(d, f)
            if os.path.islink(s) or not os.path.isfile(s):
                continue
            shutil.copyfile(s, os.path.join(out, f))
            done += os.path.getsize(s)
            progress(done, total)


def swap_in(new, final):
    """Replaces final by the finished folder new; an earlier final is removed
    only after new is in place."""
    old = final + ".old"
    remove_tree(old)
    if os.path.lexists(final):
        os.rename(final, old)
    try:
        os.rename(new, final)
    except OSError:
        # The new one is not there (a package without that part): the
        # earlier one goes back, or the next run's first step would delete it.
        if os.path.lexists(old) and not os.path.lexists(final):
            os.rename(old, final)
        raise
    fsync_dir(os.path.dirname(final))
    remove_tree(old)


def main(argv=None):
    die_with_parent()
    ap = argparse.ArgumentParser(prog="prepare.py", description="Builds a Qelt game folder.")
    ap.add_argument("--game", required=True, help="the game folder to build")
    ap.add_argument("--runtime", required=True, help="the folder of the Qelt executable")
    ap.add_argument("--source", default="", help="the copy: a .nup/.nx package or a folder")
    a = ap.parse_args(argv)
    if not a.game:
        ap.error("--game names no folder")
    return Run(a.game, a.runtime, a.source).run()


if __name__ == "__main__":
    sys.exit(main())
