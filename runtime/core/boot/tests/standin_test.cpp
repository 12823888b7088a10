// The executable's --check-game, --selftest and --probe-loader on the stand-in
// game and its negative variants (skipped until the stand-in is built).
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>
#include "qelt_test_paths.h"

namespace {

// Runs the built qelt executable as a child process on prepared game folders and checks its exit
// code and printed text. The tests share one helper that starts the program through a shell and
// gathers both output streams into a string. One test expects a good game to pass, another expects
// damaged variants to stop with a specific message, and the last compares the loader's printed
// relocation counts with an independent reading of the ELF files. Each test first asserts that its
// build products exist.
bool exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Runs qelt with a mode on a game folder; the combined output and exit code.
int run(const std::string& game, const char* mode, std::string* out)
{
    // popen captures only standard output, so 2>&1 is what brings the messages from standard error
    // into the same string. The folder sits in single quotes and so must not contain one itself;
    // the mode is unquoted.
    std::string cmd = "QELT_GAME_DIR='" + game + "' '" QELT_BINARY_DIR "/qelt' " + mode + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    // -1 cannot be a real exit code, so a failed start never matches the 0 or 70 the tests expect.
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    // Reads to end of file before pclose, so the child can finish writing. The text is appended
    // and never cleared, so callers pass a fresh string for each run.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int st = pclose(p);
    // A death by signal is mapped the way shells report it: signal 11 gives 128 + 11 = 139. The
    // number is therefore the same whether the shell or qelt itself was the process that ended.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(Standin, GoodGamePasses)
{
    std::string game = QELT_BINARY_DIR "/game";
    // The default build makes both: their absence is a fault of the build.
    ASSERT_TRUE(exists(QELT_BINARY_DIR "/qelt") && exists(game + "/qeltgame.so"))
        << "the executable or the stand-in game is not built";
    // A null line means that only the exit code is checked for that mode.
    struct Row {
        const char* mode;
        const char* line;
    } rows[] = {
        {"--check-game", nullptr},
        {"--selftest", "selftest: passed (0 failures)"},
        {"--probe-loader", "probe-loader: passed (0 failures)"},
    };
    for (const Row& r : rows) {
        std::string out;
        EXPECT_EQ(run(game, r.mode, &out), 0) << r.mode << "\n" << out;
        if (r.line)
            EXPECT_NE(out.find(r.line), std::string::npos) << out;
    }
    // The loop has already checked this mode's exit code, so only the text matters here. Both
    // searches leave out the measured figures, which may differ between builds and machines.
    std::string out;
    run(game, "--selftest", &out);
    EXPECT_NE(out.find("dispatch: 4 modules linked, table covers"), std::string::npos) << out;
    EXPECT_NE(out.find(" ns per function start (address order)"), std::string::npos) << out;
}

TEST(Standin, NegativeVariantsEndWithTheirMessage)
{
    std::string dir = QELT_BINARY_DIR "/game-variants";
    // One variant stands for the whole set here; another that is absent would show up as a failure
    // of its own row.
    ASSERT_TRUE(exists(QELT_BINARY_DIR "/qelt") && exists(dir + "/wrong_id/qeltgame.so"))
        << "the stand-in's variants are not built";
    struct Row {
        const char* variant;
        const char* mode;
        const char* line;
    } rows[] = {
        {"wrong_id", "--check-game", "FATAL: game code: built for another version of the runtime"},
        {"nmodules_0", "--check-game", "FATAL: game code: malformed"},
        {"nmodules_9", "--check-game", "FATAL: game code: malformed"},
        {"npatch_sets_17", "--check-game", "FATAL: game code: malformed"},
        {"no_tables_symbol", "--check-game", "FATAL: game code: the game code library has no tables"},
        {"flipped_nso_byte", "--probe-loader", "/exefs/subsdk0 has SHA-256 "},
        // --check-game holds the folder's exefs against the tables too.
        {"flipped_nso_byte", "--check-game", "/exefs/subsdk0 has SHA-256 "},
        {"bad_nso_magic", "--probe-loader", "FATAL: loader: sdk is not an NSO"},
        {"corrupt_lz4", "--probe-loader", "FATAL: loader: main segment 2: LZ4 data is corrupt"},
        {"bad_mod0", "--probe-loader", "FATAL: loader: subsdk1 has no MOD0 header"},
        {"reloc_outside_data", "--probe-loader", "FATAL: loader: main relocation 0 writes +0x100, outside the data segment"},
        {"unknown_reloc_type", "--probe-loader", "FATAL: loader: main relocation 0 has type 1024"},
        {"tlsdesc", "--probe-loader", "FATAL: loader: main TLS descriptor at +"},
        {"unaligned_data", "--probe-loader", "FATAL: loader: main data segment is not page aligned"},
        // main's size follows the stand-in's import lists: the message, not the number.
        {"wrong_size", "--probe-loader", "FATAL: loader: main image is 0x"},
        {"missing_module", "--probe-loader", "FATAL: loader: cannot read "},
        {"missing_nnmain", "--probe-loader", "FATAL: loader: nnMain is not defined"},
        {"no_nnmain_reference", "--probe-loader", "FATAL: loader: no reference to nnMain to check"},
        {"repeated_address", "--selftest", "FATAL: dispatch: main_fn_addrs is not strictly ascending at [1]"},
    };
    for (const Row& r : rows) {
        std::string out;
        // Each variant must exit with 70 as well as print its line, so a crash, which gives 128 or
        // more, fails even if the message came out first. EXPECT lets the remaining rows run.
        EXPECT_EQ(run(dir + "/" + r.variant, r.mode, &out), 70) << r.variant << "\n" << out;
        EXPECT_NE(out.find(r.line), std::string::npos) << r.variant << "\n" << out;
    }
}

// The loader's relocation counts per module against llvm-readelf's reading
// of the ELF files the stand-in's NSO modules were made from.
TEST(Standin, RelocationCountsMatchLlvmReadelf)
{
    std::string game = QELT_BINARY_DIR "/game", work = QELT_BINARY_DIR "/tools/standin/work";
    // setup.sh installs llvm; the default build makes the rest.
    ASSERT_TRUE(exists(QELT_BINARY_DIR "/qelt") && exists(work + "/main.elf") && exists("/usr/bin/llvm-readelf"))
        << "needs the executable, the stand-in's ELF files and llvm-readelf";
    std::string out;
    ASSERT_EQ(run(game, "--probe-loader", &out), 0) << out;
    const char* names[] = {"main", "subsdk0", "subsdk1", "sdk"};
    // The order matters: index t pairs these names with the four numbers that the sscanf below
    // stores.
    const char* types[] = {"RELATIVE", "ABS64", "GLOB_DAT", "JUMP_SLOT"};
    for (const char* m : names) {
        char key[32];
        // The name is padded to eight columns, so "main" becomes two spaces, "main", four spaces
        // of padding, one more space and "RELATIVE ". The key takes 20 characters and fits the
        // buffer.
        snprintf(key, sizeof key, "  %-8s RELATIVE ", m);
        size_t at = out.find(key);
        ASSERT_NE(at, std::string::npos) << m;
        unsigned long long mine[4];
        // Skips the 2 leading spaces, the 8-column name and 1 space, so parsing starts 11
        // characters in, at "RELATIVE". A result of 4 proves that every count was read before any
        // is compared.
        ASSERT_EQ(sscanf(out.c_str() + at + 2 + 8 + 1, "RELATIVE %llu ABS64 %llu GLOB_DAT %llu JUMP_SLOT %llu", &mine[0],
                         &mine[1], &mine[2], &mine[3]),
                  4);
        std::string cmd = "/usr/bin/llvm-readelf -r '" + work + "/" + m + ".elf'";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_TRUE(p);
        unsigned long long theirs[4] = {0, 0, 0, 0};
        char line[1024];
        // Counts lines of the listing, one per relocation entry. The space after the type name
        // keeps it from matching a longer name that merely begins the same way.
        while (fgets(line, sizeof line, p))
            for (int t = 0; t < 4; t++)
                if (strstr(line, (std::string("R_AARCH64_") + types[t] + " ").c_str()))
                    theirs[t]++;
        pclose(p);
        for (int t = 0; t < 4; t++)
            EXPECT_EQ(mine[t], theirs[t]) << m << " " << types[t];
    }
}

}  // namespace
