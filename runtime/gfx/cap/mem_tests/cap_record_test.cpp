// The recording wrapper over a fake inner back end, in a child process per
// case (the wrapper is installed once per process): every call reaches the
// inner table; the file holds the records in the order the inner table saw
// them, held submissions in their reserved place; a fill forced out by the
// back end's own thread while a present holds the capture lock completes;
// submit records carry their texture fields; ids above 0xFFFFF are forwarded
// and never recorded. Files are read by "zstd -dc" and this file's walker.
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/cap/cap.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "run.h"

namespace {

// ---- The fake inner table ---------------------------------------------------------------

struct Inner {
    std::vector<std::string> calls;
    std::vector<int> held_slots;  // inner slots handed out
    int next_slot = 1;
    uint64_t fence = 0;
    // Called inside present when set (the back end's own work there).
    std::function<void()> in_present;
} g_in;

std::string hex(uint64_t v)
{
    char b[32];
    snprintf(b, sizeof b, "%llx", (unsigned long long)v);
    return b;
}

int i_pool_init(pool_t* p) { return g_in.calls.push_back("pool_init"), 1; }
void i_pool_fini(pool_t*) { g_in.calls.push_back("pool_fini"); }
int i_map(pool_t*, int n, const nvn_mapping_t*) { return g_in.calls.push_back("mapv " + std::to_string(n)), 1; }
void i_texreg(int id, const tex_t*, const view_t*) { g_in.calls.push_back("texreg " + std::to_string(id)); }
void i_sampreg(int id, const samp_par*) { g_in.calls.push_back("sampreg " + std::to_string(id)); }
void i_texrel(const tex_t*) { g_in.calls.push_back("texrel"); }
void i_progrel(const prog_t*) { g_in.calls.push_back("progrel"); }
uint64_t i_submit(const uint64_t* h, int n)
{
    g_in.calls.push_back("submit " + std::to_string(n) + (n ? " " + hex(h[0]) : ""));
    return ++g_in.fence;
}
uint64_t i_submit_held(void** slot)
{
    int s = g_in.next_slot++;
    *slot = (void*)(uintptr_t)s;
    g_in.calls.push_back("submit_held " + std::to_string(s));
    return ++g_in.fence;
}
void i_held_fill(void* slot, const uint64_t* h, int n)
{
    g_in.calls.push_back("held_fill " + std::to_string((uintptr_t)slot) + " " + (n ? hex(h[0]) : "-"));
}
void i_present(const tex_t*, const int*, uint64_t)
{
    if (g_in.in_present) {
        std::function<void()> f = std::move(g_in.in_present);  // once
        g_in.in_present = nullptr;
        f();
    }
    g_in.calls.push_back("present");
}
void i_finish(void) { g_in.calls.push_back("finish"); }
void i_read(const tex_t* t, const view_t*, const NVNcopyRegion* r, uint8_t* dst, uint64_t row, uint64_t)
{
    for (int y = 0; y < r->height; y++)
        memset(dst + row * y, 0x40 + y, 4ull * r->width);
}
void i_write(const tex_t*, const view_t*, const NVNcopyRegion*, const uint8_t*, uint64_t, uint64_t)
{
    g_in.calls.push_back("write_texels");
}
void i_gw(uint64_t a, uint64_t n) { g_in.calls.push_back("guest_written " + hex(a) + " " + hex(n)); }
uint64_t i_done(void) { return g_in.fence; }

GfxBackend fake()
{
    GfxBackend b{};
    b.name = "fake";
    b.pool_init = i_pool_init;
    b.pool_fini = i_pool_fini;
    b.pool_map_virtual = i_map;
    b.texture_register = i_texreg;
    b.sampler_register = i_sampreg;
    b.texture_release = i_texrel;
    b.program_release = i_progrel;
    b.submit = i_submit;
    b.submit_held = i_submit_held;
    b.held_fill = i_held_fill;
    b.present = i_present;
    b.finish = i_finish;
    b.read_texels = i_read;
    b.write_texels = i_write;
    b.guest_written = i_gw;
    b.fence_done = i_done;
    return b;
}
GfxBackend g_fake = fake();

// ---- Recordings --------------------------------------------------------------------------

// A recording: BEGIN, SET_RT (colour 0 and the depth target set, colour 1
// null), a DRAW whose first vertex is the recording's tag, CLEAR_TEX of
// colour 0, END.
struct Recording {
    std::vector<uint64_t> words;
    uint64_t handle() const { return (uint64_t)(uintptr_t)words.data(); }
    size_t bytes() const { return words.size() * 8; }
};

void put_op(std::vector<uint8_t>* b, uint32_t op, uint32_t size, const std::vector<std::pair<uint32_t, const void*>>& ptrs)
{
    size_t at = b->size();
    b->resize(at + size);
    op_hdr h{op, size};
    memcpy(b->data() + at, &h, sizeof h);
    for (auto& [off, p] : ptrs)
        memcpy(b->data() + at + off, &p, 8);
}

constexpr uint32_t kDrawAt = 8 + 248;

Recording recording(const tex_t* color, const tex_t* depth, int32_t tag = 0)
{
    std::vector<uint8_t> b;
    put_op(&b, OP_BEGIN, 8, {});
    put_op(&b, OP_SET_RT, nvn_op_size(sizeof(p_set_rt)), {{16, color}, {216, depth}});
    put_op(&b, OP_DRAW, nvn_op_size(sizeof(p_draw)), {});
    put_op(&b, OP_CLEAR_TEX, nvn_op_size(sizeof(p_clear_tex)), {{8, color}});
    put_op(&b, OP_END, 8, {});
    memcpy(b.data() + kDrawAt + 12, &tag, 4);
    Recording r;
    r.words.resize(b.size() / 8);
    memcpy(r.words.data(), b.data(), b.size());
    return r;
}

// ---- Reading the file ---------------------------------------------------------------

struct Rec {
    uint32_t type;
    std::string p;
};

std::vector<Rec> records(const std::string& path)
{
    RunResult r = run_program({QELT_ZSTD_CLI, "-q", "-dc", path});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<Rec> out;
    for (size_t at = 0; at + 16 <= r.out.size();) {
        CapHdr h;
        memcpy(&h, r.out.data() + at, 16);
        at += 16;
        if (h.size > r.out.size() - at) {
            ADD_FAILURE() << "record past the end";
            break;
        }
        out.push_back({h.type, r.out.substr(at, h.size)});
        at += h.size;
    }
    return out;
}

uint64_t u64(const std::string& s, size_t at)
{
    uint64_t v;
    memcpy(&v, s.data() + at, 8);
    return v;
}

// The records after the capture's start state, as names ("submit <first
// handle>", "present", "frame <n>", ...); memory runs left out.
std::vector<std::string> story(const std::vector<Rec>& recs)
{
    std::vector<std::string> s;
    bool started = false;
    for (const Rec& r : recs) {
        if (r.type == CAP_MEM || r.type == CAP_ZERO)
            continue;
        if (r.type == CAP_SUBMIT) {
            started = true;
            uint64_t n = u64(r.p, 0);
            int32_t tag = 0;
            if (n)
                memcpy(&tag, r.p.data() + 24 + kDrawAt + 12, 4);
            s.push_back("submit " + std::to_string(n) + (n ? " tag " + std::to_string(tag) : ""));
            continue;
        }
        if (r.type == CAP_PRESENT)
            started = true;
        if (!started)
            continue;
        s.push_back(std::string(cap_type_name(r.type)) + (r.type == CAP_FRAME ? " " + std::to_string(u64(r.p, 0)) : ""));
    }
    return s;
}

tex_t texture(uint64_t serial, int format = 37)
{
    tex_t t{};
    t.d.format = format;
    t.d.width = 8;
    t.d.height = 4;
    t.d.depth = 1;
    t.d.levels = 1;
    t.serial = serial;
    return t;
}

// In a fresh child: guest memory, the settings, the wrapper around the fake.
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

GfxBackend* wrap(const std::string& dir)
{
    mem_test_modules(kMods, 1);
    mem_init();
    uint64_t heap = 0;
    if (mem_set_heap_size(8ull << 20, &heap) != 0)
        _exit(90);
    setenv("QELT_CAPTURE_DIR", dir.c_str(), 1);
    setenv("QELT_CAPTURE_AT", "1", 1);
    setenv("QELT_CAPTURE_FRAMES", "2", 1);
    setenv("QELT_CAPTURE_EXIT", "0", 1);
    return cap_wrap_table(&g_fake);
}

std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (auto& x : v)
        s += x + "\n";
    return s;
}

// ---- Cases ------------------------------------------------------------------------------

// Submissions around a held one: the reservation keeps its place, the
// submission after it waits for the fill and follows it; the present forces
// held work first. The inner table sees every call once, in order.
TEST(CapRecord, HeldSubmissionsKeepQueueOrder)
{
    TempDir d;
    std::string err;
    int code = run_child(
        [&] {
            GfxBackend* b = wrap(d.path);
            tex_t t = texture(1);
            Recording a = recording(&t, nullptr, 1), c = recording(&t, nullptr, 2), e = recording(&t, nullptr, 3);
            b->present(&t, nullptr, 0);  // the capture starts after it
            if (!cap_busy())
                return 3;
            uint64_t ha = a.handle(), hc = c.handle(), he = e.handle();
            b->submit(&ha, 1);
            void* slot = nullptr;
            b->submit_held(&slot);
            b->submit(&he, 1);  // behind the unfilled reservation
            b->held_fill(slot, &hc, 1);
            b->present(&t, nullptr, 0);
            b->present(&t, nullptr, 0);  // the capture ends; the run goes on
            if (cap_busy())
                return 4;
            std::string want = "present\nfinish\nsubmit 1 " + hex(ha) + "\nsubmit_held 1\nsubmit 1 " + hex(he) +
                               "\nheld_fill 1 " + hex(hc) + "\npresent\npresent\n";
            if (joined(g_in.calls) != want) {
                fprintf(stderr, "inner calls:\n%swanted:\n%s", joined(g_in.calls).c_str(), want.c_str());
                return 5;
            }
            return 0;
        },
        &err);
    ASSERT_EQ(code, 0) << err;
    EXPECT_NE(err.find("cap: back end wrapped for a capture (QELT_CAPTURE); starts at QELT_CAPTURE_AT"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("cap: capture of 2 frames from present 2 into " + d.path + "/capture.zst: "), std::string::npos)
        << err;
    EXPECT_NE(err.find("cap: capture done at present 3: "), std::string::npos) << err;
    std::vector<Rec> recs = records(d.file("capture.zst"));
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0].type, (uint32_t)CAP_META);
    EXPECT_EQ(recs.back().type, (uint32_t)CAP_END);
    CapMeta m;
    ASSERT_EQ(recs[0].p.size(), sizeof m);
    memcpy(&m, recs[0].p.data(), sizeof m);
    EXPECT_EQ(m.first_frame, 2u);
    EXPECT_EQ(m.frames, 2u);
    EXPECT_EQ(joined(story(recs)), "submit 1 tag 1\nsubmit 1 tag 2\nsubmit 1 tag 3\npresent\nframe 2\npresent\nframe "
                                   "3\nend\n");
}

// The back end's own thread fills a held slot while a presenter holds the
// capture lock and waits for it: the fill must not wait for that lock.
TEST(CapRecord, FillFromTheReplayThreadDuringAPresentCompletes)
{
    TempDir d;
    std::string err;
    int code = run_child(
        [&] {
            GfxBackend* b = wrap(d.path);
            tex_t t = texture(1);
            Recording a = recording(&t, nullptr);
            b->present(&t, nullptr, 0);
            void* slot = nullptr;
            b->submit_held(&slot);
            uint64_t ha = a.handle();
            bool done_in_time = true;
            g_in.in_present = [&] {
                auto f = std::async(std::launch::async, [&] { b->held_fill(slot, &ha, 1); });
                done_in_time = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                if (!done_in_time)
                    _exit(6);  // the fill is stuck behind the capture lock
            };
            b->present(&t, nullptr, 0);
            b->present(&t, nullptr, 0);
            return 0;
        },
        &err);
    ASSERT_EQ(code, 0) << err;
    std::vector<std::string> s = story(records(d.file("capture.zst")));
    // The fill came inside the forwarded present: its record follows the
    // present it finished in, ahead of the next one.
    ASSERT_GE(s.size(), 5u) << joined(s);
    EXPECT_EQ(s[0], "present");
    EXPECT_EQ(s[1], "frame 2");
    EXPECT_EQ(s[2], "submit 1 tag 0");
    EXPECT_EQ(s[3], "present");
}

// A submit record: its size is 8 + the recordings with 132 bytes per texture
// field, the fields at their offsets from BEGIN (SET_RT's colour 0 and depth,
// CLEAR_TEX's texture; the null colour 1 not listed), each with a copy of its
// texture as it was when written. Ids above 0xFFFFF reach the back end only.
TEST(CapRecord, SubmitRecordsAndIds)
{
    TempDir d;
    std::string err;
    int code = run_child(
        [&] {
            GfxBackend* b = wrap(d.path);
            static tex_t color = texture(11), depth = texture(12, 53);
            b->texture_register(5, &color, nullptr);
            b->texture_register(0x100000, &color, nullptr);
            b->present(&color, nullptr, 0);
            static Recording r = recording(&color, &depth);
            uint64_t h = r.handle();
            b->submit(&h, 1);
            b->submit(nullptr, 0);
            color.serial = 99;  // changed after the record: the copy keeps 11
            b->present(&color, nullptr, 0);
            b->present(&color, nullptr, 0);
            return joined(g_in.calls).find("texreg 1048576\n") == std::string::npos ? 7 : 0;
        },
        &err);
    ASSERT_EQ(code, 0) << err;
    EXPECT_EQ(count_in(err, "is above 0xFFFFF: forwarded, never recorded"), 1) << err;
    std::vector<Rec> recs = records(d.file("capture.zst"));
    int texregs = 0;
    std::vector<const Rec*> subs;
    for (const Rec& r : recs) {
        if (r.type == CAP_TEXREG) {
            texregs++;
            int32_t id;
            memcpy(&id, r.p.data(), 4);
            EXPECT_EQ(id, 5);
        }
        if (r.type == CAP_SUBMIT)
            subs.push_back(&r);
    }
    EXPECT_EQ(texregs, 1) << "the slot made before the start, written at the start";
    ASSERT_EQ(subs.size(), 2u);
    const std::string& p = subs[0]->p;
    uint64_t bytes = 8 + 248 + 32 + nvn_op_size(sizeof(p_clear_tex)) + 8;
    ASSERT_EQ(p.size(), 8 + 16 + bytes + 132 * 3);
    EXPECT_EQ(u64(p, 0), 1u);
    EXPECT_EQ(u64(p, 8), bytes);
    EXPECT_EQ(u64(p, 16), 3u);
    size_t offs = 24 + bytes;
    uint32_t off[3];
    memcpy(off, p.data() + offs, sizeof off);
    uint32_t clear_at = 8 + 248 + 32;
    EXPECT_EQ(off[0], 8u + 16);
    EXPECT_EQ(off[1], 8u + 216);
    EXPECT_EQ(off[2], clear_at + 8);
    const size_t texs = offs + 12;
    uint64_t serials[3];
    for (int i = 0; i < 3; i++) {
        tex_t t;
        memcpy(&t, p.data() + texs + 128 * i, 128);
        serials[i] = t.serial;
    }
    EXPECT_EQ(serials[0], 11u);
    EXPECT_EQ(serials[1], 12u);
    EXPECT_EQ(serials[2], 11u);
    EXPECT_EQ(subs[1]->p, std::string(8, '\0')) << "an empty submission holds its count alone";
}

}  // namespace
