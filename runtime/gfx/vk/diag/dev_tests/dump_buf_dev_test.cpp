// The frame dump's buffer snapshots on lavapipe over an imported guest pool:
// the submission's recording stands in for the replay's pass lines, a fill
// before each snapshot gives it bytes of its own. A snapshot's host buffer
// counts against the dump's cap on read-back bytes in flight: those over it
// are not taken (no commands, no file, no line) and counted in one log line,
// and once the completions ran nothing is left in flight.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/diag/vk_dump_int.h"
#include "gfx/vk/exec/early_dev_tests/early_dev.h"
#include "platform/platform.h"
#include "run.h"

namespace {

using early_dev::EarlyDev;

constexpr uint64_t S = 4096;   // the snapshot's size
constexpr int kPasses = 5;

struct DumpBufDev : EarlyDev {
    TempDir dir;
    void SetUp() override
    {
        setenv("QELT_SHADOW", "0", 1);   // imported: the fills land in guest memory's own buffer
        EarlyDev::SetUp();
    }
    void TearDown() override
    {
        if (getenv("DISPLAY")) {
            vk_sync_finish();
            vk_dump_shutdown();
        }
        EarlyDev::TearDown();
        unsetenv("QELT_SHADOW");
    }
};

uint32_t fill_value(int row, int pass) { return 0x01010101u * (uint32_t)(16 * row + pass); }

TEST_F(DumpBufDev, SnapshotsOverTheInFlightCapAreNotTakenAndNothingStaysInFlight)
{
    const uint64_t A = at(0x10000);
    char spec[64];
    snprintf(spec, sizeof spec, "%#llx:%llu", (unsigned long long)A, (unsigned long long)S);
    struct Row {
        const char* what;
        uint64_t cap;   // bytes; 0: the default
        int taken;
    } rows[] = {
        {"the default cap", 0, kPasses},
        {"room for three and a half", 3 * S + S / 2, 3},
        {"room for exactly two", 2 * S, 2},
        {"less than one", S - 1, 0},
    };
    for (int r = 0; r < (int)(sizeof rows / sizeof rows[0]); r++) {
        const Row& row = rows[r];
        SCOPED_TRACE(row.what);
        const std::string d = dir.file("d" + std::to_string(r));
        ASSERT_EQ(vk_dump_test_open(d.c_str(), row.cap, 0), 1);
        dump_buf_init(spec, d.c_str());
        uint64_t inflight_mid = ~0ull;
        int snap_cmds = 0;
        std::string log = capture_stderr([&] {
            run([&](VkCommandBuffer cb, uint64_t fence) {
                VkMemSpan s = span(A, S);
                const VkRtstatsAt at{cb, fence, 0};
                int cmds = 0;
                for (int p = 1; p <= kPasses; p++) {
                    rc_vkCmdFillBuffer(cb, s.buffer, s.offset, S, fill_value(r, p));
                    cmds++;
                    const int c = dump_buf_snap(at, p);
                    EXPECT_TRUE(c == 0 || c == 3) << "pass " << p << ": " << c;
                    snap_cmds += c;
                }
                inflight_mid = vk_dump_inflight();
                return cmds + snap_cmds;
            });
            vk_dump_test_close();
            dump_buf_close();
        });
        EXPECT_EQ(snap_cmds, 3 * row.taken);
        EXPECT_EQ(inflight_mid, S * (uint64_t)row.taken) << "bytes in flight before the completions ran";
        EXPECT_EQ(vk_dump_inflight(), 0u) << "bytes left in flight after the completions";
        char want[160];
        snprintf(want, sizeof want,
                 "vk_dump: %d buffer snapshots not taken: too many copies in flight (QELT_DUMP_INFLIGHT_MIB)\n",
                 kPasses - row.taken);
        EXPECT_EQ(count_in(log, "buffer snapshots not taken"), row.taken < kPasses ? 1 : 0) << log;
        if (row.taken < kPasses) {
            EXPECT_NE(log.find(want), std::string::npos) << want << "in:\n" << log;
        }

        // The snapshots taken: each a line and a file holding its pass's fill.
        std::string want_txt;
        for (int p = 1; p <= row.taken; p++) {
            char line[80];
            snprintf(line, sizeof line, "after pass %04d: bytes 0..%#llx changed\n", p, (unsigned long long)S);
            want_txt += line;
        }
        EXPECT_EQ(read_text(d + "/bufs.txt"), want_txt);
        for (int p = 1; p <= kPasses; p++) {
            char name[32];
            snprintf(name, sizeof name, "/buf_%04d.bin", p);
            const std::string bin = read_text(d + name);
            if (p > row.taken) {
                EXPECT_FALSE(plat_file_exists((d + name).c_str())) << name;
                continue;
            }
            ASSERT_EQ(bin.size(), S) << name;
            const uint32_t v = fill_value(r, p);
            size_t k = 0;
            while (k < S && (uint8_t)bin[k] == (uint8_t)(v >> (8 * (k % 4))))
                k++;
            EXPECT_EQ(k, S) << name << ": first wrong byte " << k;
        }
    }
}

}  // namespace
