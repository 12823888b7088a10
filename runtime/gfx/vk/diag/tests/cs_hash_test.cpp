// Compute-input hashing's hash and its choice of call sites, without a device.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/mem/vk_mem.h"
#include "run.h"

namespace {

// The published FNV-1a 64 values of these texts, low halves.
TEST(CsHash, HashIsTheLowHalfOfFnv1a64)
{
    struct Case {
        const char* text;
        uint32_t want;
    } cases[] = {{"", 0x84222325u}, {"a", 0x8601ec8cu}, {"foobar", 0xf73967e8u}};
    // strlen leaves the ending null out of the hash.
    for (const Case& c : cases)
        EXPECT_EQ(vk_cs_h32(c.text, strlen(c.text)), c.want) << '"' << c.text << '"';
}

TEST(CsHash, ChoosesUpToFourCallSites)
{
    const int host_wanted = vk_usnap_host_wanted;   // a choice asks the snapshot for host copies
    // Entries are read as hex, with or without 0x. The list ends at the first empty or zero entry,
    // so "5,,6" chooses only 5 and "7,0,8" only 7; a fifth entry is dropped.
    struct Case {
        const char* value;   // null: unset
        int n;
        uint64_t chosen[4];
        uint64_t not_chosen;
    } cases[] = {
        {nullptr, 0, {}, 0x71000010},
        {"0", 0, {}, 0},
        {"", 0, {}, 0},
        {"71000010,0x7100abc0", 2, {0x71000010, 0x7100abc0}, 0x71000014},
        {"5,,6", 1, {5}, 6},
        {"7,0,8", 1, {7}, 8},
        {"1,2,3,4,5", 4, {1, 2, 3, 4}, 5},
    };
    for (const Case& c : cases) {
        if (c.value)
            setenv("QELT_CS_HASH", c.value, 1);
        else
            unsetenv("QELT_CS_HASH");
        // The choice is kept once made, so it must be reset after the variable changes and before
        // the first question.
        vk_cs_hash_seam_reset();
        std::string log = capture_stderr([&] {
            for (int i = 0; i < c.n; i++)
                EXPECT_TRUE(vk_cs_hash_wanted(c.chosen[i])) << c.value << " " << i;
            // For rows that choose nothing this is the first question, so the variable is still
            // read inside the capture.
            EXPECT_FALSE(vk_cs_hash_wanted(c.not_chosen)) << (c.value ? c.value : "unset");
        });
        EXPECT_EQ(vk_cs_hash_n, c.n) << (c.value ? c.value : "unset");
        std::string line = "vk: inputs of " + std::to_string(c.n) + " dispatch call sites hashed (QELT_CS_HASH)";
        EXPECT_EQ(count_in(log, line), c.n ? 1 : 0) << log;
        // Changed without a reset: 9 is in no row, so refusing it shows the variable is not read
        // again.
        setenv("QELT_CS_HASH", "9", 1);
        EXPECT_FALSE(vk_cs_hash_wanted(9)) << "decided once";
    }
    EXPECT_EQ(vk_usnap_host_wanted, 1);
    unsetenv("QELT_CS_HASH");
    vk_cs_hash_seam_reset();
    // Choosing sets this global to 1, so the saved value is put back for later tests.
    vk_usnap_host_wanted = host_wanted;
}

}  // namespace
