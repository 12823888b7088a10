// Gives each test of a binary back the QELT_ and VK_ environment it started
// with (the runtime's settings, the loader's and the layer's), so that the
// settings one test sets never reach the next test of the same process.
// A binary registers once, at static initialisation:
//   [[maybe_unused]] const bool registered = test_env_restore_each({start, before, after});
// start runs when a test starts, after the environment is saved; before when
// it ends, before the environment is restored; after once it is restored (a
// folder re-reads its settings there). Any hook may be null. GoogleTest's
// thread only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

struct TestEnvHooks {
    void (*start)(void);
    void (*before)(const ::testing::TestInfo&);
    void (*after)(const ::testing::TestInfo&);
};

inline std::vector<std::pair<std::string, std::string>> test_env_snapshot(void)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e && *e; e++) {
        if (strncmp(*e, "QELT_", 5) != 0 && strncmp(*e, "VK_", 3) != 0)
            continue;
        if (const char* eq = strchr(*e, '='))
            out.emplace_back(std::string(*e, (size_t)(eq - *e)), std::string(eq + 1));
    }
    return out;
}

inline bool test_env_restore_each(TestEnvHooks hooks)
{
    struct Restore : ::testing::EmptyTestEventListener {
        TestEnvHooks h;
        std::vector<std::pair<std::string, std::string>> saved;
        explicit Restore(TestEnvHooks hk) : h(hk) {}
        void OnTestStart(const ::testing::TestInfo&) override
        {
            saved = test_env_snapshot();
            if (h.start)
                h.start();
        }
        void OnTestEnd(const ::testing::TestInfo& t) override
        {
            if (h.before)
                h.before(t);
            for (const auto& kv : test_env_snapshot())
                unsetenv(kv.first.c_str());
            for (const auto& kv : saved)
                setenv(kv.first.c_str(), kv.second.c_str(), 1);
            if (h.after)
                h.after(t);
        }
    };
    ::testing::UnitTest::GetInstance()->listeners().Append(new Restore(hooks));
    return true;
}
