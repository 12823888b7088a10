// Linked into every test binary of the GPU memory folder: each test gets back
// the environment it started with, so the settings one test sets (QELT_...,
// and the loader's and layer's VK_...) never reach the next test of the same
// process. Each test still shuts down the device it made; a test that leaves
// one up fails here, before the next test creates its own over it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "gfx/vk/device/vk.h"

extern char** environ;

namespace {

bool ours(const char* kv)
{
    return strncmp(kv, "QELT_", 5) == 0 || strncmp(kv, "VK_", 3) == 0;
}

std::vector<std::pair<std::string, std::string>> snapshot(void)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e && *e; e++) {
        if (!ours(*e))
            continue;
        const char* eq = strchr(*e, '=');
        if (eq)
            out.emplace_back(std::string(*e, (size_t)(eq - *e)), std::string(eq + 1));
    }
    return out;
}

struct CleanEnv : ::testing::EmptyTestEventListener {
    std::vector<std::pair<std::string, std::string>> saved;

    void OnTestStart(const ::testing::TestInfo&) override { saved = snapshot(); }
    void OnTestEnd(const ::testing::TestInfo& t) override
    {
        for (const auto& kv : snapshot())
            unsetenv(kv.first.c_str());
        for (const auto& kv : saved)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        if (vk_ctx()) {
            // The next test would build its device over this one's.
            fprintf(stderr, "%s.%s left the Vulkan device up\n", t.test_suite_name(), t.name());
            abort();
        }
    }
};

[[maybe_unused]] const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CleanEnv);
    return true;
}();

}  // namespace
