// NVN 2 diagnostics and plugin images over real guest memory: the write watch
// and the generation watch report the first write to each watched page and let
// it through, plugin images get pixels in guest memory and a pool behind their
// textures, and a touch tells the back end what the host rewrote.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "guest_env.h"

namespace {

using guest::count;
using guest::hex;

// The volatile access makes each call one real byte store or load, so a write to a protected page
// faults instead of being merged or dropped by the compiler.
void poke(uint64_t a, uint8_t v) { *(volatile uint8_t*)(uintptr_t)a = v; }
uint8_t peek(uint64_t a) { return *(volatile uint8_t*)(uintptr_t)a; }

// Builds the start of one expected report line. The offset is counted from the watched range's
// start, not from the page, so a write at lo + 8 shows (+0x8). The text stops at "0x" because the
// writing instruction's address differs between builds and runs.
std::string ww_line(uint64_t frame, uint64_t a, uint64_t lo)
{
    return "[host] write watch: frame " + std::to_string(frame) + " write at " + hex(a) + " (+" + hex(a - lo) +
           ") from host rip 0x";
}

// The child makes the writes and checks that they landed; the parent then counts report lines in
// the child's standard error. A nonzero exit code names the step that failed in the child.
TEST(Nvn2Watch, WriteWatchReportsTheFirstWriteToEachPageEachFrame)
{
    // Runs before the fork, so the child inherits the reserved guest address space.
    guest::init();
    std::string err;
    int rc = guest::child(
        [] {
            uint64_t a = mem_runtime_alloc(0x10000, "write watch test");
            if (!a)
                return 10;
            // Neither end is page-aligned: 0x2000 bytes starting 0x100 into the first page end
            // 0x100 into the third, so two pages' worth of bytes touches three pages.
            const uint64_t lo = a + 0x100, hi = a + 0x2100;  // pages a, a+0x1000, a+0x2000
            char v[64];
            // The setting is start:length, both in hex without a 0x prefix. It is set in the child
            // only, so the other cases do not see it.
            snprintf(v, sizeof v, "%llx:%llx", (unsigned long long)lo, (unsigned long long)(hi - lo));
            setenv("QELT_WRITE_WATCH", v, 1);
            // The reports carry this counter, which lets the parent tell the writes of frame 7
            // from those of frame 8.
            gfx_counters.frames.store(7);
            nvn2_write_watch_arm();
            poke(lo + 8, 0x55);
            poke(lo + 9, 0x56);      // the page is writable again: not reported
            poke(a + 0x1800, 0x57);  // the second page
            poke(a + 0x4000, 0x58);  // outside: never protected
            gfx_counters.frames.store(8);
            nvn2_write_watch_arm();  // the next frame: protected again
            // This page was already written in frame 7 and left writable, so a report here shows
            // that the second arming protected it again.
            poke(lo + 16, 0x59);
            poke(hi + 0x10, 0x5a);  // past the range, in its last page
            // A reported write must still take effect: each watched byte is read back with the
            // value that was stored.
            if (peek(lo + 8) != 0x55 || peek(lo + 9) != 0x56 || peek(a + 0x1800) != 0x57 || peek(lo + 16) != 0x59 ||
                peek(hi + 0x10) != 0x5a)
                return 11;
            // The parent cannot know where the child's allocation landed, so the child prints it
            // for the parent to rebuild the expected lines.
            fprintf(stderr, "lo=%s hi=%s\n", hex(lo).c_str(), hex(hi).c_str());
            return 0;
        },
        &err);
    ASSERT_EQ(rc, 0) << err;
    size_t p = err.find("lo=");
    ASSERT_NE(p, std::string::npos);
    const uint64_t lo = strtoull(err.c_str() + p + 3, nullptr, 16), a = lo - 0x100;
    // The watch is armed twice but announces its range once.
    EXPECT_EQ(count(err, "nvn2: write watch over " + hex(lo) + "-" + hex(lo + 0x2000)), 1u) << err;
    EXPECT_EQ(count(err, ww_line(7, lo + 8, lo)), 1u) << err;
    EXPECT_EQ(count(err, ww_line(7, lo + 9, lo)), 0u) << err;
    EXPECT_EQ(count(err, ww_line(7, a + 0x1800, lo)), 1u) << err;
    EXPECT_EQ(count(err, "write at " + hex(a + 0x4000)), 0u) << err;
    EXPECT_EQ(count(err, ww_line(8, lo + 16, lo)), 1u) << err;
    // The last page is protected whole: a write past the range in it is let through too.
    EXPECT_EQ(count(err, ww_line(8, lo + 0x2010, lo)), 1u) << err;
    // Two pages in frame 7 (lo + 8, a + 0x1800) and two in frame 8 (lo + 16, hi + 0x10) make four.
    // The announcement line has no "[host] write watch:" and does not add to the count.
    EXPECT_EQ(count(err, "[host] write watch:"), 4u) << err;
}

// A zero length, text that is not hex and an address without a length each leave the watch off: no
// message, and the write goes through.
TEST(Nvn2Watch, WriteWatchOffInstallsNothing)
{
    guest::init();
    for (const char* v : {"1000:0", "zz", "1000"}) {
        std::string err;
        int rc = guest::child(
            [v] {
                uint64_t a = mem_runtime_alloc(0x10000, "watch setting test");
                char s[64];
                snprintf(s, sizeof s, "%s", v);
                // The two numeric settings get the address of the page written below, so a watch
                // started by mistake would cover that write and show up in the output.
                if (strcmp(v, "1000:0") == 0)
                    snprintf(s, sizeof s, "%llx:0", (unsigned long long)a);
                else if (strcmp(v, "1000") == 0)
                    snprintf(s, sizeof s, "%llx", (unsigned long long)a);
                setenv("QELT_WRITE_WATCH", s, 1);
                nvn2_write_watch_arm();
                nvn2_write_watch_arm();
                poke(a + 8, 1);
                return peek(a + 8) == 1 ? 0 : 11;
            },
            &err);
        EXPECT_EQ(rc, 0) << v << "\n" << err;
        EXPECT_EQ(count(err, "write watch"), 0u) << v << "\n" << err;
    }
}

TEST(Nvn2Watch, GenerationWatchStartsOnceAroundGeneratedCode)
{
    guest::init();
    std::string err;
    int rc = guest::child(
        [] {
            setenv("QELT_SPIRV_DUMP", "1", 1);
            setenv("QELT_GEN_WATCH", "1", 1);
            uint64_t a = mem_runtime_alloc(0x10000, "gen watch test");
            if (!a)
                return 10;
            alignas(16) static uint8_t control[256] = {};  // words at 24, 32, 40 zero: generated
            // The first entry has no control block; the second has one and is the stage the parent
            // looks for, index 1 with code at a.
            NVNshaderData sd[2] = {{a + 0x1000, nullptr}, {a, control}};
            nvn2_note_generated(nullptr, 2, sd);
            poke(a + 0x20, 0x61);
            poke(a + 0x21, 0x62);  // writable again
            nvn2_note_generated(nullptr, 2, sd);  // started already: nothing protected again
            poke(a + 0x22, 0x63);
            // A write watch installed later still covers the generation watch.
            uint64_t w = mem_runtime_alloc(0x10000, "write watch test");
            char v[64];
            snprintf(v, sizeof v, "%llx:1000", (unsigned long long)w);
            setenv("QELT_WRITE_WATCH", v, 1);
            nvn2_write_watch_arm();
            // A different page from the earlier writes, still protected by the generation watch,
            // so its first write must be reported by that watch and not by the newer one.
            poke(a + 0x3000, 0x64);
            poke(w + 4, 0x65);
            if (peek(a + 0x20) != 0x61 || peek(a + 0x21) != 0x62 || peek(a + 0x22) != 0x63 ||
                peek(a + 0x3000) != 0x64 || peek(w + 4) != 0x65)
                return 11;
            fprintf(stderr, "a=%s w=%s\n", hex(a).c_str(), hex(w).c_str());
            return 0;
        },
        &err);
    ASSERT_EQ(rc, 0) << err;
    size_t p = err.find("a=");
    ASSERT_NE(p, std::string::npos);
    const uint64_t a = strtoull(err.c_str() + p + 2, nullptr, 16);
    const uint64_t w = strtoull(err.c_str() + err.find("w=", p) + 2, nullptr, 16);
    // The watch spans 16 MiB either side of the code address rounded down to 1 MiB. For a =
    // 0x12345000 the base is 0x12300000 and the range 0x11300000-0x13300000.
    const uint64_t base = a & ~((1ull << 20) - 1);
    // Both calls log the program, although only the first one starts the watch.
    EXPECT_EQ(count(err, "nvn2: generated program, stage 1 of 2, code " + hex(a)), 2u) << err;
    const std::string started = "nvn2: gen watch over " + hex(base - (16ull << 20)) + "-" + hex(base + (16ull << 20));
    ASSERT_EQ(count(err, started), 1u) << err;
    // Skips the two characters after the range to reach the decimal page count. The 0x10000-byte
    // allocation alone is 16 pages of 4 KiB, hence the lower bound.
    size_t at = err.find(started) + started.size();
    EXPECT_GE(strtoull(err.c_str() + at + 2, nullptr, 10), 16u) << "the test's pages were made read-only\n" << err;
    EXPECT_EQ(count(err, "[host] gen watch: write at " + hex(a + 0x20) + " from host rip 0x"), 1u) << err;
    EXPECT_EQ(count(err, "gen watch: write at " + hex(a + 0x21)), 0u) << err;
    EXPECT_EQ(count(err, "gen watch: write at " + hex(a + 0x22)), 0u) << err;
    EXPECT_EQ(count(err, "[host] gen watch: write at " + hex(a + 0x3000) + " from host rip 0x"), 1u) << err;
    EXPECT_EQ(count(err, "write at " + hex(w + 4) + " (+0x4)"), 1u) << err;
}

// ---- plugin images -------------------------------------------------------------------------
std::vector<std::pair<uint64_t, uint64_t>> g_rewrote, g_written;
// The two recorders keep separate lists, so the test can tell which back-end slot a touch went
// through.
void s_rewrote(uint64_t a, uint64_t n) { g_rewrote.push_back({a, n}); }
void s_written(uint64_t a, uint64_t n) { g_written.push_back({a, n}); }

// Calls a host function by its mangled name on a zeroed Cpu, with arguments in x0 and x1 and the
// result from x0. An unregistered name gives all ones, whose low byte is not the 1 that the
// texture check expects.
uint64_t ov(const char* name, uint64_t a0, uint64_t a1 = 0)
{
    GuestFn f = hostfn_stock(name);
    if (!f)
        return ~0ull;
    Cpu c{};
    c.x[0] = a0, c.x[1] = a1;
    f(&c);
    return c.x[0];
}

#define P(x) ((uint64_t)(uintptr_t)(x))

// Takes the plugin's route from handle to texture: builder, native image, texture. The builder and
// image are locals, so the texture is used after both are gone.
uint64_t texture_from(void* tex, uint32_t handle)
{
    alignas(16) uint8_t b[64] = {}, img[64] = {};
    ov("_Z32nvnNativeImageBuilderSetDefaultsP21NVNnativeImageBuilder", P(b));
    ov("_Z30nvnNativeImageBuilderSetFormatP21NVNnativeImageBuilder9NVNformat", P(b), 0x25);
    ov("_Z41nvnNativeImageBuilderSetNativeImageHandleP21NVNnativeImageBuilderN2nn2gs17NativeImageHandleE", P(b),
       handle);
    ov("_Z24nvnNativeImageInitializeP14NVNnativeImagePK21NVNnativeImageBuilder", P(img), P(b));
    return ov("_Z35nvnTextureInitializeFromNativeImageP10NVNtextureP14NVNnativeImage", P(tex), P(img));
}

TEST(Nvn2Plugin, ImagesInGuestMemoryBecomePitchTexturesAndTouchesReachTheBackEnd)
{
    guest::init();
    std::string err;
    int rc = guest::child(
        [] {
            // Starting from the null back end keeps its other slots filled. The fake lives on this
            // stack frame, so it is unset before the function returns.
            GfxBackend fake = gfx_null_backend;
            fake.host_rewrote = s_rewrote;
            fake.guest_written = s_written;
            gfx_backend_test_set(&fake);
            uint8_t* px = nullptr;
            uint32_t rb = 0;
            uint32_t h = nvn2_native_image_create(100, 30, &px, &rb);
            if (!(h & 0x80000000u) || !px || rb != 512)
                return 10;
            RtMemoryInfo mi{};
            if (mem_query(P(px), &mi) != 0 || mi.base > P(px))
                return 11;  // the pixels are guest memory
            for (uint32_t i = 0; i < 30 * rb; i++)
                if (px[i])
                    return 12;
            memset(px, 0x7f, 30 * rb);  // the host writes the pixels
            alignas(16) static uint8_t tex[128], tex2[128];
            // Only the low byte of the result is compared. Two textures are made from one handle
            // to check below that they share a single pool.
            if ((texture_from(tex, h) & 0xff) != 1 || (texture_from(tex2, h) & 0xff) != 1)
                return 13;
            const tex_t* t = (const tex_t*)tex;
            const tex_t* t2 = (const tex_t*)tex2;
            if (t->d.width != 100 || t->d.height != 30 || !t->pool || t->pool->magic != NVN_MAGIC_POOL ||
                t->pool->mem != px || t->mem != px || t->pool != t2->pool || t->d.stride != 512 ||
                !(t->d.flags & 0x10))
                return 14;
            // A touch covers the whole image, 30 rows of 512 bytes or 15360 bytes, and uses the
            // rewrite slot alone when the back end has one.
            if (nvn2_native_image_touch(h) != 1 || g_rewrote.size() != 1 || g_rewrote[0].first != P(px) ||
                g_rewrote[0].second != 30ull * 512 || !g_written.empty())
                return 15;
            fake.host_rewrote = nullptr;  // without the slot: the CPU-write path
            if (nvn2_native_image_touch(h) != 1 || g_written.size() != 1 || g_written[0].first != P(px) ||
                g_written[0].second != 30ull * 512)
                return 16;
            if (nvn2_native_image_touch(h + 1) != 0 || g_written.size() != 1)
                return 17;  // not handed out yet
            // The table holds 64 images; sizes out of range take nothing.
            if (nvn2_native_image_create(4097, 1, nullptr, nullptr) != 0)
                return 18;
            // Image 0 exists already and the refused 4097-wide request used no slot, so these
            // handles run from 0x80000001 to 0x8000003f and fill the table.
            for (int i = 1; i < 64; i++)
                if (nvn2_native_image_create(16, 16, nullptr, nullptr) != (0x80000000u | (uint32_t)i))
                    return 19;
            if (nvn2_native_image_create(16, 16, nullptr, nullptr) != 0)
                return 20;
            gfx_backend_test_set(nullptr);
            return 0;
        },
        &err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(count(err, "nvn2: native image 0: 100x30, 512 bytes a row (plugin)"), 1u) << err;
    // Only the request after the 64th image logs this; the size refusal must not.
    EXPECT_EQ(count(err, "nvn2: native_image_create: more than 64 images"), 1u) << err;
}

}  // namespace
