// The replay's refusals, each in a child run before any back-end call: bad
// usage, a file that cannot be opened, a file without the capture's header,
// and records whose contents do not fit what they name (ranges outside the
// guest regions or wrapping, request counts, texel spans, sparse keys,
// recordings that do not walk to their END or list fields outside them);
// and the recorder's ring made resident ahead of the replayed frames.
// The files are written by this file through the zstd tool.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/cap/cap.h"
#include "gfx/cap/cap_internal.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/vk/device/vk.h"
#include "platform/platform_mem.h"
#include "run.h"

namespace {

const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

std::string rec(uint32_t type, const std::string& payload)
{
    CapHdr h = {type, 0, payload.size()};
    return std::string((const char*)&h, sizeof h) + payload;
}

template <class... T>
std::string words(T... v)
{
    std::string s;
    for (uint64_t x : {(uint64_t)v...})
        s.append((const char*)&x, 8);
    return s;
}

// A header matching this process's guest layout.
std::string meta(const char* magic = "QELBCAP1", uint32_t version = 1)
{
    CapMeta m{};
    memcpy(m.magic, magic, 8);
    m.version = version;
    m.first_frame = 1;
    m.frames = 1;
    const RtGuestLayout* l = mem_layout();
    m.heap_base = l->heap.base;
    m.alias_base = l->alias.base;
    m.stack_base = l->stack.base;
    return rec(CAP_META, std::string((const char*)&m, sizeof m));
}

void write_capture(const std::string& dir, const std::string& raw)
{
    ASSERT_TRUE(write_text(dir + "/raw", raw));
    RunResult r = run_program({"/bin/sh", "-c", std::string(QELT_ZSTD_CLI) + " -q -1 -f -o '" + dir +
                                                    "/capture.zst' '" + dir + "/raw'"});
    ASSERT_EQ(r.code, 0) << r.err;
}

int replay(const std::string& dir, std::vector<std::string> args, std::string* err)
{
    return run_child(
        [&] {
            std::vector<char*> argv;
            argv.push_back((char*)dir.c_str());
            for (auto& a : args)
                argv.push_back((char*)a.c_str());
            return cap_replay_main((int)argv.size(), argv.data());
        },
        err);
}

class CapReplay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mem_test_modules(kMods, 1);
        mem_init();
    }
};

TEST_F(CapReplay, UsageAndOpen)
{
    TempDir d;
    std::string err;
    struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {{{"--out"}, 2}, {{"--tag", "x", "--fast", "1"}, 2}, {{"--out", d.file("o")}, 1}};
    for (auto& c : cases) {
        EXPECT_EQ(replay(d.path, c.args, &err), c.code) << err;
        EXPECT_NE(err.find(c.code == 2 ? "usage: Qelt --replay DIR [--out DIR] [--tag NAME]" : "replay: cannot open "),
                  std::string::npos)
            << err;
    }
    EXPECT_EQ(run_child([] { return cap_replay_main(0, nullptr); }, &err), 2);
}

// Each file is the header and one bad record (or a bad header): the replay
// ends with its fatal message before it calls the back end.
TEST_F(CapReplay, RecordsThatDoNotFitAreRefused)
{
    const RtGuestLayout* l = mem_layout();
    uint64_t heap = l->heap.base;
    std::string begin_end = words((uint64_t)OP_BEGIN | 8ull << 32, (uint64_t)OP_END | 8ull << 32);
    std::string no_end = words((uint64_t)OP_BEGIN | 8ull << 32, (uint64_t)OP_BARRIER | 16ull << 32, 0);
    CapWtex w{};
    w.r[3] = 4, w.r[4] = 4, w.r[5] = 1;
    w.row = 16, w.img = 64, w.bytes = 100;  // a 4 x 4 RGBA8 region spans 64 bytes
    uint8_t* t = w.t;
    int32_t fmt = 37, dims[3] = {4, 4, 1};
    memcpy(t + 4 + 4, &fmt, 4);
    memcpy(t + 4 + 16, dims, 12);
    struct Case {
        const char* name;
        std::string file;
        const char* fatal;
    } cases[] = {
        {"no header", rec(CAP_FRAME, words(1)), "has no header"},
        {"another magic", meta("QELBCAP2"), "is not a version 1 capture"},
        {"version 2", meta("QELBCAP1", 2), "is not a version 1 capture"},
        {"unknown type", meta() + rec(21, ""), "cap: unknown record 21"},
        {"second meta", meta() + meta(), "cap: unknown record 1"},
        {"mem outside", meta() + rec(CAP_MEM, words(1ull << 39, 8) + std::string(8, 'a')),
         "names a range outside the guest regions"},
        {"mem wraps", meta() + rec(CAP_ZERO, words(~0ull - 4095, 8192)), "names a range outside the guest regions"},
        {"mem length", meta() + rec(CAP_MEM, words(heap, 16) + std::string(8, 'a')),
         "holds another length than it names"},
        {"mapv count", meta() + rec(CAP_MAPV, words(heap, 2) + std::string(40, '\0')),
         "holds another number of requests than it names"},
        {"mapv negative", meta() + rec(CAP_MAPV, words(heap, -1ll)), "holds another number of requests"},
        {"wtex span", meta() + rec(CAP_WTEX, std::string((const char*)&w, sizeof w) + std::string(100, '\0')),
         "holds another number of texel bytes than its region spans"},
        {"sparse key", meta() + rec(CAP_SPARSE, words(65, 0) + std::string(65, 'k')),
         "cap: sparse slot key of 65 bytes"},
        {"recording without END", meta() + rec(CAP_SUBMIT, words(1, 24, 0) + no_end),
         "has a recording that does not walk from BEGIN to its END"},
        {"recording with a jump",
         meta() + rec(CAP_SUBMIT, words(1, 32, 0) +
                                      words((uint64_t)OP_BEGIN | 8ull << 32, (uint64_t)OP_JUMP | 16ull << 32,
                                            0x4141414141ull, (uint64_t)OP_END | 8ull << 32)),
         "has a recording with an op the recorder does not make"},
        {"draw without its payload",
         meta() + rec(CAP_SUBMIT, words(1, 24, 0) + words((uint64_t)OP_BEGIN | 8ull << 32,
                                                          (uint64_t)OP_DRAW | 8ull << 32, (uint64_t)OP_END | 8ull << 32)),
         "has a recording with an op the recorder does not make"},
        {"unknown op",
         meta() + rec(CAP_SUBMIT, words(1, 24, 0) + words((uint64_t)OP_BEGIN | 8ull << 32,
                                                          (uint64_t)OP_COUNT | 8ull << 32, (uint64_t)OP_END | 8ull << 32)),
         "has a recording with an op the recorder does not make"},
        {"recording longer", meta() + rec(CAP_SUBMIT, words(1, 64, 0) + begin_end),
         "has a recording longer than the record"},
        {"field outside", meta() + rec(CAP_SUBMIT, words(1, 16, 1) + begin_end + std::string("\x0c\0\0\0", 4) +
                                                  std::string(128, '\0')),
         "has a texture field outside its recording"},
        {"short payload", meta() + rec(CAP_GWRITTEN, words(heap)), "is shorter than its contents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        write_capture(d.path, c.file);
        std::string err;
        EXPECT_EQ(replay(d.path, {}, &err), 70) << err;
        EXPECT_NE(err.find(c.fatal), std::string::npos) << err;
    }
}

// The recorder's ring, which the replay thread writes page after page, takes
// no page fault on its first lap once warmed: every page of it populated
// writable, the first and the last included (the ring need not start on a
// page), also after a fork (as the D-Bus launcher's while the back end comes
// up), which leaves every page written before it write-protected. This binary
// never records through the recorder: the ring is untouched and all zeros.
TEST(CapReplayWarm, TheRecordersRingTakesNoFaultOnItsFirstLap)
{
    uint64_t* ring = const_cast<uint64_t*>(rec_ring_word(0));
    const size_t bytes = REC_RING_WORDS * sizeof(uint64_t);
    ASSERT_EQ(rec_ring_word(REC_RING_WORDS - 1), ring + REC_RING_WORDS - 1);
    // plat_mem_resident counts the whole kernel pages the range touches.
    const uintptr_t pg = 4096, a = (uintptr_t)ring;
    const int64_t spanned = (int64_t)(((a + bytes + pg - 1) & ~(pg - 1)) - (a & ~(pg - 1)));
    EXPECT_LT(plat_mem_resident(ring, bytes), spanned / 2) << "the ring was written before: nothing left to show";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(cap_warm_recorder(), 1) << strerror(errno);
    EXPECT_EQ(plat_mem_resident(ring, bytes), spanned);
    auto faults = [] {
        rusage u{};
        getrusage(RUSAGE_THREAD, &u);
        return u.ru_minflt + u.ru_majflt;
    };
    long before = faults();
    // One word on every page, the ring's last word too, written as the
    // recorder would (the value stays: all zeros).
    for (uint64_t w = 0; w <= REC_RING_WORDS; w += pg / 8) {
        volatile uint64_t* p = ring + (w < REC_RING_WORDS ? w : REC_RING_WORDS - 1);
        *p = *p;
    }
    EXPECT_LE(faults() - before, 2) << "pages faulted in on the first lap";
    for (uint64_t w = 0; w < REC_RING_WORDS; w += 512)
        ASSERT_EQ(ring[w], 0u) << "word " << w;
}

}  // namespace
