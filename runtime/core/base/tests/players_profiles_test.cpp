// Player profiles: nickname rules, the player folders and their operations.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// The cleaning of a nickname keeps whole UTF-8 characters and stops at whichever limit comes
// first, 10 characters or 32 bytes. Eleven 3-byte characters therefore keep 10 (30 bytes), while
// nine 4-byte ones keep 8 (32 bytes). Blanks are trimmed at both ends, and the trim has to hold
// after control characters are dropped: "\x01 \x02  " must end up empty, not as a blank.
TEST(PlayerNames, CleaningRules) {
    // Some literals are split after a hex escape because a following letter such as b or c would
    // be read as another digit of that escape.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  R\xC3\xA9n  ", "R\xC3\xA9n"},
        {"abcdefghijkl", "abcdefghij"},                                    // 10 characters
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
         "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
         "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
         "\xE2\x82\xAC\xE2\x82\xAC"},                                        // 11 x 3 bytes keep 10
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},                                // 9 x 4 bytes keep 8 (32 bytes)
        {"a\x01\x1f" "b", "ab"},                                            // control characters dropped
        {"a\xFF" "b\x80" "c", "abc"},                                       // stray bytes dropped alone
        {"\xC3(x", "(x"},                                                   // a lead byte without its tail
        {"\x01 \x02  ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The call takes no buffer size, so the caller must offer 33 bytes: 32 of name and the
        // terminator.
        char out[33];
        player_name_clean(c.in, out);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_LE(strlen(out), 32u);
    }
    // The preset text shows that a null input still writes an empty string instead of leaving the
    // buffer alone.
    char out[33] = "x";
    player_name_clean(nullptr, out);
    EXPECT_STREQ(out, "");
}

// Gives each test its own base folder. The base itself is the first player's folder, whose id is
// empty; a numbered player lives in players/<id> below it, with the nickname in nickname.txt.
class Players : public testing::Test {
protected:
    void SetUp() override {
        snprintf(base, sizeof base, "/tmp/qelt-players-%d-XXXXXX", getpid());
        ASSERT_NE(mkdtemp(base), nullptr);
        // An empty value selects the first player, so a QELT_PLAYER inherited from the shell
        // cannot change a result.
        plat_setenv("QELT_PLAYER", "");
    }
    void TearDown() override {
        plat_setenv("QELT_PLAYER", "");
        std::string cmd = std::string("rm -rf ") + base;
        (void)!system(cmd.c_str());
    }
    // Writes the folder directly instead of through player_create, so that tests can plant ids and
    // raw nickname bytes the real call would not produce. A null nickname_file leaves the folder
    // without a nickname file.
    void make_player(const char* id, const char* nickname_file) {
        std::string dir = std::string(base) + "/players/" + id;
        plat_file_mkdir_p(dir.c_str());
        if (nickname_file)
            ASSERT_TRUE(plat_file_write((dir + "/nickname.txt").c_str(), nickname_file, strlen(nickname_file)));
    }
    std::string dir_of(const char* id) { return std::string(base) + "/players/" + id; }
    char base[128];
};

// The name is the first line after cleaning, so the blanks and the CR before the line end go too.
// A file that cleans to nothing and a missing file both give "Player".
TEST_F(Players, NicknameFileFirstLineOnlyElsePlayer) {
    char name[33];
    make_player("2", "  R\xC3\xA9n  \r\nsecond line");
    player_name(dir_of("2").c_str(), name);
    EXPECT_STREQ(name, "R\xC3\xA9n");
    make_player("3", "\x01\x02   ");
    player_name(dir_of("3").c_str(), name);
    EXPECT_STREQ(name, "Player");
    player_name(base, name);  // no file
    EXPECT_STREQ(name, "Player");
}

// Numbering starts at 2, since the first player has no number, and goes on from the highest number
// in use, not from the first gap: with 2 and 7 present the next is 8.
TEST_F(Players, CreateTakesTheNextNumberAndListsAscending) {
    char id[12];
    ASSERT_EQ(player_create(base, "Ann", id, sizeof id), 1);
    EXPECT_STREQ(id, "2");
    make_player("7", "Gus");
    // Neither this folder nor "0" below is a player: they must not affect the next number or show
    // up in the list.
    make_player("notanumber", "x");
    make_player("0", "x");
    ASSERT_EQ(player_create(base, "  Bo ", id, sizeof id), 1);
    EXPECT_STREQ(id, "8");
    EXPECT_EQ(player_create(base, " \x01 ", id, sizeof id), 0);  // empty after cleaning

    Player list[8];
    // The four are the first player, always at index 0 with an empty id, then 2, 7 and 8 in number
    // order.
    ASSERT_EQ(players_list(base, list, 8), 4);
    EXPECT_STREQ(list[0].id, "");
    EXPECT_STREQ(list[0].name, "Player");
    EXPECT_STREQ(list[1].id, "2");
    EXPECT_STREQ(list[1].name, "Ann");
    EXPECT_STREQ(list[2].id, "7");
    EXPECT_STREQ(list[3].id, "8");
    EXPECT_STREQ(list[3].name, "Bo");
    // The result is the number of entries stored, so a short array cuts the list instead of being
    // overrun.
    EXPECT_EQ(players_list(base, list, 2), 2);
    EXPECT_EQ(players_list(base, list, 0), 0);
}

TEST_F(Players, AtMostFifteenNumberedPlayers) {
    char id[12];
    for (int i = 0; i < 15; i++)
        ASSERT_EQ(player_create(base, "P", id, sizeof id), 1) << i;
    // Fifteen creations from 2 upwards end at 16; the next is refused although 17 is a free
    // number.
    EXPECT_STREQ(id, "16");
    EXPECT_EQ(player_create(base, "P", id, sizeof id), 0);
}

// After player 999999 the next number has seven digits: no such player could be
// listed, chosen or removed, so none is made.
TEST_F(Players, NoPlayerPastTheLastSixDigitNumber) {
    make_player("999999", "Max");
    char id[12] = "";
    testing::internal::CaptureStderr();
    EXPECT_EQ(player_create(base, "Ann", id, sizeof id), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("players: cannot make "), std::string::npos) << log;
    EXPECT_FALSE(plat_dir_exists(dir_of("1000000").c_str()));
    Player list[4];
    // Only the first player and 999999 are listed, so the refused creation left no entry behind.
    EXPECT_EQ(players_list(base, list, 4), 2);
}

// No folder for 5 exists beforehand, so the rename has to make it.
TEST_F(Players, RenameMakesTheFolderAndWritesWithoutLineEnd) {
    ASSERT_EQ(player_rename(base, "5", "  Zoe  "), 1);
    uint64_t size = 0;
    uint8_t* text = plat_file_read((dir_of("5") + "/nickname.txt").c_str(), &size);
    ASSERT_NE(text, nullptr);
    // The length comes from size, so a stray line end or terminator in the file would make this
    // comparison fail.
    EXPECT_EQ(std::string((char*)text, size), "Zoe");
    free(text);
    // A null id means the first player, whose nickname.txt lies directly in base.
    ASSERT_EQ(player_rename(base, nullptr, "First"), 1);  // the first player's own folder
    char name[33];
    player_name(base, name);
    EXPECT_STREQ(name, "First");
    testing::internal::CaptureStderr();
    EXPECT_EQ(player_rename(base, "5", "\x01"), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("players: cannot name player '5' in "), std::string::npos) << log;
}

// Removal is a move into players/deleted under a name starting with the id and a dash, so the data
// stays on disk. The second call finds no source folder and must report the not-found code.
TEST_F(Players, RemoveMovesOnceAndNeverTheFirstPlayer) {
    make_player("4", "Dee");
    testing::internal::CaptureStderr();
    EXPECT_EQ(player_remove(base, "4"), 1);
    EXPECT_EQ(player_remove(base, "4"), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("players: player 4 moved to " + std::string(base) + "/players/deleted/4-"), std::string::npos)
        << log;
    EXPECT_NE(log.find("players: cannot move " + dir_of("4") + " to "), std::string::npos) << log;
    char code[32];
    snprintf(code, sizeof code, "(%d, OS error", PLAT_FS_NOT_FOUND);
    EXPECT_NE(log.find(code), std::string::npos) << log;
    EXPECT_FALSE(plat_dir_exists(dir_of("4").c_str()));
    // Empty and null ids name the first player, whose folder is the base holding all the others.
    // "0" is no player number, and "../x" would lead out of the players folder.
    EXPECT_EQ(player_remove(base, ""), 0);
    EXPECT_EQ(player_remove(base, nullptr), 0);
    EXPECT_EQ(player_remove(base, "0"), 0);
    EXPECT_EQ(player_remove(base, "../x"), 0);
    EXPECT_TRUE(plat_dir_exists(base));
}

TEST_F(Players, ActiveFolderFromQeltPlayer) {
    make_player("3", nullptr);
    char out[2048];
    // These values are not numbers from 1 to 999999, so they choose the first player without a log
    // line. "1234567" fails for having seven digits.
    const char* firsts[] = {"0", "-1", "1234567", "abc", ""};
    for (const char* v : firsts) {
        plat_setenv("QELT_PLAYER", v);
        testing::internal::CaptureStderr();
        player_active_dir(base, out, sizeof out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << v;
        EXPECT_STREQ(out, base) << v;
    }
    plat_setenv("QELT_PLAYER", "3");
    player_active_dir(base, out, sizeof out);
    EXPECT_EQ(std::string(out), dir_of("3"));
    // A well-formed number without a folder also falls back to base, but this time the log must
    // say so.
    plat_setenv("QELT_PLAYER", "9");
    testing::internal::CaptureStderr();
    player_active_dir(base, out, sizeof out);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(out, base);
    EXPECT_NE(log.find("players: QELT_PLAYER=9 has no folder (" + dir_of("9") + "): the first player plays"),
              std::string::npos)
        << log;
}

}  // namespace
