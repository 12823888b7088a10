// qelt.ini: reading, the overlay's writers, the comment-keeping saver and the
// game folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/base/cfg.h"
#include "platform/platform.h"

extern char** environ;

namespace {

#define BOM "\xEF\xBB\xBF"

// The settings self-test's texts, byte for byte.
const char kTextA[] = BOM "# comment\r\n; another comment\r\n[display]\r\n  fullscreen = 0  \r\nPicture_Fit=stretch\r\n"
                          "[Display]\r\nGPU_name = \"My GPU 1\"\r\nQELT_Locale = de-DE\r\nlang =\r\ntrace = a\r\n"
                          "trace = b\r\nno_such_setting = 1\r\nno equals sign\r\nlast = no newline at the end";
const char kTextB[] = BOM "# my settings\r\n[display]\r\n  FULLSCREEN = 1\r\n; keep this\r\n\r\n[input]\r\n"
                          "# Gamepad motion controls (0 = off) and vibration (0 = off).\r\n# motion = 1\r\n"
                          "# rumble = 1\r\nrumble_curve = 0.6\r\n\r\n[files]\r\nromfs_mods = C:\\mods";
const char kTextC[] = BOM "# my settings\r\n[display]\r\n  FULLSCREEN = 0\r\n; keep this\r\n\r\n[input]\r\n"
                          "# Gamepad motion controls (0 = off) and vibration (0 = off).\r\n# motion = 1\r\n"
                          "motion = 0\r\n# rumble = 1\r\nrumble_curve = 0.6\r\nrumble_strength = 80\r\n\r\n"
                          "[files]\r\nromfs_mods = C:\\mods\r\n\r\n[audio]\r\nvolume = 40\r\n";
const char kTextD[] = "[audio]\n# volume = 100\n[input]\nmotion = 0\n";
const char kTextE[] = "[audio]\n# volume = 100\nvolume =\n[input]\nmotion = 0\n";
static_assert(sizeof kTextA - 1 == 235);
static_assert(sizeof kTextB - 1 == 212);
static_assert(sizeof kTextC - 1 == 272);
static_assert(sizeof kTextD - 1 == 42);
static_assert(sizeof kTextE - 1 == 51);

class CfgFile : public ::testing::Test {
protected:
    char dir_[64] = "/tmp/cfg-file-XXXXXX";
    std::string ini_;

    void SetUp() override
    {
        std::vector<std::string> names;
        for (char** e = environ; *e; e++)
            if (strncmp(*e, "QELT_", 5) == 0)
                names.emplace_back(*e, strcspn(*e, "="));
        for (const std::string& n : names)
            unsetenv(n.c_str());
        unsetenv("MORVANE_DATA");
        unsetenv("SteamDeck");
        ASSERT_NE(mkdtemp(dir_), nullptr);
        ini_ = std::string(dir_) + "/qelt.ini";
        // The device profile must not depend on the machine the tests run on.
        setenv("QELT_DEVICE_PROFILE", "desktop", 1);
        cfg_test_reset();
        cfg_exe_path_override = nullptr;
    }

    void TearDown() override
    {
        cfg_test_reset();
        cfg_exe_path_override = nullptr;
        std::string cmd = std::string("chmod -R u+w ") + dir_ + " 2>/dev/null; rm -rf " + dir_;
        (void)!system(cmd.c_str());
    }

    std::string path(const std::string& rel) const { return std::string(dir_) + "/" + rel; }

    static void put(const std::string& p, const std::string& text)
    {
        unlink(p.c_str());
        if (!text.empty())
            ASSERT_TRUE(plat_file_write(p.c_str(), text.data(), text.size())) << p;
    }

    // The file's bytes; "<missing>" when it does not exist.
    static std::string get(const std::string& p)
    {
        struct stat st;
        if (stat(p.c_str(), &st) != 0)
            return "<missing>";
        uint64_t n = 0;
        uint8_t* b = plat_file_read(p.c_str(), &n);
        std::string s = b ? std::string((const char*)b, n) : std::string();
        free(b);
        return s;
    }

    static int entry_pending(const char* key)
    {
        CfgOverlay* o = cfg_overlay();
        for (int i = 0; i < o->n_entries.load(); i++)
            if (strcmp(o->entries[i].key.load(), key) == 0)
                return o->entries[i].dirty | o->entries[i].removed;
        return -1;
    }
};

// ---- Reading ---------------------------------------------------------------------

TEST_F(CfgFile, ReadsThePlayersFile)
{
    put(ini_, kTextA);
    testing::internal::CaptureStderr();
    ASSERT_EQ(cfg_load(ini_.c_str()), 1);
    std::string log = testing::internal::GetCapturedStderr();

    struct Want {
        const char* name;
        const char* value;
    };
    const Want want[] = {
        {"QELT_FULLSCREEN", "0"},         // trimmed, lower-case key
        {"QELT_PICTURE_FIT", "stretch"},  // mixed case, no spaces
        {"QELT_GPU_NAME", "My GPU 1"},    // quotes removed, sections do not matter
        {"QELT_LOCALE", "de-DE"},         // prefix accepted in the file
        {"QELT_LANG", nullptr},           // an empty value is unset
        {"QELT_TRACE", "b"},              // the later line wins
        {"QELT_SHARPNESS", nullptr},
        {"QELT_comment", nullptr},
        {"QELT_NO_SUCH_SETTING", "1"},    // unknown keys are kept
        {"QELT_LAST", "no newline at the end"},
    };
    for (const Want& w : want) {
        if (w.value)
            EXPECT_STREQ(cfg_get(w.name), w.value) << w.name;
        else
            EXPECT_EQ(cfg_get(w.name), nullptr) << w.name;
    }
    EXPECT_NE(log.find("[host] cfg: qelt.ini line 13: no '=' in 'no equals sign'\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[host] cfg: qelt.ini line 12: 'NO_SUCH_SETTING' is not one of the settings' keys: still "
                       "read as QELT_NO_SUCH_SETTING (a misspelt name does nothing)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("'TRACE' is not"), std::string::npos) << log;

    setenv("QELT_FULLSCREEN", "1", 1);
    EXPECT_STREQ(cfg_get("QELT_FULLSCREEN"), "1");
    unsetenv("QELT_FULLSCREEN");
    EXPECT_STREQ(cfg_get("QELT_FULLSCREEN"), "0");

    unlink(ini_.c_str());
    EXPECT_EQ(cfg_load(ini_.c_str()), 0);
    EXPECT_EQ(cfg_get("QELT_FULLSCREEN"), nullptr);
}

TEST_F(CfgFile, ReaderEdgeCases)
{
    // A CR alone is trailing white space; a value of one quote keeps it; a NUL
    // ends the text; a key that is only the prefix is ignored.
    std::string text = std::string("fps = 30\r\nvolume=\"\r\nqelt_=5\r\n\"mute\" = 1\nmotion = 0\n") +
                       std::string("\0touch = 0\n", 11);
    put(ini_, text);
    ASSERT_EQ(cfg_load(ini_.c_str()), 1);
    EXPECT_STREQ(cfg_get("QELT_FPS"), "30");
    EXPECT_STREQ(cfg_get("QELT_VOLUME"), "\"");
    EXPECT_EQ(cfg_get("QELT_"), nullptr);
    EXPECT_STREQ(cfg_get("QELT_MOTION"), "0");
    EXPECT_EQ(cfg_get("QELT_TOUCH"), nullptr);
    EXPECT_EQ(cfg_overlay()->n_entries.load(), 4); // FPS, VOLUME, "MUTE" (quoted key), MOTION

    // Empty file: not read. More than 512 keys: the rest is dropped.
    put(ini_, "");
    FILE* f = fopen(ini_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(cfg_load(ini_.c_str()), 0);
    std::string many;
    for (int i = 0; i < 600; i++)
        many += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    put(ini_, many);
    testing::internal::CaptureStderr();
    ASSERT_EQ(cfg_load(ini_.c_str()), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cfg_overlay()->n_entries.load(), CFG_MAX_ENTRIES);
    EXPECT_STREQ(cfg_get("QELT_K511"), "511");
    EXPECT_EQ(cfg_get("QELT_K512"), nullptr);
}

// ---- Writers -------------------------------------------------------------------------

TEST_F(CfgFile, SetResetAndVersion)
{
    uint32_t v0 = cfg_version();
    cfg_set("QELT_VOLUME", "40");
    cfg_set("QELT_VOLUME", "40"); // unchanged still counts
    cfg_set("qelt_volume", "1");  // ignored: prefix is exact
    cfg_set("QELT_VOLUME", nullptr);
    cfg_set("QELT_FPS", "30");
    EXPECT_EQ(cfg_version(), v0 + 3);
    const char* kept = cfg_get("QELT_VOLUME");
    cfg_set("QELT_volume", "90"); // the key is upper-cased
    EXPECT_STREQ(cfg_get("QELT_VOLUME"), "90");
    EXPECT_STREQ(kept, "40"); // a handed-out text stays valid

    // The environment wins over cfg_set and returns the set value when removed.
    setenv("QELT_VOLUME", "70", 1);
    EXPECT_STREQ(cfg_get("QELT_VOLUME"), "70");
    const char* keys[] = {"qelt_volume", "FPS", "NEVER_SET", nullptr, ""};
    uint32_t v1 = cfg_version();
    EXPECT_EQ(cfg_reset(keys, 5), 1); // VOLUME is pinned, FPS loses its value
    EXPECT_EQ(cfg_version(), v1 + 1);
    unsetenv("QELT_VOLUME");
    EXPECT_STREQ(cfg_get("QELT_VOLUME"), "90");
    EXPECT_EQ(cfg_get("QELT_FPS"), nullptr);
    EXPECT_EQ(entry_pending("NEVER_SET"), 1); // its lines go at the next save
    EXPECT_EQ(cfg_reset(keys + 1, 1), 0);     // nothing left to drop
    EXPECT_EQ(cfg_version(), v1 + 1);

    // Keys are cut to 63 bytes; the overlay holds 512 entries at most.
    std::string longname = "QELT_" + std::string(70, 'A');
    cfg_set(longname.c_str(), "1");
    EXPECT_STREQ(cfg_get(("QELT_" + std::string(63, 'A')).c_str()), "1");
    for (int i = 0; i < 600; i++)
        cfg_set(("QELT_X" + std::to_string(i)).c_str(), "1");
    EXPECT_EQ(cfg_overlay()->n_entries.load(), CFG_MAX_ENTRIES);
}

// A value set or cleared in the environment through plat_setenv moves the
// version, so that caches keyed on it read the new value once.
TEST_F(CfgFile, AnEnvironmentChangeMovesTheVersion)
{
    uint32_t v = cfg_version();
    ASSERT_EQ(plat_setenv("QELT_TURBO", "hold"), 1);
    EXPECT_EQ(cfg_version(), v + 1);
    EXPECT_STREQ(cfg_value("QELT_TURBO"), "hold");
    ASSERT_EQ(plat_setenv("QELT_TURBO", ""), 1);
    EXPECT_EQ(cfg_version(), v + 2);
    EXPECT_EQ(cfg_version(), v + 2) << "reading counts nothing";
}

TEST_F(CfgFile, ReloadKeyTakesTheFilesValue)
{
    put(ini_, "[audio]\nvolume = 30\nvolume =\n");
    std::string exe = path("qelt");
    cfg_exe_path_override = exe.c_str();
    testing::internal::CaptureStderr();
    cfg_init();
    testing::internal::GetCapturedStderr();
    cfg_set("QELT_VOLUME", "50");
    uint32_t v = cfg_version();
    EXPECT_EQ(cfg_reload_key("QELT_volume"), 1);
    EXPECT_STREQ(cfg_get("QELT_VOLUME"), "30");
    EXPECT_EQ(cfg_version(), v + 1);
    EXPECT_EQ(entry_pending("VOLUME"), 0);
    EXPECT_EQ(cfg_reload_key("VOLUME"), 1); // same value: no change counted
    EXPECT_EQ(cfg_version(), v + 1);

    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg_reload_key("QELT_FPS"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[host] cfg: could not reload QELT_FPS from " + ini_ + "; keeping its previous value\n");
    EXPECT_EQ(cfg_reload_key(""), 0);
    EXPECT_EQ(cfg_reload_key(std::string(64, 'A').c_str()), 0);
}

// Readers take no lock while a writer appends and replaces values: every text
// they see is whole and one that was really set.
TEST_F(CfgFile, ReadersRunBesideAWriter)
{
    std::atomic<int> stop{0}, bad{0};
    auto reader = [&] {
        while (!stop.load()) {
            for (int i = 0; i < 300; i += 7) {
                std::string name = "QELT_R" + std::to_string(i);
                const char* v = cfg_get(name.c_str());
                if (v && std::string(v) != std::to_string(i) && std::string(v) != "x" + std::to_string(i))
                    bad++;
            }
        }
    };
    std::thread t1(reader), t2(reader);
    for (int i = 0; i < 300; i++)
        cfg_set(("QELT_R" + std::to_string(i)).c_str(), std::to_string(i).c_str());
    for (int i = 0; i < 300; i++)
        cfg_set(("QELT_R" + std::to_string(i)).c_str(), ("x" + std::to_string(i)).c_str());
    stop = 1;
    t1.join();
    t2.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_STREQ(cfg_get("QELT_R299"), "x299");
}

// ---- Saving ---------------------------------------------------------------------------

struct SaveCase {
    const char* name;
    std::string before; // empty: no file
    std::vector<std::pair<const char*, const char*>> sets;
    std::vector<const char*> resets;
    std::string after;
};

TEST_F(CfgFile, SaverEditsTheFileInPlace)
{
    const SaveCase cases[] = {
        {"self-test text B to C", kTextB,
         {{"QELT_FULLSCREEN", "0"}, {"QELT_MOTION", "0"}, {"QELT_RUMBLE_STRENGTH", "80"}, {"QELT_VOLUME", "40"}},
         {}, kTextC},
        {"new file: section and key", "", {{"QELT_VOLUME", "90"}}, {}, "[audio]\nvolume = 90\n"},
        {"the last line of a key is the one rewritten", "[display]\nFPS = 30\nvrr = 1\nfps=60\n",
         {{"QELT_FPS", "30"}}, {}, "[display]\nFPS = 30\nvrr = 1\nfps = 30\n"},
        {"indentation, key as written, prefix", "[display]\n\t QELT_Fps\t= 60 # sixty\n", {{"QELT_FPS", "30"}}, {},
         "[display]\n\t QELT_Fps = 30\n"},
        {"byte-order mark on a rewritten first line", BOM "fps = 60\n", {{"QELT_FPS", "30"}}, {}, BOM "fps = 30\n"},
        {"after the section's last non-empty line", "[Display]\nvrr = 1\n\n[audio]\nvolume = 5\n",
         {{"QELT_FULLSCREEN", "1"}}, {}, "[Display]\nvrr = 1\nfullscreen = 1\n\n[audio]\nvolume = 5\n"},
        {"after a commented-out line of the key", "[Display]\n;fullscreen = 0\nvrr = 1\n\n",
         {{"QELT_FULLSCREEN", "1"}}, {}, "[Display]\n;fullscreen = 0\nfullscreen = 1\nvrr = 1\n\n"},
        {"a commented key outside its section does not count", "# fullscreen = 0\n[display]\nvrr = 1\n",
         {{"QELT_FULLSCREEN", "1"}}, {}, "# fullscreen = 0\n[display]\nvrr = 1\nfullscreen = 1\n"},
        {"a section of empty lines: under the header", "[audio]\n\n\n[input]\n", {{"QELT_VOLUME", "7"}}, {},
         "[audio]\nvolume = 7\n\n\n[input]\n"},
        {"missing sections grouped under one header", "x = 1",
         {{"QELT_VOLUME", "40"}, {"QELT_FPS", "30"}, {"QELT_MUTE", "1"}}, {},
         "x = 1\n\n[audio]\nvolume = 40\nmute = 1\n\n[display]\nfps = 30\n"},
        {"keys without a section go to the end alone", "[display]\nfps = 60", {{"QELT_SHOTS", "1"}, {"QELT_MYSTERY", "x"}},
         {}, "[display]\nfps = 60\nshots = 1\nmystery = x\n"},
        {"CR LF file, rewrite of a last line without line end", "[display]\r\nfps = 60",
         {{"QELT_FPS", "30"}, {"QELT_VRR", "1"}}, {}, "[display]\r\nfps = 30\r\nvrr = 1\r\n"},
        {"a lone CR LF makes every added line CR LF", "a = 1\nb = 2\r\n", {{"QELT_FPS", "30"}}, {},
         "a = 1\nb = 2\r\n\r\n[display]\r\nfps = 30\r\n"},
        {"reset removes every active line, comments stay", "[audio]\nvolume = 1\n# volume = 2\nVOLUME=3\nmute = 0\n",
         {}, {"VOLUME"}, "[audio]\n# volume = 2\nmute = 0\n"},
        {"reset of a key without a table row", "[audio]\nnot_in_table = 1\nmute = 0\n", {}, {"not_in_table"},
         "[audio]\nmute = 0\n"},
        {"game folder in quotes", "", {{"QELT_GAME_DIR", "/games/x y"}}, {}, "[launcher]\ngame_dir = \"/games/x y\"\n"},
        {"bindings belong to input", "[input]\nmotion = 1\n", {{"QELT_BIND_A", "key:A"}}, {},
         "[input]\nmotion = 1\nbind_a = key:A\n"},
        {"removing the only line leaves an empty file", "volume = 5\n", {}, {"VOLUME"}, ""},
        {"unknown key lines, odd lines stay byte for byte", "weird line\n  [display] \nfoo-bar = 2\nfps = 60\n",
         {{"QELT_FPS", "30"}}, {}, "weird line\n  [display] \nfoo-bar = 2\nfps = 30\n"},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        put(ini_, c.before);
        testing::internal::CaptureStderr();
        cfg_load(ini_.c_str());
        testing::internal::GetCapturedStderr();
        for (auto& [k, v] : c.sets)
            cfg_set(k, v);
        if (!c.resets.empty())
            cfg_reset(c.resets.data(), (int)c.resets.size());
        ASSERT_EQ(cfg_save_to(ini_.c_str()), 1);
        EXPECT_EQ(cfg_last_save_ok(), 1);
        EXPECT_EQ(get(ini_), c.after);
        // Nothing pending now: a second save leaves the file alone.
        ASSERT_EQ(cfg_save_to(ini_.c_str()), 1);
        EXPECT_EQ(get(ini_), c.after);
        // And what was written reads back.
        ASSERT_EQ(cfg_load(ini_.c_str()), c.after.empty() ? 0 : 1);
        for (auto& [k, v] : c.sets)
            EXPECT_STREQ(cfg_get(k), v) << k;
        for (const char* k : c.resets)
            EXPECT_EQ(cfg_get((std::string("QELT_") + k).c_str()), nullptr) << k;
    }
}

// Files on which the reader and the saver could see different lines: whatever
// the save writes must read back as the value that was set (null: the key is
// absent, as an empty value reads), and the bytes the reader never sees stay.
TEST_F(CfgFile, WhatASaveWritesReadsBack)
{
    struct Case {
        const char* name;
        std::string before;
        const char* key;
        const char* value;
        const char* reads; // what cfg_get gives after reading the file again
        std::string after; // the file; empty: not checked
    };
    const std::string nul(1, '\0');
    const std::string blanks(1100, ' ');
    const Case cases[] = {
        {"a key line after a NUL byte is not the key's line", "[display]\nfps = 30\nvrr = 1" + nul + "\nfps = 45\n",
         "QELT_FPS", "60", "60", "[display]\nfps = 60\nvrr = 1" + nul + "\nfps = 45\n"},
        {"a new key goes before the NUL byte", "[display]\nvrr = 1\n" + nul + "[display]\nfps = 45\n", "QELT_FPS",
         "60", "60", "[display]\nvrr = 1\nfps = 60\n" + nul + "[display]\nfps = 45\n"},
        {"a NUL inside a line ends it", "[display]\nvrr = 1" + nul + "\nfps = 45\n", "QELT_FPS", "60", "60",
         "[display]\nvrr = 1\nfps = 60\n" + nul + "\nfps = 45\n"},
        {"a byte-order mark on a later line is part of its key", "[display]\nvrr = 1\n" BOM "fps = 30\n",
         "QELT_FPS", "60", "60", ""},
        {"the byte-order mark at the start still counts", BOM "fps = 30\n", "QELT_FPS", "60", "60",
         BOM "fps = 60\n"},
        {"a key line past the first 1023 bytes", "[display]\nvrr = 1\n" + blanks + "fps = 30\n[audio]\n", "QELT_FPS",
         "60", "60", "[display]\nvrr = 1\n" + blanks + "fps = 60\n[audio]\n"},
        {"a CR between key and '='", "[display]\nvrr = 1\n[audio]\nfps\t\r= 30\n", "QELT_FPS", "60", "60",
         "[display]\nvrr = 1\n[audio]\nfps\t\r = 60\n"},
        {"blanks around a value", "[display]\ngpu_name = x\n", "QELT_GPU_NAME", " My GPU ", " My GPU ",
         "[display]\ngpu_name = \" My GPU \"\n"},
        {"a value in quotes", "", "QELT_GPU_NAME", "\"x\"", "\"x\"", "gpu_name = \"\"x\"\"\n"},
        {"an empty value over two lines of the key", "fps = 30\nfps = 45\n", "QELT_FPS", "", nullptr,
         "fps = \nfps = \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(ini_, c.before);
        testing::internal::CaptureStderr();
        cfg_load(ini_.c_str());
        cfg_set(c.key, c.value);
        EXPECT_EQ(cfg_save_to(ini_.c_str()), 1);
        ASSERT_EQ(cfg_load(ini_.c_str()), 1);
        testing::internal::GetCapturedStderr();
        if (c.reads) {
            EXPECT_STREQ(cfg_get(c.key), c.reads);
        } else {
            EXPECT_EQ(cfg_get(c.key), nullptr);
        }
        if (!c.after.empty())
            EXPECT_EQ(get(ini_), c.after);
    }
}

TEST_F(CfgFile, ValuesWithALineBreakAreRefused)
{
    put(ini_, "[display]\nfps = 30\n");
    ASSERT_EQ(cfg_load(ini_.c_str()), 1);
    for (const char* v : {"60\nvolume = 5", "60\r", "6\r0"}) {
        SCOPED_TRACE(v);
        uint32_t ver = cfg_version();
        testing::internal::CaptureStderr();
        cfg_set("QELT_FPS", v);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[host] cfg: QELT_FPS refused: its value holds a line break\n");
        EXPECT_STREQ(cfg_get("QELT_FPS"), "30");
        EXPECT_EQ(cfg_version(), ver);
        EXPECT_EQ(entry_pending("FPS"), 0);
    }
    EXPECT_EQ(cfg_save_to(ini_.c_str()), 1);
    EXPECT_EQ(get(ini_), "[display]\nfps = 30\n");
}

// A key the file would read back as another key, or as no key at all, would
// change another setting at the next start: cfg_set refuses it.
TEST_F(CfgFile, KeysTheFileCannotHoldAreRefused)
{
    const std::string before = "[display]\nfps = 30\n";
    for (const char* name : {"QELT_FPS=1", "QELT_QELT_FPS", "QELT_qelt_FPS", "QELT_#FPS", "QELT_[AUDIO]",
                             "QELT_FPS\t", "QELT_F PS"}) {
        SCOPED_TRACE(name);
        put(ini_, before);
        ASSERT_EQ(cfg_load(ini_.c_str()), 1);
        uint32_t ver = cfg_version();
        testing::internal::CaptureStderr();
        cfg_set(name, "60");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("[host] cfg: ") + name + " refused: a key is letters, digits and '_' only, without a "
                  "second QELT_\n");
        EXPECT_EQ(cfg_version(), ver);
        EXPECT_EQ(cfg_save_to(ini_.c_str()), 1);
        EXPECT_EQ(get(ini_), before);
        testing::internal::CaptureStderr();
        ASSERT_EQ(cfg_load(ini_.c_str()), 1);
        testing::internal::GetCapturedStderr();
        EXPECT_STREQ(cfg_get("QELT_FPS"), "30");
    }
    // Keys of the table's shape still go in.
    cfg_set("QELT_Vk_Present_2", "fifo");
    EXPECT_STREQ(cfg_get("QELT_VK_PRESENT_2"), "fifo");
}

TEST_F(CfgFile, ResetSequenceOfTheSelfTest)
{
    put(ini_, kTextD);
    ASSERT_EQ(cfg_load(ini_.c_str()), 1);
    cfg_set("QELT_VOLUME", "40");
    ASSERT_EQ(cfg_save_to(ini_.c_str()), 1);
    EXPECT_EQ(get(ini_), "[audio]\n# volume = 100\nvolume = 40\n[input]\nmotion = 0\n");

    const char* keys[] = {"VOLUME"};
    uint32_t v = cfg_version();
    EXPECT_EQ(cfg_reset(keys, 1), 1);
    EXPECT_GT(cfg_version(), v);
    EXPECT_EQ(cfg_get("QELT_VOLUME"), nullptr);
    EXPECT_EQ(cfg_reset(keys, 1), 0);
    ASSERT_EQ(cfg_save_to(ini_.c_str()), 1);
    EXPECT_EQ(get(ini_), kTextD);

    cfg_set("QELT_VOLUME", "55");
    EXPECT_EQ(cfg_reset(keys, 1), 1);
    EXPECT_EQ(cfg_get("QELT_VOLUME"), nullptr);
    cfg_set("QELT_VOLUME", "60"); // reset then set before the save: the set wins
    ASSERT_EQ(cfg_save_to(ini_.c_str()), 1);
    EXPECT_STREQ(cfg_get("QELT_VOLUME"), "60");
    EXPECT_EQ(get(ini_), "[audio]\n# volume = 100\nvolume = 60\n[input]\nmotion = 0\n");

    // A key whose line has an empty value is still removed from the file.
    put(ini_, kTextE);
    ASSERT_EQ(cfg_load(ini_.c_str()), 1);
    EXPECT_EQ(cfg_get("QELT_VOLUME"), nullptr);
    EXPECT_EQ(cfg_reset(keys, 1), 0);
    ASSERT_EQ(cfg_save_to(ini_.c_str()), 1);
    EXPECT_EQ(get(ini_), kTextD);

    // A key pinned by the environment is skipped: value and line stay.
    cfg_set("QELT_VOLUME", "60");
    ASSERT_EQ(cfg_save_to(ini_.c_str()), 1);
    ASSERT_EQ(cfg_load(ini_.c_str()), 1);
    setenv("QELT_VOLUME", "70", 1);
    EXPECT_EQ(cfg_reset(keys, 1), 0);
    unsetenv("QELT_VOLUME");
    EXPECT_STREQ(cfg_get("QELT_VOLUME"), "60");
    ASSERT_EQ(cfg_save_to(ini_.c_str()), 1);
    EXPECT_NE(get(ini_).find("\nvolume = 60\n"), std::string::npos);
}

// The byte-order mark belongs to the file, not to its first line: a reset that
// removes that line keeps the mark in front of what follows.
TEST_F(CfgFile, RemovingTheFirstLineKeepsTheByteOrderMark)
{
    const char* keys[] = {"FPS"};
    put(ini_, BOM "fps = 30\r\nvrr = 1\r\n");
    ASSERT_EQ(cfg_load(ini_.c_str()), 1);
    EXPECT_EQ(cfg_reset(keys, 1), 1);
    ASSERT_EQ(cfg_save_to(ini_.c_str()), 1);
    EXPECT_EQ(get(ini_), BOM "vrr = 1\r\n");

    // The same when the file held nothing else, and a new key comes after it.
    put(ini_, BOM "fps = 30");
    ASSERT_EQ(cfg_load(ini_.c_str()), 1);
    EXPECT_EQ(cfg_reset(keys, 1), 1);
    cfg_set("QELT_TRACE_UBO", "1");
    ASSERT_EQ(cfg_save_to(ini_.c_str()), 1);
    EXPECT_EQ(get(ini_), BOM "\ntrace_ubo = 1\n");
}

TEST_F(CfgFile, FailedSavesKeepTheChangesPending)
{
    put(ini_, kTextD);
    ASSERT_EQ(cfg_load(ini_.c_str()), 1);
    std::string missing = path("no-such-dir/qelt.ini");

    // Nothing pending: success without touching anything, even an unwritable path.
    EXPECT_EQ(cfg_save_to(missing.c_str()), 1);
    EXPECT_EQ(get(missing), "<missing>");

    cfg_set("QELT_VOLUME", "20");
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg_save_to(missing.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[host] cfg: cannot write " + missing + "\n");
    EXPECT_EQ(cfg_last_save_ok(), 0);
    EXPECT_STREQ(cfg_get("QELT_VOLUME"), "20");
    EXPECT_EQ(entry_pending("VOLUME"), 1);

    // A target that exists but cannot be read: nothing written at all.
    std::string dir_target = path("a-folder");
    ASSERT_EQ(mkdir(dir_target.c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg_save_to(dir_target.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[host] cfg: cannot read " + dir_target + ", nothing written\n");

    // The retry writes what the failures kept.
    EXPECT_EQ(cfg_save_to(ini_.c_str()), 1);
    EXPECT_EQ(cfg_last_save_ok(), 1);
    EXPECT_EQ(get(ini_), "[audio]\n# volume = 100\nvolume = 20\n[input]\nmotion = 0\n");
    EXPECT_EQ(entry_pending("VOLUME"), 0);

    // cfg_save without a known settings file.
    cfg_set("QELT_VOLUME", "21");
    EXPECT_EQ(cfg_save(), 0);
    EXPECT_EQ(cfg_last_save_ok(), 0);
}

// ---- Start-up and the game folder --------------------------------------------------------

class CfgGameDir : public CfgFile {
protected:
    std::string exe_;

    void init()
    {
        exe_ = path("qelt");
        cfg_exe_path_override = exe_.c_str();
        testing::internal::CaptureStderr();
        cfg_init();
        log_ = testing::internal::GetCapturedStderr();
    }
    std::string log_;
};

TEST_F(CfgGameDir, BesideTheExecutable)
{
    put(ini_, "fps = 30\nvolume = 10\n");
    setenv("QELT_VOLUME", "11", 1);
    init();
    EXPECT_STREQ(cfg_game_dir(), dir_);
    EXPECT_STREQ(cfg_get("QELT_FPS"), "30");
    EXPECT_EQ(log_, "[host] cfg: read " + ini_ + ": 2 keys\n[host] cfg: QELT_VOLUME is set in the environment and "
                    "overrides qelt.ini\n");
    cfg_set("QELT_MUTE", "1");
    EXPECT_EQ(cfg_save(), 1);
    EXPECT_EQ(get(ini_), "fps = 30\nvolume = 10\n\n[audio]\nmute = 1\n");
    // Later calls do nothing.
    put(ini_, "fps = 60\n");
    cfg_init();
    EXPECT_STREQ(cfg_get("QELT_FPS"), "30");
}

TEST_F(CfgGameDir, NoFileAndNoExecutableFolder)
{
    init();
    EXPECT_EQ(log_, "[host] cfg: no settings file at " + ini_ + "\n");
    cfg_set("QELT_FPS", "30");
    EXPECT_EQ(cfg_save(), 1);
    EXPECT_EQ(get(ini_), "[display]\nfps = 30\n");

    cfg_test_reset();
    cfg_exe_path_override = "qelt-without-folder";
    cfg_init();
    EXPECT_STREQ(cfg_game_dir(), "");
    EXPECT_EQ(cfg_save(), 0);
}

TEST_F(CfgGameDir, RedirectedByTheEnvironmentFileOrLauncher)
{
    struct Case {
        const char* name;
        const char* env;      // QELT_GAME_DIR
        const char* file;     // the line in the qelt.ini beside the executable
        const char* morvane;  // MORVANE_DATA
        const char* want_rel; // expected folder below the temporary one
    };
    const Case cases[] = {
        {"relative, from the environment", "games/x", nullptr, nullptr, "games/x"},
        {"from the file, quoted", nullptr, "game_dir = \"games/y\"", nullptr, "games/y"},
        {"environment beats the file", "games/x", "game_dir = games/y", nullptr, "games/x"},
        {"the launcher's variable", nullptr, nullptr, "games/z", "games/z"},
        {"file beats the launcher", nullptr, "game_dir = games/y", "games/z", "games/y"},
        {"empty variable: the launcher", "", "game_dir = games/y", "games/z", "games/z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg_test_reset();
        unsetenv("QELT_GAME_DIR");
        unsetenv("MORVANE_DATA");
        put(ini_, std::string("fps = 30\n") + (c.file ? c.file : "") + "\n");
        std::string target = path(c.want_rel);
        std::string cmd = "mkdir -p " + target;
        ASSERT_EQ(system(cmd.c_str()), 0);
        put(target + "/qelt.ini", "volume = 5\n");
        if (c.env)
            setenv("QELT_GAME_DIR", c.env, 1);
        if (c.morvane)
            setenv("MORVANE_DATA", c.morvane, 1);
        init();
        EXPECT_EQ(std::string(cfg_game_dir()), target);
        EXPECT_EQ(cfg_game_dir_invalid(), 0);
        // Only the redirected folder's settings apply, plus the folder itself.
        EXPECT_EQ(cfg_get("QELT_FPS"), nullptr);
        EXPECT_STREQ(cfg_get("QELT_VOLUME"), "5");
        EXPECT_EQ(entry_pending("GAME_DIR"), 0);
        EXPECT_NE(log_.find("[host] cfg: game directory " + target + " (settings " + target + "/qelt.ini)\n"),
                  std::string::npos)
            << log_;
        // Saves go to the redirected file.
        cfg_set("QELT_MUTE", "1");
        EXPECT_EQ(cfg_save(), 1);
        EXPECT_EQ(get(target + "/qelt.ini"), "volume = 5\n\n[audio]\nmute = 1\n");
    }
    unsetenv("QELT_GAME_DIR");
    unsetenv("MORVANE_DATA");
}

TEST_F(CfgGameDir, RequestsOverTheLimitAreRejected)
{
    struct Case {
        std::string req;
        int valid;
    };
    const Case cases[] = {
        {"/" + std::string(767, 'a'), 1},
        {"/" + std::string(768, 'a'), 0},
        {"/games/with\nnewline", 0},
        {"C:\\games", 1},
        {"\\\\server\\games", 1},
        {std::string(768 - strlen(dir_) - 1, 'r'), 1}, // relative: counted after joining
        {std::string(768 - strlen(dir_), 'r'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.req.size());
        cfg_test_reset();
        put(ini_, "");
        setenv("QELT_GAME_DIR", c.req.c_str(), 1);
        init();
        EXPECT_EQ(cfg_game_dir_invalid(), !c.valid);
        if (c.valid) {
            EXPECT_NE(std::string(cfg_game_dir()), dir_);
        } else {
            EXPECT_STREQ(cfg_game_dir(), dir_);
            EXPECT_EQ(log_, "[host] cfg: no settings file at " + ini_ +
                                "\n[host] cfg: invalid game directory: maximum 768 UTF-8 bytes, no newlines; using " +
                                dir_ + "\n");
        }
    }
    unsetenv("QELT_GAME_DIR");
}

TEST_F(CfgGameDir, SelectingAFolderForTheNextStart)
{
    put(ini_, "# mine\n[display]\nfps = 30\n");
    init();
    cfg_set("QELT_VOLUME", "40"); // pending: saved first

    EXPECT_EQ(cfg_select_game_dir(("/" + std::string(768, 'a')).c_str()), 0);
    EXPECT_EQ(cfg_game_dir_invalid(), 1);
    // A CR is refused like a line feed, not reported as saved.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg_select_game_dir("/games/a\rb"), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cfg: game directory rejected"), std::string::npos);
    EXPECT_EQ(cfg_game_dir_invalid(), 1);
    EXPECT_EQ(cfg_select_game_dir("games/x"), 1);
    EXPECT_EQ(cfg_game_dir_invalid(), 0);
    EXPECT_STREQ(cfg_game_dir(), dir_); // applies at the next start
    std::string target = path("games/x");
    EXPECT_EQ(get(ini_), "# mine\n[display]\nfps = 30\n\n[audio]\nvolume = 40\n\n[launcher]\ngame_dir = \"" +
                             target + "\"\n");

    // The next start follows it; the value read back has no quotes.
    cfg_test_reset();
    init();
    EXPECT_EQ(std::string(cfg_game_dir()), target);

    // Pinned by the environment: nothing is written.
    cfg_test_reset();
    put(ini_, "fps = 30\n");
    setenv("QELT_GAME_DIR", dir_, 1);
    init();
    EXPECT_EQ(cfg_select_game_dir("games/y"), 0);
    EXPECT_EQ(get(ini_), "fps = 30\n");
    unsetenv("QELT_GAME_DIR");
}

TEST_F(CfgGameDir, AFailedSelectionPutsTheOldFolderBack)
{
    // The executable's folder is missing, so the qelt.ini beside it cannot be written.
    std::string exe = path("gone/qelt");
    cfg_exe_path_override = exe.c_str();
    testing::internal::CaptureStderr();
    cfg_init();
    EXPECT_EQ(cfg_select_game_dir("/games/new"), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cfg_get("QELT_GAME_DIR"), nullptr);
    EXPECT_EQ(cfg_last_save_ok(), 0);

    // A redirected folder takes the pending save; the entry GAME_DIR it holds
    // comes back unchanged when the executable's qelt.ini cannot be written.
    cfg_test_reset();
    setenv("MORVANE_DATA", dir_, 1);
    testing::internal::CaptureStderr();
    cfg_init();
    EXPECT_STREQ(cfg_game_dir(), dir_);
    cfg_set("QELT_FPS", "30");
    EXPECT_EQ(cfg_select_game_dir("/games/new"), 0);
    testing::internal::GetCapturedStderr();
    unsetenv("MORVANE_DATA");
    EXPECT_STREQ(cfg_get("QELT_GAME_DIR"), dir_);
    EXPECT_EQ(entry_pending("GAME_DIR"), 0);
    EXPECT_EQ(get(ini_), "[display]\nfps = 30\n");
}

// Readers scan the overlay without a lock, so an entry they found published
// must stay that entry. Here a reader finds GAME_DIR while a selection is being
// saved; the selection fails and a new key follows. The slot the reader holds
// must still be GAME_DIR, or the reader takes the new key's value for the game
// folder.
TEST_F(CfgGameDir, AReaderOfAFailedSelectionKeepsItsEntry)
{
    // The executable's folder is missing, so the qelt.ini beside it cannot be written.
    std::string exe = path("gone/qelt");
    cfg_exe_path_override = exe.c_str();
    testing::internal::CaptureStderr();
    cfg_init();
    testing::internal::GetCapturedStderr();
    CfgOverlay* o = cfg_overlay();
    const int n0 = o->n_entries.load();

    // A standard error that takes no byte stops the writer at its failure
    // message: inside the settings lock, before anything is put back.
    int saved = dup(2), p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    char fill[4096] = {};
    while (write(p[1], fill, sizeof fill) > 0) {
    }
    while (write(p[1], fill, 1) > 0) {
    }
    fcntl(p[1], F_SETFL, 0);
    dup2(p[1], 2);
    std::atomic<int> done{0};
    int result = -1;
    std::thread writer([&] {
        result = cfg_select_game_dir("/games/new");
        done.store(1);
    });
    while (!done.load() && o->n_entries.load(std::memory_order_acquire) != n0 + 1)
        std::this_thread::yield();
    const char* seen = done.load() ? nullptr : o->entries[n0].key.load(std::memory_order_acquire);
    dup2(saved, 2);
    close(saved);
    close(p[1]);
    char buf[1 << 16];
    while (read(p[0], buf, sizeof buf) > 0) {
    }
    close(p[0]);
    writer.join();
    ASSERT_STREQ(seen, "GAME_DIR") << "the selection ran to its end without stopping at its message";
    EXPECT_EQ(result, 0);

    cfg_set("QELT_FPS", "60");
    // The reader goes on with the slot it matched.
    const char* key = o->entries[n0].key.load(std::memory_order_acquire);
    const char* value = o->entries[n0].value.load(std::memory_order_acquire);
    EXPECT_STREQ(key, "GAME_DIR");
    EXPECT_FALSE(value && strcmp(value, "60") == 0) << "a reader that matched GAME_DIR reads " << value;
    EXPECT_EQ(cfg_get("QELT_GAME_DIR"), nullptr);
    EXPECT_STREQ(cfg_get("QELT_FPS"), "60");
}

} // namespace
