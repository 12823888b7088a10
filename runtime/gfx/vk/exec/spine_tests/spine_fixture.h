// The fixture of the replay's device-free tests: each test finds the QELT_
// environment, the replay's settings record and its measurements (submission
// data, specialisation ceiling) as the binary started with them, and leaves
// them so, whatever it sets.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/base/host.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"

namespace spine {

// The process's QELT_ settings, name and value.
inline std::vector<std::pair<std::string, std::string>> qelt_env()
{
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; *e; e++)
        if (!strncmp(*e, "QELT_", 5))
            if (const char* eq = strchr(*e, '='))
                out.emplace_back(std::string(*e, (size_t)(eq - *e)), std::string(eq + 1));
    return out;
}

struct Test : ::testing::Test {
    std::vector<std::pair<std::string, std::string>> env0;
    uint32_t trace0 = 0;

    void SetUp() override
    {
        env0 = qelt_env();
        trace0 = rt_trace;
        vk_exec_measures_reset();
    }
    void TearDown() override
    {
        for (const auto& [name, value] : qelt_env())
            unsetenv(name.c_str());
        for (const auto& [name, value] : env0)
            setenv(name.c_str(), value.c_str(), 1);
        rt_trace = trace0;
        vk_exec_knobs_read();
        vk_exec_measures_reset();
    }
};

// Two settings of other libraries are taken once per process, by whichever
// test asks first, so they are set for the whole binary before any test (a
// value the caller set is kept): the uniform snapshot (the memory library's),
// which walks a submission's records before the replay does, is off, as these
// tests are about the replay's own walk and messages (the snapshot has its
// own tests); the GPU simulation (the device's) is on, as the specialisation
// ceiling needs it and no test here has a device.
struct Environment : ::testing::Environment {
    void SetUp() override
    {
        setenv("QELT_UBO_SNAPSHOT", "0", 0);
        setenv("QELT_GPU_SIM", "1", 0);
    }
};
inline ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace spine
