// The file-system self-test's verdict line says how many game files it
// compared with their host files: none when the game data is a .nx package.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nxformat/tests/nx_writer.h"
#include "run.h"
#include "qelt_test_paths.h"

namespace {

RunResult probe_fs_with(const std::string& romfs, const std::string& profile)
{
    return run_program({QELT_BINARY_DIR "/qelt", "--probe-fs"},
                       {"QELT_GAME_DIR=" QELT_BINARY_DIR "/game", "QELT_GPU=null", "QELT_PROFILE_DIR=" + profile,
                        "QELT_ROMFS=" + romfs});
}

TEST(ProbeFs, NothingSampledInsideANxPackage)
{
    TempDir d, prof;
    nxw::Model m;
    for (const char* p : {"exefs/main", "romfs/a.bin", "romfs/data/b.bin", "romfs/data/deep/c", "romfs/d", "romfs/e"})
        m.manifest.put(0, p, nxw::pattern(3000, (uint32_t)strlen(p)), true);
    nxw::Bytes nx = nxw::build(m).bytes;
    ASSERT_TRUE(write_text(d.file("game.nx"), std::string(nx.begin(), nx.end())));
    RunResult got = probe_fs_with(d.file("game.nx"), prof.path);
    EXPECT_EQ(got.code, 0) << got.out << got.err;
    // Five files, all inside the package: nothing compared.
    EXPECT_NE(got.out.find("probe-fs: passed (5 files, 0 sampled)"), std::string::npos) << got.out;
}

} // namespace
