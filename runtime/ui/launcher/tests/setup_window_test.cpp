// The setup window as the user starts it: the executable copied into a
// release layout beside a folder "setup", run under the test's X server.
// Screenshots are read back with Pillow (tests/png_probe.py) and pngcheck; the
// unattended runs build a game folder from the stand-in game with the real
// preparation script.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "launcher_fixture.h"
#include "qelt_test_paths.h"
#include "nup_writer.h"
#include "ui/launcher/launcher_internal.h"

// Each test builds its own temporary release layout, spawns the copied executable with a
// controlled environment, and judges it by exit code, log text, screenshot pixels or the files it
// leaves. Release does the spawning and waiting, with stdout and stderr going to one log that
// failure messages quote. The shot tests turn the PNG into named lists of numbers and compare
// these with expected colours, areas and sizes. The unattended tests steer the same executable
// through QELT_SETUP variables, first with small replacement scripts and at the end with the real
// one, whose result must itself start.
extern char** environ;

namespace {

// Serves twice in the build test: its exefs and romfs are the source to prepare, and the folder
// itself is passed as QELT_PREPARE_PREBUILT.
const std::string kGame = std::string(QELT_BINARY_DIR) + "/game";

struct Release : lt::Layout {
    std::string home, log;
    Release()
    {
        lt::put(exe_dir + "/Qelt", lt::get(QELT_EXE), 0755);
        for (const char* s : {"prepare.py", "finddumps.py"})
            lt::put(tool(s), lt::get(std::string(QELT_TOOLS_DIR) + "/prepare/" + s));
        home = t / "home";
        lt::mkdirs(home);
        log = t / "out.log";
    }
    // Starts the release's Qelt without arguments; its process id, -2 when
    // it does not start.
    int start(const std::map<std::string, std::string>& env)
    {
        // The child's environment is built in three layers: the caller's values win, the emplace
        // calls add defaults only where the caller gave none, and inherited variables fill in the
        // rest. Inherited names starting with QELT_SETUP are dropped, so a developer's own
        // settings cannot steer a test.
        std::vector<std::string> e;
        std::map<std::string, std::string> all = env;
        all.emplace("HOME", home);
        // The empty value is a marker: it keeps an inherited QELT_GAME_DIR out, and the loop below
        // then leaves the variable unset instead of passing it empty.
        all.emplace("QELT_GAME_DIR", "");
        for (char** p = environ; *p; p++) {
            std::string v = *p;
            std::string name = v.substr(0, v.find('='));
            if (!all.count(name) && name.rfind("QELT_SETUP", 0) != 0)
                e.push_back(v);
        }
        for (auto& [k, v] : all)
            if (k != "QELT_GAME_DIR" || !v.empty())
                e.push_back(k + "=" + v);
        // The pointers are taken only once e is complete, because a later push_back could move the
        // strings and leave them dangling. posix_spawn needs the closing null entry.
        std::vector<char*> envp;
        for (std::string& s : e)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = exe_dir + "/Qelt";
        char* argv[] = {exe.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Runs after the open above, so that stderr joins the log already set up as descriptor 1.
        // File actions are carried out in the order they were added.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addchdir_np(&fa, t.path.c_str());
        pid_t pid;
        int r = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        return r == 0 ? pid : -2;
    }
    // Its exit code, -1 after timeout_s (then it is killed).
    static int wait(int pid, int timeout_s)
    {
        // Lets the -2 of a failed start pass through run() unchanged, distinct from the -1 of a
        // timeout.
        if (pid < 0)
            return pid;
        int status = 0;
        bool done = lt::wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_s * 1000);
        if (!done) {
            kill(pid, SIGKILL);
            // The killed child still has to be reaped, or it would stay as a zombie until the test
            // program ends.
            waitpid(pid, &status, 0);
            return -1;
        }
        // A death by signal is reported as a shell does it: SIGSEGV, signal 11, gives 139, so a
        // crash cannot pass for an ordinary exit code of 0 or 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int run(const std::map<std::string, std::string>& env, int timeout_s = 120) { return wait(start(env), timeout_s); }
    std::string output() const { return lt::get(log); }
};

// Turns each output line into a name with its integers: "size 1280 720" becomes out["size"] =
// {1280, 720}. A name that was not printed reads as an empty vector through operator[], which is
// why the tests check a size before indexing some of them.
std::map<std::string, std::vector<int>> probe(const std::string& png)
{
    std::map<std::string, std::vector<int>> out;
    std::string text = lt::run_out("/usr/bin/python3 '" + std::string(QELT_SOURCE_DIR) +
                               "/runtime/ui/launcher/tests/png_probe.py' '" + png + "'");
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        std::string line = text.substr(i, j - i);
        i = j == std::string::npos ? text.size() : j + 1;
        size_t sp = line.find(' ');
        std::vector<int> v;
        for (size_t k = sp; k != std::string::npos && k < line.size();) {
            // k stands on the space before a number, so parsing starts one further on; atoi stops
            // by itself at the next space.
            v.push_back(atoi(line.c_str() + k + 1));
            k = line.find(' ', k + 1);
        }
        out[line.substr(0, sp)] = v;
    }
    return out;
}

// Compares channel by channel, so 0x090c1a with a tolerance of 3 accepts red 6 to 12, green 9 to
// 15 and blue 23 to 29. A list of the wrong length ends only this helper; the calling test goes
// on.
void near(const std::vector<int>& got, int rgb, int tol, const char* what)
{
    ASSERT_EQ(got.size(), 3u) << what;
    int want[3] = {(rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255};
    for (int k = 0; k < 3; k++)
        EXPECT_LE(abs(got[(size_t)k] - want[k]), tol) << what << " channel " << k << ": " << got[(size_t)k];
}

bool pngcheck_ok(const std::string& png)
{
    // Starts as a failure, so a code that is never filled in does not count as a good picture.
    int code = -1;
    lt::run_out("pngcheck -q '" + png + "' 2>&1", &code);
    return code == 0;
}

// A skip or a fatal failure in SetUp keeps the test body from running, so the tests can rely on a
// display and a parked pointer.
class SetupWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!getenv("DISPLAY") || !*getenv("DISPLAY"))
            GTEST_SKIP() << "no X server (test.sh starts one)";
        // The pointer parked in the screen's corner, off the window: no hover in the shots.
        int code = -1;
        lt::run_out("xdotool mousemove 1919 1079 2>&1", &code);
        ASSERT_EQ(code, 0) << "xdotool cannot move the pointer";
    }
};

TEST_F(SetupWindow, TheReadyPageShot)
{
    Release r;
    lt::put(r.t / "Game/setup-state.json", "{}");
    std::string a = r.t / "a.png", b = r.t / "b.png";
    std::map<std::string, std::string> env = {{"QELT_SETUP_SHOT", "2:done"}, {"QELT_SETUP_FOLDER", r.t / "Game"},
                                              {"QELT_SETUP_SHOT_OUT", a}, {"QELT_MENU_LANG", "en"}};
    ASSERT_EQ(r.run(env), 0) << r.output();
    // Only the output path changes between the two runs, so a difference in the files comes from
    // the drawing itself.
    env["QELT_SETUP_SHOT_OUT"] = b;
    ASSERT_EQ(r.run(env), 0) << r.output();
    ASSERT_TRUE(pngcheck_ok(a));
    // The same pixels on a second run (the clock stands still in shots).
    EXPECT_EQ(lt::get(a), lt::get(b));
    auto f = probe(a);
    EXPECT_EQ(f["size"], (std::vector<int>{1280, 720}));
    near(f["corner"], 0x090c1a, 3, "the art's corner");
    near(f["panel"], 0x0f1325, 0, "the panel");
    EXPECT_GT(f["count_2668eb"][0], 20000) << "the Play band";
    EXPECT_GT(f["count_5bc98a"][0], 500) << "the where card";
}

TEST_F(SetupWindow, TheBuildingPageShot)
{
    Release r;
    std::string a = r.t / "build.png";
    ASSERT_EQ(r.run({{"QELT_SETUP_SHOT", "2:build"}, {"QELT_SETUP_SHOT_OUT", a}, {"QELT_MENU_LANG", "en"}}), 0)
        << r.output();
    ASSERT_TRUE(pngcheck_ok(a));
    auto f = probe(a);
    EXPECT_EQ(f["green_blobs"], std::vector<int>{4}) << "four steps marked done";
    ASSERT_EQ(f["bar"].size(), 2u);
    // With a track 500 pixels long the fill should be 310, and 308 to 312 passes.
    EXPECT_NEAR(f["bar"][0], 0.62 * f["bar"][1], 2.0) << "the fill over 62 % of its track";
}

TEST_F(SetupWindow, TheChoosePageShotsInThreeLanguages)
{
    Release r;
    for (const char* lang : {"en", "ar", "ja"}) {
        SCOPED_TRACE(lang);
        std::string a = r.t / (std::string("choose-") + lang + ".png");
        ASSERT_EQ(r.run({{"QELT_SETUP_SHOT", "2"}, {"QELT_SETUP_SHOT_OUT", a}, {"QELT_MENU_LANG", lang}}), 0)
            << r.output();
        EXPECT_TRUE(pngcheck_ok(a));
        // Kept for a look where QELT_SETUP_SHOTS_KEEP names a folder.
        const char* keep = getenv("QELT_SETUP_SHOTS_KEEP");
        // An empty value counts as unset; otherwise the copy would go to the root folder.
        if (keep && *keep)
            lt::put(std::string(keep) + "/choose-" + lang + ".png", lt::get(a));
    }
}

TEST_F(SetupWindow, UnattendedRunOfAFailingScript)
{
    Release r;
    // Replaces the copied script with one that reports a step, then an error, and exits with 1;
    // the window must hand that code on and log it.
    lt::put(r.tool("prepare.py"), "print('step check')\nprint('error failed it broke')\nraise SystemExit(1)\n");
    lt::put(r.t / "copy/exefs/main", "x");
    EXPECT_EQ(r.run({{"QELT_SETUP_GO", "1"}, {"QELT_SETUP_SOURCE", r.t / "copy"}, {"QELT_SETUP_FOLDER", r.t / "g"}}), 1)
        << r.output();
    EXPECT_NE(r.output().find("setup: ended with code 1"), std::string::npos) << r.output();
}

// Closing the window while a run is active (SDL turns SIGTERM into its quit
// event) cancels the script and leaves with 0, even in an unattended run.
TEST_F(SetupWindow, ClosingDuringARunCancelsIt)
{
    Release r;
    std::string pidf = r.t / "script.pid";
    // The pid is written to a side file and renamed into place, so the file the test waits for is
    // complete as soon as it exists. The sleep outlasts the 30 seconds allowed for closing, so a
    // script that merely finished cannot look like a cancelled one.
    lt::put(r.tool("prepare.py"), "import os, time\nprint('step check', flush=True)\nopen('" + pidf +
                                      ".new', 'w').write(str(os.getpid()))\nos.replace('" + pidf + ".new', '" + pidf +
                                      "')\ntime.sleep(60)\n");
    lt::put(r.t / "copy/exefs/main", "x");
    int pid = r.start({{"QELT_SETUP_GO", "1"}, {"QELT_SETUP_SOURCE", r.t / "copy"}, {"QELT_SETUP_FOLDER", r.t / "g"}});
    ASSERT_GT(pid, 0);
    bool started = lt::wait_for([&] { return lt::exists(pidf); }, 30000);
    int script = started ? atoi(lt::get(pidf).c_str()) : -1;
    // Sent and waited for even when the script never started, so the window process is reaped
    // before the assertion below can leave the test.
    kill(pid, SIGTERM);
    EXPECT_EQ(Release::wait(pid, 30), 0) << r.output();
    ASSERT_TRUE(started) << r.output();
    EXPECT_TRUE(lt::wait_for([&] { return !lt::alive(script); }, 2000));
    // Reached only when the script started. With the fallback pid of -1, kill would signal every
    // process it may reach.
    if (lt::alive(script))
        kill(script, SIGKILL);
}

TEST_F(SetupWindow, UnattendedRunWithoutTheTools)
{
    Release r;
    // Only the preparation script goes; the run has to end with 1 by itself, as a hang would give
    // -1.
    unlink(r.tool("prepare.py").c_str());
    EXPECT_EQ(r.run({{"QELT_SETUP_GO", "1"}, {"QELT_SETUP_SOURCE", r.t / "copy"}, {"QELT_SETUP_FOLDER", r.t / "g"}}), 1)
        << r.output();
}

// Collects files depth first with paths relative to root, such as "exefs/main", which become the
// package's entry names. Folders get no entry of their own, so an empty one leaves no trace.
void tree(const std::string& root, const std::string& rel, std::vector<NupFile>& out)
{
    DIR* d = opendir((root + "/" + rel).c_str());
    ASSERT_NE(d, nullptr) << rel;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string p = rel + "/" + n;
        struct stat st;
        stat((root + "/" + p).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            tree(root, p, out);
        } else {
            NupFile f;
            f.path = p;
            f.data = lt::get(root + "/" + p);
            out.push_back(f);
        }
    }
    closedir(d);
}

void built_game_starts(const std::string& g)
{
    // Checked with EXPECT, so one run names all the missing files.
    for (const char* f : {"Qelt", "qeltgame.so", "qeltgame.id", "exefs/main", "setup-state.json", "logs/setup.log"})
        EXPECT_TRUE(lt::exists(g + "/" + f)) << f;
    EXPECT_TRUE(lt::exists(g + "/romfs/readme.txt"));
    EXPECT_TRUE(lt::exists(g + "/spirv"));
    int code = -1;
    // Starts the executable from the built folder, not the release's, with stderr merged so that a
    // failure shows its messages.
    std::string out = lt::run_out("QELT_GAME_DIR='" + g + "' QELT_GPU=null '" + g + "/Qelt' --check-game 2>&1", &code);
    EXPECT_EQ(code, 0) << out;
}

TEST_F(SetupWindow, UnattendedBuildsFromAFolderAndFromAPackage)
{
    Release r;
    std::string copy = r.t / "copy";
    lt::mkdirs(copy);
    ASSERT_EQ(system(("cp -r '" + kGame + "/exefs' '" + kGame + "/romfs' '" + copy + "/'").c_str()), 0);
    std::map<std::string, std::string> env = {{"QELT_SETUP_GO", "1"},
                                              {"QELT_SETUP_SOURCE", copy},
                                              {"QELT_SETUP_FOLDER", r.t / "Games"},
                                              {"QELT_PREPARE_PREBUILT", kGame},
                                              {"QELT_BACKGROUND_WINDOW", "1"}};
    ASSERT_EQ(r.run(env, 600), 0) << r.output();
    built_game_starts(r.t / "Games");

    std::vector<NupFile> files;
    tree(kGame, "exefs", files);
    tree(kGame, "romfs", files);
    lt::put(r.t / "copy.nup", nup_build(files));
    env["QELT_SETUP_SOURCE"] = r.t / "copy.nup";
    // A fresh folder, so that files of the first build cannot satisfy the checks of the second.
    env["QELT_SETUP_FOLDER"] = r.t / "FromPackage";
    ASSERT_EQ(r.run(env, 600), 0) << r.output();
    built_game_starts(r.t / "FromPackage");
}

}  // namespace
