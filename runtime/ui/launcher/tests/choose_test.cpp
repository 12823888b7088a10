// Choosing the copy and the game folder: the finder script's lines, the own
// browser's listing and moves, which chooser is used, and the game folder a
// chosen path gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher_fixture.h"
#include "ui/launcher/launcher_internal.h"

namespace {

// The texts below are English: the menu language is fixed before its first use.
const int g_lang = setenv("QELT_MENU_LANG", "en", 1);

// Asks for up to 20 entries, more than the 16 the finder keeps, so a list that grew past its limit
// would show in the size. The null third argument leaves out the running flag.
std::vector<FoundDump> found()
{
    FoundDump f[20];
    int n = finddumps_list(f, 20, nullptr);
    return std::vector<FoundDump>(f, f + n);
}

TEST(FindDumps, TheScriptsLines)
{
    // Three of these seven lines are stored: a.nup, the folder with a tab and the cut package. A
    // path that does not fit drops its whole line.
    std::string lines = "dump\tnup\t0\t/games/a.nup\n"
                        "dump\tfolder\t?\t/games/with\ttab\r\n"
                        "dump\tnup\t0\n"                       // no third tab: not a copy
                        "dump nup 0 /x\n"
                        "copy\tnup\t0\t/y\n"
                        "dump\tfolder\t0\t/" + std::string(1100, 'p') + "\n"   // longer than the field
                        "dump\tpackage-kind\tversion-longer-than-15\t/games/cut\n";
    // With these 16 lines there are 19 valid ones for 16 places: 3 from above and /more/0.nx to
    // /more/12.nx. The last three find no room.
    for (int i = 0; i < 16; i++)
        lines += "dump\tnx\t?\t/more/" + std::to_string(i) + ".nx\n";
    lt::Layout l("finddumps.py", "import sys\nprint(sys.argv[1:], file=sys.stderr)\nsys.stdout.write(open(__file__ + "
                                 "'.out').read())\n");
    lt::put(l.tool("finddumps.py.out"), lines);
    finddumps_reset();
    finddumps_start(l.exe_dir.c_str(), "");
    int running = 1;
    // Only the running flag matters here, so one slot is enough. The entries are read after the
    // script has ended, when the list no longer changes.
    ASSERT_TRUE(lt::wait_for([&] {
        FoundDump f[1];
        finddumps_list(f, 1, &running);
        return !running;
    }, 10000));
    std::vector<FoundDump> f = found();
    ASSERT_EQ(f.size(), 16u);
    EXPECT_STREQ(f[0].kind, "nup");
    EXPECT_STREQ(f[0].version, "0");
    EXPECT_STREQ(f[0].path, "/games/a.nup");
    // Only the first three tabs separate fields, so a later tab belongs to the path. The carriage
    // return at the line's end is removed.
    EXPECT_STREQ(f[1].path, "/games/with\ttab");
    // Unlike a path, a kind or version that is too long is cut and its line kept: the kind to 7
    // characters, the version to 15.
    EXPECT_STREQ(f[2].kind, "package");
    EXPECT_STREQ(f[2].version, "version-longer-");
    EXPECT_STREQ(f[2].path, "/games/cut");
    EXPECT_STREQ(f[15].path, "/more/12.nx");   // the 17th and later are not stored
    // Started once per process.
    finddumps_start(l.exe_dir.c_str(), "");
    EXPECT_EQ(found().size(), 16u);
    // The window takes the first copy whose version is known, never a "?".
    EXPECT_EQ(setup_auto_source(f.data(), (int)f.size()), 0);
    // The list passed here starts at the "?" folder. Alone it gives -1; with the package after it
    // the answer is 1, an index counted from the pointer passed, not from f[0].
    EXPECT_EQ(setup_auto_source(f.data() + 1, 1), -1);
    EXPECT_EQ(setup_auto_source(f.data() + 1, 2), 1);
    finddumps_reset();
}

TEST(FindDumps, NoToolsNoSearch)
{
    lt::TempDir bare;
    finddumps_reset();
    finddumps_start(bare.path.c_str(), "");
    // Starts at 1 so that the 0 expected below must have been written by finddumps_list. Nothing
    // waits here: without tools the search is already over when finddumps_start returns.
    int running = 1;
    FoundDump f[1];
    EXPECT_EQ(finddumps_list(f, 1, &running), 0);
    EXPECT_EQ(running, 0);
    finddumps_reset();
}

// Without its reader nobody would reap the script: it is killed.
TEST(FindDumps, AReaderThatCannotStartKillsTheScript)
{
    // The pid is written under another name and then renamed, so the test never reads a
    // half-written number. The long sleep means a script that was not killed would still be there
    // to be noticed.
    lt::Layout l("finddumps.py", "import os, time\nopen(__file__ + '.pid.new', 'w').write(str(os.getpid()))\n"
                                 "os.replace(__file__ + '.pid.new', __file__ + '.pid')\ntime.sleep(60)\n");
    finddumps_reset();
    // The failure is switched on only around this one start and off again at once, since later
    // tests need their threads.
    launcher_test_fail_threads(1);
    finddumps_start(l.exe_dir.c_str(), "");
    launcher_test_fail_threads(0);
    int running = 1;
    FoundDump f[1];
    // Read once, without waiting: the failed start itself must leave the search marked as ended.
    finddumps_list(f, 1, &running);
    EXPECT_EQ(running, 0);
    // Killed maybe before it wrote its pid; one left running writes it at once.
    lt::wait_for([&] { return lt::exists(l.tool("finddumps.py.pid")); }, 2000);
    if (lt::exists(l.tool("finddumps.py.pid"))) {
        EXPECT_FALSE(lt::alive(atoi(lt::get(l.tool("finddumps.py.pid")).c_str())));
    }
    finddumps_reset();
}

TEST(Browse, WhichFilesAreOffered)
{
    // The extensions are separated by ";" and carry no dot. Only the end of the name counts, in
    // either letter case, and the dot is required: "nup" fails while ".nup" passes. An empty list,
    // "*" and NULL let every name through.
    struct Case {
        const char* name;
        const char* exts;
        bool want;
    } cases[] = {
        {"game.nup", "nup;nx", true},   {"GAME.NX", "nup;nx", true},    {"nup", "nup;nx", false},
        {"a.nupx", "nup;nx", false},    {"a.nup.bak", "nup;nx", false}, {"x.nu", "nup;nx", false},
        {"anything", "", true},         {"anything", "*", true},        {"a.txt", nullptr, true},
        {"archive.tar.nx", "nup;nx", true}, {".nup", "nup;nx", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(browse_wanted(c.name, c.exts), c.want) << c.name << " / " << (c.exts ? c.exts : "NULL");
}

TEST(Browse, WhichChooser)
{
    // An unset or empty value leaves the choice to SteamTenfoot, while "0" turns the own browser
    // off even under Steam. The value is compared whole: "01" is not "0" and so turns it on.
    struct Case {
        const char* value;   // QELT_LAUNCHER_BROWSER, NULL unset
        const char* steam;   // SteamTenfoot
        int own;
    } cases[] = {
        {nullptr, nullptr, 0}, {"", nullptr, 0}, {"0", nullptr, 0}, {"01", nullptr, 1}, {"1", nullptr, 1},
        {"0", "1", 0},         {"", "1", 1},     {nullptr, "1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "unset") + (c.steam ? " steam" : ""));
        // A null value removes the variable, so no row inherits the setting of the row before it.
        lt::setenv_all("QELT_LAUNCHER_BROWSER", c.value);
        lt::setenv_all("SteamTenfoot", c.steam);
        EXPECT_EQ(browse_own_wanted(), c.own);
    }
    lt::setenv_all("QELT_LAUNCHER_BROWSER", nullptr);
    lt::setenv_all("SteamTenfoot", nullptr);
}

// Records what the browser reports through a callback of SDL's file dialog form. A list whose
// first entry is null means cancelled; a null list, SDL's sign for an error, leaves cancelled
// false and the path empty. The calls add up over several openings, while the other fields
// describe the last one. The object must outlive the browser opened with it.
struct Picked {
    int calls = 0;
    bool cancelled = false;
    std::string path;
    static void cb(void* ud, const char* const* files, int filter)
    {
        Picked* p = (Picked*)ud;
        EXPECT_EQ(filter, -1);
        p->calls++;
        p->cancelled = files && !files[0];
        p->path = files && files[0] ? files[0] : "";
    }
};

// Folders get a trailing "/", so one comparison checks the names, their order and which of them
// are folders.
std::vector<std::string> names()
{
    BrowseView v = browse_view();
    std::vector<std::string> out;
    for (int i = 0; i < v.n; i++)
        out.push_back(std::string(v.ent[i].name) + (v.ent[i].dir ? "/" : ""));
    return out;
}

TEST(Browse, ListingAndMoves)
{
    lt::TempDir t;
    std::string d = t / "copies";
    lt::put(d + "/b.nup", "x");
    lt::put(d + "/A.NX", "x");
    lt::put(d + "/notes.txt", "x");
    lt::put(d + "/nup", "x");
    lt::put(d + "/.hidden.nup", "x");
    lt::mkdirs(d + "/zeta");
    lt::mkdirs(d + "/Alpha");
    lt::mkdirs(d + "/.git");
    Picked p;
    browse_open_own(1, "Choose .nup file", d.c_str(), "nup;nx", Picked::cb, &p);
    EXPECT_EQ(browse_active(), 1);
    // Folders come before files, each group in name order. notes.txt and nup fail the extension
    // test; .hidden.nup has a wanted extension but is left out, like .git, because its name starts
    // with a dot.
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha/", "zeta/", "A.NX", "b.nup"}));
    EXPECT_STREQ(browse_view().focus, "");

    // Into a folder and up again: the folder left is the one to focus.
    browse_pick_entry(1);
    EXPECT_STREQ(browse_view().dir, (d + "/zeta").c_str());
    browse_back();
    EXPECT_STREQ(browse_view().dir, d.c_str());
    EXPECT_STREQ(browse_view().focus, "zeta");
    EXPECT_EQ(browse_view().focus_pending, 1);

    // A file is picked with its folder.
    browse_pick_entry(3);
    // Entry 3 is b.nup in the order checked above. A pick calls the callback once and closes the
    // browser.
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.path, d + "/b.nup");
    EXPECT_EQ(browse_active(), 0);

    // Folder mode lists folders only; up from a folder under "/" lists "/"
    // with it focused; back at "/" cancels.
    browse_open_own(0, "Build the game in", "/tmp", nullptr, Picked::cb, &p);
    // The test's own temporary folder lies in /tmp, so the list has at least one name to check.
    for (const std::string& n : names())
        EXPECT_EQ(n.back(), '/') << n;
    browse_up();
    EXPECT_STREQ(browse_view().dir, "/");
    EXPECT_STREQ(browse_view().focus, "tmp");
    browse_up();   // nothing above "/"
    EXPECT_STREQ(browse_view().dir, "/");
    browse_back();
    // One call came from the file pick and one from this cancel; moving between folders reports
    // nothing.
    EXPECT_EQ(p.calls, 2);
    EXPECT_TRUE(p.cancelled);
    EXPECT_EQ(browse_active(), 0);

    // A start that is no folder opens the home folder, trailing separators gone.
    std::string home = getenv("HOME") ? getenv("HOME") : "/";
    lt::setenv_all("HOME", (t.path + "//").c_str());
    browse_open_own(0, "t", (t / "missing").c_str(), nullptr, Picked::cb, &p);
    // HOME is needed only while the browser opens. It is put back before the checks so that a
    // failing one cannot leave it changed.
    lt::setenv_all("HOME", home.c_str());
    EXPECT_STREQ(browse_view().dir, t.path.c_str());
    browse_cancel();

    // A folder that cannot be listed says so; the moves still work.
    browse_open_own(0, "t", d.c_str(), nullptr, Picked::cb, &p);
    // Listed directly, because opening the browser at a missing folder would lead to the home
    // folder, as above.
    browse_list_folder((t / "gone").c_str());
    EXPECT_EQ(browse_view().unreadable, 1);
    browse_up();
    EXPECT_EQ(browse_view().unreadable, 0);
    // The parent comes from the path's text, so going up works, and "gone" is named as the focus,
    // although no such folder exists.
    EXPECT_STREQ(browse_view().focus, "gone");
    browse_cancel();
}

TEST(Browse, AThousandsOfEntriesFolderShowsTheFirst4096)
{
    lt::TempDir t;
    for (int i = 0; i < 5000; i++)
        lt::put(t / ("f" + std::to_string(i) + ".nup"), "");
    Picked p;
    browse_open_own(1, "t", t.path.c_str(), "nup", Picked::cb, &p);
    BrowseView v = browse_view();
    // 904 of the 5000 files are left out. The count and the flag are checked, not the names, since
    // a folder is not read in any fixed order.
    EXPECT_EQ(v.n, 4096);
    EXPECT_EQ(v.truncated, 1);
    browse_cancel();
}

TEST(Browse, PathsThatDoNotFitAreRefused)
{
    lt::TempDir t;
    Picked p;
    browse_open_own(0, "t", t.path.c_str(), nullptr, Picked::cb, &p);
    // The path has 1101 characters. Refusing it neither calls the callback nor closes the browser,
    // so the next pick still works.
    browse_pick(("/" + std::string(1100, 'a')).c_str());
    EXPECT_EQ(p.calls, 0);
    EXPECT_EQ(browse_active(), 1);
    browse_pick(t.path.c_str());
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.path, t.path);
}

TEST(SetFolder, WhichFolderAChoiceGives)
{
    lt::TempDir t;
    lt::mkdirs(t / "empty");
    lt::put(t / "full/readme.txt", "x");
    lt::put(t / "built/setup-state.json", "{}");
    lt::put(t / "built/other", "x");
    lt::put(t / "again/Qelt/setup-state.json", "{}");
    lt::put(t / "again/x", "x");
    // An empty or missing folder is used as it is, and so is one holding setup-state.json. Any
    // other folder with contents gets a Qelt folder inside it: "full" and "full/" both give
    // full/Qelt. For "again" the state file is found in again/Qelt, so that one counts as built
    // before.
    struct Case {
        std::string chosen, want;
        bool built_before;
    } cases[] = {
        {t / "empty", t / "empty", false},
        {t / "missing", t / "missing", false},
        {t / "full", t / "full/Qelt", false},
        {t / "full/", t / "full/Qelt", false},
        {t / "built", t / "built", true},
        {t / "again", t / "again/Qelt", true},
    };
    for (const Case& c : cases) {
        char out[1024];
        // Starts as the opposite of the expected answer, so a call that leaves it untouched fails
        // the check.
        bool before = !c.built_before;
        EXPECT_TRUE(setup_folder_for(c.chosen.c_str(), out, sizeof out, &before)) << c.chosen;
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(before, c.built_before) << c.chosen;
    }
    // A path that does not fit its field is refused whole.
    char out[1024] = "x";
    bool before = true;
    // With the temporary folder in front the path is longer than the 1024 bytes of out. Both
    // results start with other values, so the refusal must clear them itself.
    std::string deep = t / "full/" + std::string(1020, 'q');
    EXPECT_FALSE(setup_folder_for(deep.c_str(), out, sizeof out, &before));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(before);
}

TEST(Play, TheGameGetsAClearedEnvironment)
{
    lt::setenv_all("LD_LIBRARY_PATH", "/bundle/lib");
    lt::setenv_all("QELT_GAME_DIR_KEEP", "kept");
    lt::setenv_all("APPIMAGE", "/x.AppImage");
    char** env = setup_play_env();
    std::vector<std::string> e;
    for (char** p = env; *p; p++)
        e.push_back(*p);
    // The strings were copied into e first, because nothing may be read through env after this.
    SDL_free(env);
    lt::setenv_all("LD_LIBRARY_PATH", nullptr);
    lt::setenv_all("QELT_GAME_DIR_KEEP", nullptr);
    lt::setenv_all("APPIMAGE", nullptr);
    // rfind with position 0 looks only at the start of the string, so 0 would mean that the entry
    // begins with that name.
    for (const std::string& v : e)
        for (const char* gone : {"LD_LIBRARY_PATH=", "QELT_GAME_DIR=", "APPDIR=", "APPIMAGE=", "ARGV0=", "OWD="})
            EXPECT_NE(v.rfind(gone, 0), 0u) << v;
    // This name begins with QELT_GAME_DIR but is another variable: names must be matched up to the
    // "=", not by their beginning.
    EXPECT_NE(std::find(e.begin(), e.end(), "QELT_GAME_DIR_KEEP=kept"), e.end());
}

TEST(Play, StartsTheGameInItsFolder)
{
    lt::TempDir t;
    std::string folder = t / "Game dir";
    std::string rec = t / "rec";
    lt::put(folder + "/Qelt", "#!/bin/sh\n{ pwd -P; echo \"args $#\"; env; } > '" + rec + ".new'; mv '" + rec +
                                  ".new' '" + rec + "'\n",
            0755);
    lt::setenv_all("OWD", "/somewhere");
    char err[256] = "";
    int ok = setup_play((folder + "/Qelt").c_str(), folder.c_str(), err, sizeof err);
    lt::setenv_all("OWD", nullptr);
    ASSERT_EQ(ok, 1) << err;
    ASSERT_TRUE(lt::wait_for([&] { return lt::exists(rec); }, 10000));
    std::string r = lt::get(rec);
    char real[4096];
    // pwd -P prints the path with links resolved, so the expected folder has to be resolved as
    // well.
    ASSERT_NE(realpath(folder.c_str(), real), nullptr);
    EXPECT_EQ(r.substr(0, r.find('\n')), real);
    EXPECT_NE(r.find("\nargs 0\n"), std::string::npos);
    // The leading line break ties each name to the start of a line; otherwise it could match
    // inside another variable's name or value.
    for (const char* gone : {"\nLD_LIBRARY_PATH=", "\nQELT_GAME_DIR=", "\nAPPDIR=", "\nAPPIMAGE=", "\nARGV0=", "\nOWD="})
        EXPECT_EQ(r.find(gone), std::string::npos) << gone;
    EXPECT_NE(r.find("\nPATH="), std::string::npos) << "the rest of the environment stays";

    // A program that is not there: the reason, and nothing started.
    EXPECT_EQ(setup_play((t / "missing/Qelt").c_str(), folder.c_str(), err, sizeof err), 0);
    EXPECT_NE(std::string(err).find("missing/Qelt"), std::string::npos) << err;
}

TEST(SetupWords, TheFailureLine)
{
    // A known code selects the sentence, and the error text fills in its detail, such as the
    // folder or the size. An unknown or empty code gives the error text unchanged; codes are
    // case-sensitive, so "NOGAME" is unknown.
    struct Case {
        const char* code;
        const char* error;
        const char* want;
    } cases[] = {
        {"nogame", "/copies/x", "no exefs/main and romfs/ in /copies/x: choose the folder of your copy of the game"},
        {"space", "8.1 GB", "not enough free space: the build needs 8.1 GB"},
        {"cancelled", "", "cancelled"},
        {"stopped", "", "the setup stopped (more in logs/setup.log)"},
        {"no_setup", "", "the setup tools are missing (setup/ next to the program): extract the release again"},
        {"weird", "the raw words", "the raw words"},
        {"", "cannot start the setup reader: no thread", "cannot start the setup reader: no thread"},
        {"NOGAME", "as it is", "as it is"},
    };
    for (const Case& c : cases) {
        char out[1400];
        setup_failure_text(c.code, c.error, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.code;
    }
}

TEST(SetupWords, F11TogglesOncePerPress)
{
    // Only the first key-down counts. A held key sends repeats, which would otherwise switch back
    // and forth, and the release must not undo the press.
    struct Case {
        SDL_EventType type;
        SDL_Scancode key;
        bool repeat;
        bool toggles;
    } cases[] = {
        {SDL_EVENT_KEY_DOWN, SDL_SCANCODE_F11, false, true},
        {SDL_EVENT_KEY_DOWN, SDL_SCANCODE_F11, true, false},
        {SDL_EVENT_KEY_UP, SDL_SCANCODE_F11, false, false},
        {SDL_EVENT_KEY_DOWN, SDL_SCANCODE_F10, false, false},
    };
    for (const Case& c : cases) {
        SDL_Event e;
        // Clears the fields the test does not set, so the answer cannot depend on leftover stack
        // contents.
        SDL_zero(e);
        e.type = c.type;
        e.key.scancode = c.key;
        e.key.repeat = c.repeat;
        EXPECT_EQ(setup_f11_toggles(&e), c.toggles);
    }
}

}  // namespace
