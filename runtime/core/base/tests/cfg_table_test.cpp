// The settings table's shape and the menu's view of it (cfg_meta, cfg_meta_at).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "core/base/cfg.h"

namespace {

// Walks the settings table and the menu's accessors over it, so that a row which is moved,
// repeated or misshapen fails here. The table is split by index: rows below CFG_USER_ROWS have a
// default and are the ones cfg_meta and cfg_meta_at hand out, while the rows after them have no
// default, values or live flag. The tests only read the table and need no fixture or order. Some
// pin exact positions and the row count, so adding or moving rows means editing them too.
TEST(CfgTable, RowsArePartitionedAsTheMenuAndFileExpect)
{
    std::set<std::string> keys;
    for (int i = 0; i < CFG_ROWS; i++) {
        const CfgRow& r = cfg_rows[i];
        // ASSERT, because the lines below build a string from the key and walk it, which null
        // would not survive.
        ASSERT_NE(r.m.key, nullptr) << i;
        EXPECT_TRUE(keys.insert(r.m.key).second) << "twice: " << r.m.key;
        for (const char* c = r.m.key; *c; c++)
            EXPECT_TRUE((*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_') << r.m.key;
        if (i < CFG_USER_ROWS) {
            // Null and empty differ here: "" is a valid default, as GPU_INDEX has, while null
            // marks a row for which cfg_value has nothing to fall back to.
            EXPECT_NE(r.m.def, nullptr) << r.m.key;
        } else {
            EXPECT_EQ(r.m.def, nullptr) << r.m.key;
            EXPECT_EQ(r.m.values, nullptr) << r.m.key;
            EXPECT_EQ(r.m.live, 0) << r.m.key;
        }
    }
    // Equals the number of rows, since a repeated key has already failed above; the last index is
    // 332.
    EXPECT_EQ(keys.size(), 333u);

    // Fixed positions other parts of the program and the self-test rely on.
    struct Pos {
        int i;
        const char* key;
        const char* section;
    };
    // Several entries sit on either side of a border: 105 is the last user row and 106 the first
    // after it, 133 the last row with a section and 134 the first of the long run without one.
    const Pos pos[] = {
        {0, "FULLSCREEN", "display"},   {37, "LAN_IP", nullptr},      {68, "GAME_DIR", "launcher"},
        {80, "ZSTD_NATIVE", nullptr},   {105, "HACK_PAD", "hacks"},   {106, "BIND_A", "input"},
        {131, "BIND_ZR", "input"},      {132, "LAN_PEERS", "language"}, {133, "PLAYER", "launcher"},
        {134, "AB", nullptr},           {332, "WW_VOLATILE_RUN", nullptr},
    };
    for (const Pos& p : pos) {
        EXPECT_STREQ(cfg_rows[p.i].m.key, p.key);
        if (p.section)
            EXPECT_STREQ(cfg_rows[p.i].section, p.section) << p.key;
        else
            EXPECT_EQ(cfg_rows[p.i].section, nullptr) << p.key;
    }
    for (int i = 134; i < CFG_ROWS; i++)
        EXPECT_EQ(cfg_rows[i].section, nullptr) << cfg_rows[i].m.key;
}

TEST(CfgTable, RowsOfNotedSettings)
{
    struct Want {
        const char* key;
        const char* def;
        const char* values;
        int live;
    };
    // The third key is written in lower case with its prefix, so it also passes through cfg_meta's
    // key matching.
    const Want want[] = {
        {"MOTION", "1", "0|1", 1},
        {"ASYNC_PREEMPT", "1", "0|1|2", 0},
        {"qelt_vk_present", "mailbox", "mailbox|fifo|immediate", 1},
        {"RUMBLE_STRENGTH", "130", "0..300", 1},
        {"PERF_OVERLAY", "off", "off|fps|full", 1},
        {"RUMBLE_CURVE", "0.6", "0.2..1.5", 1},
        {"GPU_INDEX", "", nullptr, 0},
        {"DSU_SERVER", "127.0.0.1:26760", nullptr, 1},
        {"VK_DYN_VERTEX", "", "0|1", 0},
    };
    for (const Want& w : want) {
        const CfgMeta* m = cfg_meta(w.key);
        ASSERT_NE(m, nullptr) << w.key;
        EXPECT_STREQ(m->def, w.def) << w.key;
        if (w.values)
            EXPECT_STREQ(m->values, w.values) << w.key;
        else
            EXPECT_EQ(m->values, nullptr) << w.key;
        EXPECT_EQ(m->live, w.live) << w.key;
    }
}

TEST(CfgTable, MetaAcceptsPrefixAndCaseButOnlyUserRows)
{
    // Pointers are compared, not text: each spelling must lead to the same table row and not to a
    // copy.
    EXPECT_EQ(cfg_meta("qelt_volume"), cfg_meta("VOLUME"));
    EXPECT_EQ(cfg_meta("Volume"), cfg_meta("QELT_VOLUME"));
    EXPECT_STREQ(cfg_meta("qelt_vk_present")->key, "VK_PRESENT");
    // BIND_A, LAN_PEERS, PLAYER and AB do have rows, but at index 106 or later, so the menu's
    // lookup must not return them.
    for (const char* k : {"QELT_BIND_A", "BIND_A", "FPS_COUNTER", "NO_SUCH", "LAN_PEERS", "PLAYER", "AB", "", "QELT_"})
        EXPECT_EQ(cfg_meta(k), nullptr) << k;
    EXPECT_EQ(cfg_meta(nullptr), nullptr);
    // A key longer than 63 characters is cut, so it cannot match a row by accident.
    std::string longkey = "FULLSCREEN" + std::string(60, 'X');
    EXPECT_EQ(cfg_meta(longkey.c_str()), nullptr);

    EXPECT_STREQ(cfg_meta_at(0)->key, "FULLSCREEN");
    EXPECT_STREQ(cfg_meta_at(105)->key, "HACK_PAD");
    // Null just past the last user row is what ends the loop in EveryDefaultFitsItsValues.
    EXPECT_EQ(cfg_meta_at(106), nullptr);
    EXPECT_EQ(cfg_meta_at(-1), nullptr);
    for (int i = 0; i < CFG_USER_ROWS; i++)
        EXPECT_EQ(cfg_meta_at(i), &cfg_rows[i].m);
}

// Every default is one of its own allowed values, or inside its range with the
// bounds read as integers (as the settings self-test reads them).
TEST(CfgTable, EveryDefaultFitsItsValues)
{
    int walked = 0;
    for (int i = 0; const CfgMeta* m = cfg_meta_at(i); i++) {
        if (!m->def[0])
            continue;
        // Counted before the check for a value list, so rows with free text count as well.
        walked++;
        if (!m->values)
            continue;
        const char* dots = strstr(m->values, "..");
        if (dots) {
            // strtol stops at the first dot: "0.2..1.5" is read as 0 to 1, and the default 0.6
            // fits.
            double lo = (double)strtol(m->values, nullptr, 10), hi = (double)strtol(dots + 2, nullptr, 10);
            double d = strtod(m->def, nullptr);
            EXPECT_TRUE(d >= lo && d <= hi) << m->key << " " << m->def << " " << m->values;
            continue;
        }
        // The bars at both ends make the search match whole items: "|1|" is found in "|0|1|2|",
        // while a mere piece of an item such as "fif" is not found in a list with "fifo".
        std::string list = std::string("|") + m->values + "|";
        EXPECT_NE(list.find(std::string("|") + m->def + "|"), std::string::npos)
            << m->key << " " << m->def << " " << m->values;
    }
    // Keeps the test from passing on nothing if the walk ends early.
    EXPECT_GE(walked, 30);
}

} // namespace
