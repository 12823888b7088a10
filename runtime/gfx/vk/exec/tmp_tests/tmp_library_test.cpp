// Which FidelityFX library file the upscaler would load: only one named by an
// absolute path in the process environment (or found in the game folder or
// beside the program), and only a regular file, not reached through a link,
// that neither group nor others may write; and that the file loaded is the
// one checked.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/base/cfg.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "platform/platform.h"

namespace {

class FfxLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qelt-ffx-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        vk_tmp_ffx_test_reset();
    }
    void TearDown() override
    {
        plat_setenv("QELT_FSR4_LIBRARY", nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string file(const char* name, mode_t mode)
    {
        std::string p = dir_ + "/" + name;
        FILE* f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            fputs("not a real library", f);
            fclose(f);
        }
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        return p;
    }
    std::string dir_;
};

TEST_F(FfxLibrary, TheEnvironmentNamesAFileOnlyByAnAbsolutePathToASafeRegularFile)
{
    std::string good = file("good.so", 0644);
    std::string group_w = file("group.so", 0664);
    std::string other_w = file("other.so", 0646);
    std::string link = dir_ + "/link.so";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    std::string writable_link = dir_ + "/wlink.so";
    ASSERT_EQ(symlink(other_w.c_str(), writable_link.c_str()), 0);
    std::string sub = dir_ + "/sub.so";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string fifo = dir_ + "/fifo.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string value;
        int found;
    } cases[] = {
        {good, 1},
        {link, 0},                // a link: what it names may change after the check
        {writable_link, 0},       // a link to a file anyone may write
        {fifo, 0},                // not a file (and its open must not wait for a writer)
        {group_w, 0},             // writable by the group
        {other_w, 0},             // writable by anyone
        {sub, 0},                 // a folder
        {dir_ + "/missing.so", 0},
        {"good.so", 0},           // relative
        {"./" + good, 0},
    };
    for (const auto& c : cases) {
        plat_setenv("QELT_FSR4_LIBRARY", c.value.c_str());
        char out[1024] = "x";
        EXPECT_EQ(vk_tmp_fsr4_library_path(out, sizeof out), c.found) << c.value;
        EXPECT_EQ(std::string(out), c.found ? c.value : std::string()) << c.value;
    }
}

TEST_F(FfxLibrary, APathLongerThanTheCallersRoomIsNotUsed)
{
    std::string good = file("good.so", 0644);
    plat_setenv("QELT_FSR4_LIBRARY", good.c_str());
    char out[8] = "x";
    EXPECT_EQ(vk_tmp_fsr4_library_path(out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    char room[1024];
    EXPECT_EQ(vk_tmp_fsr4_library_path(room, good.size() + 1), 1) << "exactly the path and its end";
}

// A settings file (or the control FIFO) never names a library to load: its
// value is said to be unused, and the usual folders are searched.
TEST_F(FfxLibrary, ASettingNotFromTheEnvironmentIsNotUsed)
{
    std::string good = file("good.so", 0644);
    plat_setenv("QELT_FSR4_LIBRARY", nullptr);
    std::string ini = dir_ + "/qelt.ini";
    FILE* f = fopen(ini.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "QELT_FSR4_LIBRARY=%s\n", good.c_str());
    fclose(f);
    ASSERT_EQ(cfg_load(ini.c_str()), 1);
    testing::internal::CaptureStderr();
    char out[1024] = "x";
    int found = vk_tmp_fsr4_library_path(out, sizeof out);
    std::string err = testing::internal::GetCapturedStderr();
    cfg_load(nullptr);
    EXPECT_EQ(found, 0);
    EXPECT_STREQ(out, "");
    EXPECT_NE(err.find("ffx[fsr4]: QELT_FSR4_LIBRARY=" + good + " from a settings file or the control FIFO: not used"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("ffx[fsr4]: no amd_fidelityfx_upscaler_vk.so in the game folder"), std::string::npos) << err;
}

TEST_F(FfxLibrary, RefusalSaysWhy)
{
    char why[160];
    std::string good = file("a.so", 0600);
    EXPECT_EQ(vk_tmp_lib_refusal(good.c_str(), why, sizeof why), nullptr);
    std::string w = file("b.so", 0620);
    ASSERT_NE(vk_tmp_lib_refusal(w.c_str(), why, sizeof why), nullptr);
    EXPECT_NE(std::string(why).find("writable by group or others"), std::string::npos) << why;
    ASSERT_NE(vk_tmp_lib_refusal(dir_.c_str(), why, sizeof why), nullptr);
    EXPECT_NE(std::string(why).find("not a regular file"), std::string::npos) << why;
}

// The file that passed the check is the one loaded and hashed, even when
// another file takes its path between the check and the load.
TEST_F(FfxLibrary, TheFileCheckedIsTheFileLoadedWhenThePathIsSwappedMeanwhile)
{
    std::string lib = dir_ + "/amd_fidelityfx_upscaler_vk.so";
    std::string cmd = "cp '" + std::string(QELT_FAKE_FFX) + "' '" + lib + "' && chmod 644 '" + lib + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The expected hash by the system's tool.
    std::string want;
    FILE* p = popen(("sha256sum '" + lib + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = "";
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    want.assign(line, 64);
    static std::string s_path, s_other;
    s_path = lib;
    s_other = file("other.so", 0666);   // not a library, and writable by anyone
    vk_tmp_lib_load_seam = [](const char* path) {
        EXPECT_EQ(std::string(path), s_path);
        ASSERT_EQ(rename(s_other.c_str(), s_path.c_str()), 0);
    };
    char sha[65], why[512] = "";
    void* h = vk_tmp_lib_load(lib.c_str(), sha, why, sizeof why);
    vk_tmp_lib_load_seam = nullptr;
    ASSERT_NE(h, nullptr) << why;
    EXPECT_NE(dlsym(h, "ffxCreateContext"), nullptr) << "the fake library, not the file put in its place";
    EXPECT_EQ(std::string(sha), want);
    dlclose(h);
    // Now the path holds the writable file: refused before anything is read.
    h = vk_tmp_lib_load(lib.c_str(), sha, why, sizeof why);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(std::string(why).find("writable by group or others"), std::string::npos) << why;
    EXPECT_STREQ(sha, "unreadable");
}

}  // namespace
