// DLSS through NGX against the fake NGX core of the test tree: loading at
// start only when DLSS is asked for, the extensions it adds, its start with
// the parameter interface's check and the capabilities, and the engine then
// chosen; each scripted failure leaves DLSS unavailable.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "platform/platform.h"

namespace {

struct Ngx : ::testing::Test {
    std::string log;
    long errors0 = 0;
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        char tmpl[] = "/tmp/qelt-ngx-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        log = tmpl;
        setenv("FAKE_NGX_LOG", log.c_str(), 1);
        vk_tmp_ngx_names[0] = QELT_FAKE_NGX;
        errors0 = vk_validation_errors_total();
    }
    void TearDown() override
    {
        if (vk_ctx())
            vk_shutdown();
        vk_tmp_ngx_test_reset();
        vk_tmp_test_reset();
        for (const char* k : {"QELT_TEMPORAL", "QELT_TEMPORAL_NGX", "FAKE_NGX_FAIL", "FAKE_NGX_LOG"})
            plat_setenv(k, nullptr);
        if (!log.empty())
            unlink(log.c_str());
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
    std::string calls()
    {
        std::ifstream f(log);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

TEST_F(Ngx, DlssIsChosenOnlyWhenNgxStartsAndPassesItsChecks)
{
    const struct {
        const char* temporal;
        const char* ngx;    // QELT_TEMPORAL_NGX
        const char* fail;   // FAKE_NGX_FAIL
        int loaded, dlss, engine;
    } cases[] = {
        {"dlss", nullptr, nullptr, 1, 1, VK_TMP_DLSS},
        {"dlss", nullptr, "layout", 1, 0, VK_TMP_OFF},
        {"dlss", nullptr, "init", 1, 0, VK_TMP_OFF},
        {"dlss", nullptr, "caps", 1, 0, VK_TMP_OFF},
        {"dlss", nullptr, "nosr", 1, 0, VK_TMP_OFF},
        {"dlss", "0", nullptr, 0, 0, VK_TMP_OFF},   // kept unloaded
        {"fsr3", nullptr, nullptr, 0, 0, VK_TMP_OFF},
        {"fsr3", "1", nullptr, 1, 1, VK_TMP_OFF},   // loaded on request; DLSS is not what is asked
    };
    for (const auto& c : cases) {
        std::string what = std::string(c.temporal) + " ngx=" + (c.ngx ? c.ngx : "-") + " fail=" + (c.fail ? c.fail : "-");
        plat_setenv("QELT_TEMPORAL", c.temporal);
        plat_setenv("QELT_TEMPORAL_NGX", c.ngx);
        plat_setenv("FAKE_NGX_FAIL", c.fail);
        ASSERT_EQ(vk_init(), 1) << what;
        EXPECT_EQ(vk_tmp_ngx_core_load(), c.loaded) << what;
        EXPECT_EQ(vk_tmp_dlss_available(), c.dlss) << what;
        vk_tmp_present(1);
        EXPECT_EQ(vk_tmp_state().engine.load(), c.engine) << what;
        // lavapipe is no NVIDIA GPU (DLSS is not offered there) and has no
        // FidelityFX library (FSR 3.1 neither).
        EXPECT_EQ(vk_tmp_menu_state("QELT_TEMPORAL"), 2) << what;
        vk_shutdown();
        std::string log = calls();
        if (c.loaded) {
            EXPECT_NE(log.find("required extensions"), std::string::npos) << what;
            EXPECT_NE(log.find("init app 650782976 sdk 0x15 device 0x"), std::string::npos) << what << "\n" << log;
            EXPECT_NE(log.find("paths 2 path0-ends-slash 1 log 1"), std::string::npos) << what << "\n" << log;
        } else {
            EXPECT_EQ(log, "") << what << ": NGX must not be touched";
        }
        if (c.dlss || (c.loaded && !c.fail)) {
            EXPECT_NE(log.find("shutdown device 0x"), std::string::npos) << what;
            EXPECT_NE(log.find("live parameters 0"), std::string::npos) << what << ": parameter objects leaked";
        }
        vk_tmp_ngx_test_reset();
        vk_tmp_test_reset();
        FILE* f = fopen(this->log.c_str(), "w");
        if (f)
            fclose(f);
    }
}

}  // namespace
