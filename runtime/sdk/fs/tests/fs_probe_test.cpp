// The file-system self-test's verdict line says how many game files it
// compared with their host files: none when the game data is a .nx package.
#include <gtest/gtest.h>

#include "sdk/fs/tests/pack_fixture.h"
#include "run.h"

namespace {

RunResult probe_fs_with(const std::string& romfs, const std::string& profile)
{
    std::vector<std::string> env = {"QELT_GAME_DIR=" QELT_BINARY_DIR "/game", "QELT_GPU=null",
                                    "QELT_PROFILE_DIR=" + profile};
    env.push_back("QELT_ROMFS=" + romfs);
    return run_program({QELT_BINARY_DIR "/qelt", "--probe-fs"}, env);
}

TEST(ProbeFs, NothingSampledInsideANxPackage)
{
    TempDir d, prof;
    ASSERT_TRUE(write_text(d.file("game.nx"), nx_of(nx_model(small_game()))));
    RunResult got = probe_fs_with(d.file("game.nx"), prof.path);
    EXPECT_EQ(got.code, 0) << got.out << got.err;
    // Five files, all inside the package: nothing compared.
    EXPECT_NE(got.out.find("probe-fs: passed (5 files, 0 sampled)"), std::string::npos) << got.out;
}

} // namespace
