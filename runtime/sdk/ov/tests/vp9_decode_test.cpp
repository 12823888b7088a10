// The VP9 decoder overrides on the stand-in game: a clip made by vpxenc at run
// time decodes through image pools, output slots and sync points to the very
// bytes vpxdec writes; the read-backs, the submit queue, end of stream, sync
// points and the movie state. The overrides signal and clear events through
// the game's own system-event functions, so each case runs in a child process
// that loads the stand-in game (the loader and kernel state are process-wide)
// and calls the overrides on the guest main thread.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "guest_call.h"
#include "sdk/ov/ov.h"
#include "run.h"
#include "qelt_test_paths.h"

namespace {

// ---- the rows ------------------------------------------------------------------------
const char* const kVideoInit = "_ZN2nn5codec5video10InitializeEv";
const char* const kPref = "_ZN2nn5codec25MakeDecodeImagePreferenceEttNS0_24VideoDecoderOutputFormatENS0_9CodecModeE";
const char* const kPoolSize = "_ZN2nn5codec31CalculateDecoderImagePoolBufferEPmS1_RKNS0_27VideoDecoderImagePreferenceEj";
const char* const kPoolInit =
    "_ZN2nn5codec26InitializeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeEPvmRKNS0_27VideoDecoderImagePreferenceEjNS0_"
    "9CodecModeE";
const char* const kInitWork = "_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEPvmNS0_9CodecModeEttjjj";
const char* const kFini = "_ZN2nn5codec18FinalizeVp9DecoderEPNS0_14Vp9DecoderTypeE";
const char* const kRegister = "_ZN2nn5codec24RegisterVp9DecoderBufferEPNS0_14Vp9DecoderTypeEjPNS0_25VideoDecoderImagePoolTypeEj";
const char* const kStart = "_ZN2nn5codec15StartVp9DecoderEPNS0_14Vp9DecoderTypeE";
const char* const kFlush = "_ZN2nn5codec15FlushVp9DecoderEPNS0_14Vp9DecoderTypeE";
const char* const kReady = "_ZN2nn5codec33GetVp9DecoderSubmissionReadyEventEPNS0_14Vp9DecoderTypeE";
const char* const kSubmit = "_ZN2nn5codec27SubmitVp9DecoderInputBufferEPmPNS0_14Vp9DecoderTypeEPKvmNS_8TimeSpanEb";
const char* const kAcquire =
    "_ZN2nn5codec29AcquireVp9DecoderOutputBufferEPjPNS_2gs16NativeSyncHandleEPNS0_14Vp9DecoderTypeE";
const char* const kRelease = "_ZN2nn5codec29ReleaseVp9DecoderOutputBufferEPNS0_14Vp9DecoderTypeEjNS_2gs16NativeSyncHandleE";
const char* const kProps =
    "_ZN2nn5codec35GetVp9DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS0_10ColorSpaceEPNS_8TimeSpanEPbPNS0_14Vp9DecoderTypeEj";
const char* const kNv12 = "_ZN2nn5codec26ReadDecoderOutputImageNv12EPKNS0_25VideoDecoderImagePoolTypeEjttttPvmmS4_mm";
const char* const kRgba = "_ZN2nn5codec26ReadDecoderOutputImageRgbaEPKNS0_25VideoDecoderImagePoolTypeEjttttPvmm";
const char* const kNativeSync = "_ZN2nn2gs17TryWaitNativeSyncERKNS0_16NativeSyncHandleE";
const char* const kSpCreate = "_ZN2nn6syncpt3sdk20CreateSyncPointEventEPNS0_18SyncPointEventTypeE";
const char* const kSpDestroy = "_ZN2nn6syncpt3sdk21DestroySyncPointEventEPNS0_18SyncPointEventTypeE";
const char* const kSpTryWaitEvent = "_ZN2nn6syncpt3sdk21TryWaitSyncPointEventEPKNS0_18SyncPointEventTypeE";
const char* const kSpCancel = "_ZN2nn6syncpt3sdk20CancelSyncPointEventEPNS0_18SyncPointEventTypeE";
const char* const kSpRequest = "_ZN2nn6syncpt3sdk21RequestSyncPointEventEPNS0_18SyncPointEventTypeERKNS0_15SyncPointHandleE";
const char* const kH264 = "_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeEPvmNS0_9CodecModeEttjjj";
const char* const kTryWaitSystemEvent = "_ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE";

constexpr uint32_t kBusy = 0x1C266F;

// ---- the clip --------------------------------------------------------------------------
struct Clip {
    int w = 0, h = 0;
    std::vector<std::vector<uint8_t>> packets;   // one IVF frame each
    std::vector<std::vector<uint8_t>> i420;      // vpxdec's pictures
    std::vector<bool> failed;                    // per packet: vpxdec could not decode it
    std::string why;                             // why there is none
};

uint8_t pattern(int plane, int x, int y, int f)
{
    unsigned v = plane == 0 ? x * 3 + y * 5 + f * 17 + ((x * y) & 15) : plane == 1 ? 128 + x - y + f * 4 : 64 + 2 * x + f * 9;
    return (uint8_t)v;
}

// The tool's path from the shell's search, or "" when it is not installed.
std::string tool_path(const char* tool)
{
    RunResult r = run_program({"/bin/sh", "-c", std::string("command -v ") + tool});
    std::string p = r.code == 0 ? r.out : "";
    while (!p.empty() && (p.back() == '\n' || p.back() == ' '))
        p.pop_back();
    return p;
}

// w x h, n pictures encoded by vpxenc (a key frame every kf pictures when kf
// is set) and decoded again by vpxdec --i420. With damage set, that packet is
// cut to its first 4 bytes and vpxdec decodes the damaged clip, going on past
// the packets it cannot decode.
Clip make_clip(const TempDir& dir, int w, int h, int n, int kf = 0, int damage = -1)
{
    Clip c;
    c.w = w;
    c.h = h;
    std::string enc = tool_path("vpxenc"), dec_tool = tool_path("vpxdec");
    if (enc.empty() || dec_tool.empty()) {
        c.why = "vpxenc/vpxdec (Debian's vpx-tools) are not installed";
        return c;
    }
    int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::string raw;
    for (int f = 0; f < n; f++)
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < (p ? ch : h); y++)
                for (int x = 0; x < (p ? cw : w); x++)
                    raw += (char)pattern(p, x, y, f);
    write_text(dir.file("in.yuv"), raw);
    std::vector<std::string> eargs = {enc, "--codec=vp9", "--ivf", "--i420", "-w", std::to_string(w), "-h",
                                      std::to_string(h), "--fps=30/1", "--limit=" + std::to_string(n), "--good",
                                      "--cpu-used=5", "--target-bitrate=400", "-q", "-o", dir.file("clip.ivf"),
                                      dir.file("in.yuv")};
    if (kf)
        eargs.insert(eargs.end() - 4, {"--kf-min-dist=" + std::to_string(kf), "--kf-max-dist=" + std::to_string(kf)});
    RunResult e = run_program(eargs);
    if (e.code) {
        c.why = "vpxenc failed: " + e.err;
        return c;
    }
    std::string ivf = read_text(dir.file("clip.ivf"));
    for (size_t o = 32; o + 12 <= ivf.size();) {
        uint32_t size;
        memcpy(&size, ivf.data() + o, 4);
        size_t keep = (int)c.packets.size() == damage && size > 4 ? 4 : size;
        c.packets.emplace_back(ivf.begin() + (long)o + 12, ivf.begin() + (long)(o + 12 + keep));
        if (keep != size) {
            uint32_t k32 = (uint32_t)keep;
            memcpy(ivf.data() + o, &k32, 4);
            ivf.erase(o + 12 + keep, size - keep);
        }
        o += 12 + keep;
    }
    write_text(dir.file("dec.ivf"), ivf);
    RunResult d = run_program({dec_tool, "--i420", "--keep-going", "-o", dir.file("out.yuv"), dir.file("dec.ivf")});
    // vpxdec counts frames from 1 in its warnings.
    c.failed.assign(c.packets.size(), false);
    for (size_t at = 0; (at = d.err.find("Failed to decode frame ", at)) != std::string::npos;) {
        at += strlen("Failed to decode frame ");
        size_t f = strtoul(d.err.c_str() + at, nullptr, 10);
        if (f >= 1 && f <= c.failed.size())
            c.failed[f - 1] = true;
    }
    if (d.code && damage < 0) {
        c.why = "vpxdec failed: " + d.err;
        return c;
    }
    std::string dec = read_text(dir.file("out.yuv"));
    size_t pic = (size_t)w * h + 2 * (size_t)cw * ch;
    for (size_t o = 0; o + pic <= dec.size(); o += pic)
        c.i420.emplace_back(dec.begin() + (long)o, dec.begin() + (long)(o + pic));
    return c;
}

// The NV12 bytes of an I420 picture (what the decoder keeps).
void to_nv12(const Clip& c, const std::vector<uint8_t>& i420, std::vector<uint8_t>* luma, std::vector<uint8_t>* uv)
{
    int cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
    luma->assign(i420.begin(), i420.begin() + (long)c.w * c.h);
    uv->assign((size_t)2 * cw * ch, 0);
    const uint8_t* u = i420.data() + (size_t)c.w * c.h;
    const uint8_t* v = u + (size_t)cw * ch;
    for (int i = 0; i < cw * ch; i++) {
        (*uv)[2 * i] = u[i];
        (*uv)[2 * i + 1] = v[i];
    }
}

uint8_t clamp8(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// The RGBA formula, one pixel, written out plainly.
void rgba_ref(int Y, int U, int V, uint8_t* d)
{
    d[0] = clamp8((298 * Y + 459 * (V - 128) - 4640) >> 8);
    d[1] = clamp8((298 * Y - 55 * (U - 128) - 136 * (V - 128) - 4640) >> 8);
    d[2] = clamp8((298 * Y + 541 * (U - 128) - 4640) >> 8);
    d[3] = 255;
}

// ---- calls on the guest main thread ---------------------------------------------------
thread_local Cpu* g_c;   // the guest thread making the calls
std::string g_fail;
std::mutex g_fail_lock;

void failf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void failf(const char* fmt, ...)
{
    char b[512];
    va_list a;
    va_start(a, fmt);
    vsnprintf(b, sizeof b, fmt, a);
    va_end(a);
    std::lock_guard<std::mutex> hold(g_fail_lock);
    g_fail += b;
    g_fail += "\n";
}
#define CHECK(cond, ...)               \
    do {                               \
        if (!(cond))                   \
            failf(__VA_ARGS__);        \
    } while (0)

// Calls the override name on the guest main thread as translated code would:
// x0..x7, then words on the guest stack, x8 for a returned record. Notes a
// change of the callee-saved registers or sp.
uint64_t call(const char* name, std::initializer_list<uint64_t> args, uint64_t x8 = 0)
{
    Cpu* c = g_c;
    std::vector<uint64_t> a(args);
    uint64_t sp0 = c->sp;
    size_t extra = a.size() > 8 ? a.size() - 8 : 0;
    uint64_t sp = (sp0 - 8 * extra - 64) & ~15ull;
    for (size_t i = 0; i < 8; i++)
        c->x[i] = i < a.size() ? a[i] : 0;
    for (size_t i = 0; i < extra; i++)
        memcpy((void*)(uintptr_t)(sp + 8 * i), &a[8 + i], 8);
    c->sp = sp;
    c->x[8] = x8;
    uint64_t saved[11];
    for (int r = 19; r <= 29; r++)
        saved[r - 19] = c->x[r] = 0x5EED000000000000ull | (uint64_t)r;
    ov_fn(name)(c);
    for (int r = 19; r <= 29; r++)
        CHECK(c->x[r] == saved[r - 19], "%s changed x%d", name, r);
    CHECK(c->sp == sp, "%s changed sp", name);
    c->sp = sp0;
    return c->x[0];
}

uint8_t* galloc(uint64_t n)
{
    void* p = mem_kernel_alloc(n, 16);
    memset(p, 0, n);
    return (uint8_t*)p;
}

// The game's own TryWaitSystemEvent on ev.
bool try_wait_system_event(uint64_t ev)
{
    static uint64_t fn = ldr_symbol(kTryWaitSystemEvent);
    return rt_call(g_c, fn, 1, ev) & 1;
}

// One decoder with two image pools in slots 0 and 1, as the game sets it up.
struct Player {
    int w, h;
    uint8_t* pref = galloc(16);
    uint8_t* pool[2] = {galloc(64), galloc(64)};
    uint8_t* dec = galloc(256);
    uint8_t* sync = galloc(16);
    uint8_t* out = galloc(16);
    uint64_t ready = 0;

    Player(int w_, int h_) : w(w_), h(h_)
    {
        CHECK(call(kVideoInit, {}) == 0, "video::Initialize");
        call(kPref, {(uint64_t)w, (uint64_t)h, 1, 0}, U(pref));
        uint64_t* sa = (uint64_t*)galloc(16);
        CHECK(call(kPoolSize, {U(sa), U(sa + 1), U(pref), 1}) == 0, "pool size");
        CHECK(sa[0] >= (uint64_t)w * h * 3 / 2 && sa[1] == 4096, "pool size %#llx align %#llx",
              (unsigned long long)sa[0], (unsigned long long)sa[1]);
        for (int i = 0; i < 2; i++) {
            uint8_t* mem = galloc(sa[0]);
            CHECK(call(kPoolInit, {U(pool[i]), U(mem), sa[0], U(pref), 1, 0}) == 0, "pool %d", i);
        }
        uint8_t* work = galloc(4096);
        CHECK(call(kInitWork, {U(dec), U(work), 4096, 0, (uint64_t)w, (uint64_t)h, 2, 0, 0}) == 0, "init");
        for (int i = 0; i < 2; i++)
            CHECK(call(kRegister, {U(dec), (uint64_t)i, U(pool[i]), 0}) == 0, "register %d", i);
        CHECK(call(kStart, {U(dec)}) == 0, "start");
        ready = call(kReady, {U(dec)});
        CHECK(ready != 0, "no submission ready event");
    }
    ~Player() { call(kFini, {U(dec)}); }

    uint32_t submit_once(const std::vector<uint8_t>& p, int64_t pts, bool eos, uint64_t* consumed)
    {
        uint8_t* data = galloc(p.size() + 1);
        if (!p.empty())
            memcpy(data, p.data(), p.size());
        return (uint32_t)call(kSubmit, {U(consumed), U(dec), U(data), p.size(), (uint64_t)pts, eos});
    }
    // Submits with the game's retry while the decoder is busy.
    uint32_t submit(const std::vector<uint8_t>& p, int64_t pts, bool eos = false)
    {
        uint64_t consumed = ~0ull;
        uint32_t r = kBusy;
        for (int i = 0; i < 400 && r == kBusy; i++) {
            r = submit_once(p, pts, eos, &consumed);
            if (r == kBusy)
                usleep(5000);
        }
        CHECK(r != 0 || consumed == p.size(), "consumed %llu of %zu", (unsigned long long)consumed, p.size());
        return r;
    }
    // The slot acquired; the sync handle is in sync[0..15].
    uint32_t acquire()
    {
        CHECK(call(kAcquire, {U(out), U(sync), U(dec)}) == 0, "acquire");
        uint32_t s;
        memcpy(&s, out, 4);
        return s;
    }
    bool wait_decoded(int ms = 3000)
    {
        for (int i = 0; i < ms / 2; i++) {
            if (call(kNativeSync, {U(sync)}) & 1)
                return true;
            usleep(2000);
        }
        return false;
    }
    void release(uint32_t slot)
    {
        uint64_t s[2];
        memcpy(s, sync, 16);
        CHECK(call(kRelease, {U(dec), slot, s[0], s[1]}) == 0, "release");
    }
    struct Props {
        uint16_t w, h, w2, h2;
        int64_t pts;
        uint8_t eos;
    };
    Props props(uint32_t slot)
    {
        uint8_t* b = galloc(64);
        call(kProps, {U(b), U(b + 2), U(b + 4), U(b + 6), U(b + 8), U(b + 16), U(b + 24), U(dec), slot});
        Props p;
        memcpy(&p.w, b, 2);
        memcpy(&p.h, b + 2, 2);
        memcpy(&p.w2, b + 4, 2);
        memcpy(&p.h2, b + 6, 2);
        memcpy(&p.pts, b + 16, 8);
        p.eos = b[24];
        return p;
    }
    void nv12(uint32_t slot, unsigned x, unsigned y, unsigned rw, unsigned rh, uint8_t* luma, uint64_t lpitch,
              uint64_t lsize, uint8_t* chroma, uint64_t cpitch, uint64_t csize)
    {
        CHECK(call(kNv12, {U(pool[slot]), 0, x, y, rw, rh, U(luma), lpitch, lsize, U(chroma), cpitch, csize}) == 0,
              "nv12 read");
    }
    void rgba(uint32_t slot, unsigned x, unsigned y, unsigned rw, unsigned rh, uint8_t* dst, uint64_t pitch,
              uint64_t size)
    {
        CHECK(call(kRgba, {U(pool[slot]), 0, x, y, rw, rh, U(dst), pitch, size}) == 0, "rgba read");
    }
};

// Runs body on the guest main thread of a child that loaded the stand-in game;
// the child's failures come back as the death test's text.
u64 g_consumer_entry;
void consumer(Cpu* c);

void in_game(void (*body)(), int code = 0, const char* expect = "CHILD OK")
{
    static void (*g_body)();
    g_body = body;
    EXPECT_EXIT(
        {
            setenv("QELT_GAME_DIR", QELT_BINARY_DIR "/game", 1);
            rt_config()->gpu = "null";   // read-backs notify the graphics layer
            mem_test_spill_dir("/tmp");
            mem_init();
            g_consumer_entry = hostfn_register("vp9 test consumer", consumer);
            ldr_load(QELT_BINARY_DIR "/game/exefs");
            hostfn_seal();
            kern_run_on_guest_main([](Cpu* c) {
                g_c = c;
                g_body();
            });
            fprintf(stderr, "%s", g_fail.empty() ? "CHILD OK\n" : g_fail.c_str());
            fflush(stderr);
            _exit(g_fail.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(code), expect);
}

class Vp9 : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (access(QELT_BINARY_DIR "/game/qeltgame.so", R_OK) != 0)
            GTEST_SKIP() << "the stand-in game is not built";
    }
};

Clip g_clip;

// ---- the cases ----------------------------------------------------------------------------

// Every picture, read back as NV12 and as RGBA, is vpxdec's picture; the end of
// stream repeats the last picture with its flag; presentation times travel.
void clip_like_vpxdec()
{
    const Clip& k = g_clip;
    Player p(k.w, k.h);
    uint64_t lsize = (uint64_t)k.w * k.h, csize = (uint64_t)((k.w + 1) & ~1) * ((k.h + 1) / 2);
    uint8_t* luma = galloc(lsize);
    uint8_t* chroma = galloc(csize);
    uint8_t* rgba = galloc((uint64_t)k.w * k.h * 4);
    size_t n = k.packets.size();
    size_t sent = 0;
    for (size_t i = 0; i <= n; i++) {
        // Keep the decoder fed ahead of the reads, then the end of stream.
        while (sent < n && sent < i + 2) {
            CHECK(p.submit(k.packets[sent], (int64_t)sent * 1000) == 0, "submit %zu", sent);
            sent++;
        }
        if (i == n - 1)
            CHECK(p.submit({}, 99000, true) == 0, "submit the end of stream");
        uint32_t slot = p.acquire();
        CHECK(p.wait_decoded(), "picture %zu never decoded", i);
        Player::Props pr = p.props(slot);
        bool eos = i == n;
        CHECK(pr.w == k.w && pr.h == k.h && pr.w2 == k.w && pr.h2 == k.h, "picture %zu size %ux%u", i, pr.w, pr.h);
        CHECK(pr.pts == (eos ? 99000 : (int64_t)i * 1000) && pr.eos == eos, "picture %zu pts %lld eos %u", i,
              (long long)pr.pts, pr.eos);
        const std::vector<uint8_t>& want = k.i420[eos ? n - 1 : i];
        std::vector<uint8_t> wl, wuv;
        to_nv12(k, want, &wl, &wuv);
        p.nv12(slot, 0, 0, k.w, k.h, luma, k.w, lsize, chroma, (k.w + 1) & ~1, csize);
        CHECK(memcmp(luma, wl.data(), lsize) == 0, "picture %zu: luma differs from vpxdec", i);
        size_t at = 0;
        while (at < csize && chroma[at] == wuv[at])
            at++;
        CHECK(at == csize, "picture %zu: chroma differs from vpxdec at byte %zu of %llu (%u, want %u)", i, at,
              (unsigned long long)csize, at < csize ? chroma[at] : 0, at < csize ? wuv[at] : 0);
        p.rgba(slot, 0, 0, k.w, k.h, rgba, (uint64_t)k.w * 4, (uint64_t)k.w * k.h * 4);
        int bad = 0;
        for (int y = 0; y < k.h; y++)
            for (int x = 0; x < k.w; x++) {
                uint8_t r[4];
                int ci = (y / 2) * ((k.w + 1) & ~1) + (x & ~1);
                rgba_ref(wl[(size_t)y * k.w + x], wuv[ci], wuv[ci + 1], r);
                bad += memcmp(r, rgba + ((size_t)y * k.w + x) * 4, 4) != 0;
            }
        CHECK(bad == 0, "picture %zu: %d RGBA pixels differ from the formula", i, bad);
        p.release(slot);
    }
    CHECK(!ov_movie_playing(), "a %d-wide movie counts as playing", k.w);
}

// The vpxdec picture whose bytes the NV12 read-back holds, or -1.
int which_picture(const Clip& k, const uint8_t* luma, const uint8_t* chroma)
{
    for (size_t i = 0; i < k.i420.size(); i++) {
        std::vector<uint8_t> wl, wuv;
        to_nv12(k, k.i420[i], &wl, &wuv);
        if (!memcmp(luma, wl.data(), wl.size()) && !memcmp(chroma, wuv.data(), wuv.size()))
            return (int)i;
    }
    return -1;
}

// Packets that fail to decode between good ones (one cut short, and the inter
// picture after it that has lost its reference): each still answers its own
// sync handle, as a picture that was never decoded (black, no size) with its
// packet's time, and every later handle shows its own packet's picture, the
// one vpxdec makes of the damaged clip.
void damaged_packets()
{
    const Clip& k = g_clip;
    Player p(k.w, k.h);
    uint64_t lsize = (uint64_t)k.w * k.h, csize = (uint64_t)((k.w + 1) & ~1) * ((k.h + 1) / 2);
    uint8_t* luma = galloc(lsize);
    uint8_t* chroma = galloc(csize);
    size_t n = k.packets.size(), sent = 0, good = 0;
    for (size_t i = 0; i < n; i++) {
        while (sent < n && sent < i + 2) {
            CHECK(p.submit(k.packets[sent], (int64_t)sent * 1000) == 0, "submit %zu", sent);
            sent++;
        }
        uint32_t slot = p.acquire();
        uint64_t handle[2];
        memcpy(handle, p.sync, 16);
        if (!p.wait_decoded()) {
            failf("handle %llu (packet %zu) never answered", (unsigned long long)handle[1], i);
            p.release(slot);
            break;   // the later ones wait behind it
        }
        Player::Props pr = p.props(slot);
        p.nv12(slot, 0, 0, k.w, k.h, luma, k.w, lsize, chroma, (k.w + 1) & ~1, csize);
        int got = which_picture(k, luma, chroma);
        if (k.failed[i]) {
            bool black = true;
            for (uint64_t b = 0; b < lsize; b++)
                black &= luma[b] == 16;
            for (uint64_t b = 0; b < csize; b++)
                black &= chroma[b] == 128;
            CHECK(black && pr.w == 0 && pr.h == 0 && pr.pts == (int64_t)i * 1000,
                  "handle %llu (failed packet %zu): %ux%u pts %lld, %s (vpxdec picture %d)",
                  (unsigned long long)handle[1], i, pr.w, pr.h, (long long)pr.pts, black ? "black" : "a picture",
                  got);
        } else {
            CHECK(got == (int)good && pr.w == k.w && pr.h == k.h && pr.pts == (int64_t)i * 1000,
                  "handle %llu (packet %zu): vpxdec picture %d, %ux%u pts %lld; want picture %zu pts %lld",
                  (unsigned long long)handle[1], i, got, pr.w, pr.h, (long long)pr.pts, good, (long long)i * 1000);
            good++;
        }
        p.release(slot);
    }
}

// Three packets fill the pipeline; the fourth is refused and the ready event is
// cleared; an acquire makes room and signals it again.
void submit_queue()
{
    const Clip& k = g_clip;
    Player p(k.w, k.h);
    CHECK(try_wait_system_event(p.ready), "the ready event is not signalled after initialisation");
    uint64_t consumed = 0;
    for (int i = 0; i < 3; i++)
        CHECK(p.submit_once(k.packets[i], i, false, &consumed) == 0 && consumed == k.packets[i].size(), "submit %d", i);
    consumed = 12345;
    CHECK(p.submit_once(k.packets[3], 3, false, &consumed) == kBusy, "the fourth submission is not refused");
    CHECK(consumed == 12345, "a refused submission consumed %llu bytes", (unsigned long long)consumed);
    usleep(100000);   // the decoder has decoded all three: still full
    CHECK(!try_wait_system_event(p.ready), "the ready event is signalled while the pipeline is full");
    CHECK(p.submit_once(k.packets[3], 3, false, &consumed) == kBusy, "submission accepted while full");
    uint32_t slot = p.acquire();
    CHECK(try_wait_system_event(p.ready), "the ready event is not signalled after an acquire made room");
    CHECK(p.submit_once(k.packets[3], 3, false, &consumed) == 0, "submission refused after an acquire");
    p.release(slot);
}

// Sync handles carry frame numbers 1, 2, ...; a handle is pending until its picture is decoded.
void native_sync_numbers()
{
    const Clip& k = g_clip;
    Player p(k.w, k.h);
    uint8_t* h1 = galloc(16);
    p.acquire();
    memcpy(h1, p.sync, 16);
    p.acquire();
    uint64_t s[2];
    memcpy(s, p.sync, 16);
    CHECK(s[1] == 2 && ((uint64_t*)h1)[1] == 1, "sync values %llu, %llu", (unsigned long long)((uint64_t*)h1)[1],
          (unsigned long long)s[1]);
    CHECK(call(kNativeSync, {U(p.sync)}) == 0, "frame 2 reads as reached before any input");
    CHECK(p.submit(k.packets[0], 0) == 0, "submit 0");
    bool one = false;
    for (int i = 0; i < 1500 && !one; i++, usleep(2000))
        one = call(kNativeSync, {U(h1)}) & 1;
    CHECK(one, "frame 1 never reached");
    CHECK(call(kNativeSync, {U(p.sync)}) == 0, "frame 2 reached with one picture decoded");
    CHECK(p.submit(k.packets[1], 1) == 0, "submit 1");
    CHECK(p.wait_decoded(), "frame 2 never reached");
    uint64_t* none = (uint64_t*)galloc(16);
    none[0] = 0xFFFF;
    none[1] = 1000;
    CHECK(call(kNativeSync, {U(none)}) == 1, "a handle of no decoder is pending");
}

// Reading a slot whose picture is not decoded gives black; rectangles stop at
// the destination's size and at the picture's edge; offsets at odd columns.
void read_edges()
{
    const Clip& k = g_clip;
    Player p(k.w, k.h);
    uint8_t* buf = galloc(65536);
    memset(buf, 0xAB, 65536);
    uint32_t slot = p.acquire();   // nothing submitted
    p.nv12(slot, 0, 0, k.w, k.h, buf, k.w, 100, buf + 1000, k.w, 50);
    bool black = true;
    for (int i = 0; i < 100; i++)
        black &= buf[i] == 16;
    for (int i = 0; i < 50; i++)
        black &= buf[1000 + i] == 128;
    CHECK(black, "an undecoded picture is not black NV12");
    CHECK(buf[100] == 0xAB && buf[1050] == 0xAB, "the NV12 fill ran past the sizes");
    p.rgba(slot, 0, 0, k.w, k.h, buf + 2000, (uint64_t)k.w * 4, 64);
    bool zero = true;
    for (int i = 0; i < 64; i++)
        zero &= buf[2000 + i] == 0;
    CHECK(zero && buf[2064] == 0xAB, "an undecoded picture is not transparent black RGBA within its size");

    CHECK(p.submit(k.packets[0], 0) == 0, "submit");
    CHECK(p.wait_decoded(), "not decoded");
    std::vector<uint8_t> wl, wuv;
    to_nv12(k, k.i420[0], &wl, &wuv);
    int ew = (k.w + 1) & ~1;
    // Rectangles read into destinations of their own pitches and sizes. A
    // destination's U/V pair for its columns 2j, 2j+1 is the picture's pair of
    // the chroma sample under column x + 2j, so U stays at the even bytes
    // whatever x is; rows stop at the picture and at the sizes.
    struct Rect {
        unsigned x, y, w, h;
        uint64_t lp, lsize, cp, csize;
    };
    const Rect rects[] = {
        {7, 5, 20, 9, 32, 4 * 32 + 10, 40, 3 * 40 + 20},   // the luma size holds 4 rows and a part
        {(unsigned)k.w - 5, 1, 16, 3, 16, 16 * 3, 16, 16 * 2},   // past the right edge
        {1, 0, 2, 2, 2, 4, 2, 2},   // one U/V pair
        {10, 2, 6, 4, 6, 6 * 4, 6, 6 * 2},
    };
    for (const Rect& q : rects) {
        uint8_t* lbuf = buf;
        uint8_t* cbuf = buf + 8192;
        memset(buf, 0xAB, 65536);
        p.nv12(slot, q.x, q.y, q.w, q.h, lbuf, q.lp, q.lsize, cbuf, q.cp, q.csize);
        std::vector<uint8_t> want_l(q.lsize, 16), want_c(q.csize, 128);
        unsigned n = q.x < (unsigned)k.w ? std::min((unsigned)k.w - q.x, q.w) : 0;
        for (unsigned r = 0; r < q.h && q.y + r < (unsigned)k.h && r * q.lp + n <= q.lsize; r++)
            memcpy(want_l.data() + r * q.lp, wl.data() + (size_t)(q.y + r) * k.w + q.x, n);
        unsigned sx = q.x & ~1u, cn = sx < (unsigned)ew ? std::min((unsigned)ew - sx, (q.w + 1) & ~1u) : 0;
        for (unsigned r = 0; r < (q.h + 1) / 2 && q.y / 2 + r < (unsigned)(k.h + 1) / 2 && r * q.cp + cn <= q.csize;
             r++)
            memcpy(want_c.data() + r * q.cp, wuv.data() + (size_t)(q.y / 2 + r) * ew + sx, cn);
        size_t at_l = 0, at_c = 0;
        while (at_l < q.lsize && lbuf[at_l] == want_l[at_l])
            at_l++;
        while (at_c < q.csize && cbuf[at_c] == want_c[at_c])
            at_c++;
        CHECK(at_l == q.lsize, "%ux%u at %u,%u: luma byte %zu is %u, want %u", q.w, q.h, q.x, q.y, at_l,
              at_l < q.lsize ? lbuf[at_l] : 0, at_l < q.lsize ? want_l[at_l] : 0);
        CHECK(at_c == q.csize, "%ux%u at %u,%u: chroma byte %zu is %u, want %u", q.w, q.h, q.x, q.y, at_c,
              at_c < q.csize ? cbuf[at_c] : 0, at_c < q.csize ? want_c[at_c] : 0);
        CHECK(lbuf[q.lsize] == 0xAB && cbuf[q.csize] == 0xAB, "%ux%u at %u,%u: written past a size", q.w, q.h, q.x,
              q.y);
    }
    // RGBA at an odd column, past the right edge: only the picture's columns.
    memset(buf, 0xAB, 65536);
    unsigned x0 = (unsigned)k.w - 5;
    p.rgba(slot, x0, 1, 16, 2, buf, 16 * 4, 2 * 16 * 4);
    int bad = 0;
    for (int r = 0; r < 2; r++)
        for (unsigned i = 0; i < 16; i++) {
            uint8_t want[4] = {0, 0, 0, 0};
            unsigned x = x0 + i;
            if (x < (unsigned)k.w) {
                int ci = ((1 + r) / 2) * ew + (int)(x & ~1u);
                rgba_ref(wl[(size_t)(1 + r) * k.w + x], wuv[ci], wuv[ci + 1], want);
            }
            bad += memcmp(want, buf + r * 64 + i * 4, 4) != 0;
        }
    CHECK(bad == 0, "RGBA at the right edge: %d pixels differ", bad);
    CHECK(buf[128] == 0xAB, "RGBA written past its size");
    // A pitch shorter than the row: rows are cut at the pitch, nothing past the size.
    memset(buf, 0xAB, 65536);
    p.rgba(slot, 0, 0, k.w, 4, buf, 16, 64);
    CHECK(buf[64] == 0xAB, "a short RGBA pitch wrote past the size");
    p.release(slot);
}

// A read-back of a picture at least 1280 wide marks the movie as playing for 30 frame steps.
void movie_playing()
{
    const Clip& k = g_clip;
    CHECK(!ov_movie_playing(), "playing before any read-back");
    Player p(k.w, k.h);
    CHECK(p.submit(k.packets[0], 0) == 0, "submit");
    uint32_t slot = p.acquire();
    CHECK(p.wait_decoded(), "not decoded");
    uint8_t* buf = galloc(4096);
    p.rgba(slot, 0, 0, 8, 8, buf, 32, 256);
    CHECK(ov_movie_playing(), "not playing after a read-back of a %d-wide picture", k.w);
    for (int i = 0; i < 29; i++)
        frame_step_present(0, 1);
    CHECK(ov_movie_playing(), "no longer playing 29 frame steps after the read-back");
    frame_step_present(0, 1);
    CHECK(!ov_movie_playing(), "still playing 30 frame steps after the read-back");
    p.release(slot);
}

// Sync-point events: a request is signalled when its picture is decoded, a
// cancelled one never; finalising the decoder answers a pending request.
void sync_point_events()
{
    const Clip& k = g_clip;
    uint8_t* ev = galloc(64);
    CHECK(call(kSpCreate, {U(ev)}) == 0, "create");
    uint64_t sysev;
    memcpy(&sysev, ev, 8);
    CHECK(sysev != 0, "no system event bound");
    {
        Player p(k.w, k.h);
        uint32_t s = p.acquire();
        call(kSpRequest, {U(ev), U(p.sync)});
        CHECK(!(call(kSpTryWaitEvent, {U(ev)}) & 1), "signalled before the picture");
        CHECK(p.submit(k.packets[0], 0) == 0, "submit");
        bool got = false;
        for (int i = 0; i < 1500 && !got; i++, usleep(2000))
            got = call(kSpTryWaitEvent, {U(ev)}) & 1;
        CHECK(got, "the request was not signalled after the picture was decoded");
        CHECK(!(call(kSpTryWaitEvent, {U(ev)}) & 1), "the event does not clear itself");
        p.release(s);
        // A cancelled request stays silent.
        s = p.acquire();
        call(kSpRequest, {U(ev), U(p.sync)});
        call(kSpCancel, {U(ev)});
        CHECK(p.submit(k.packets[1], 1) == 0, "submit");
        CHECK(p.wait_decoded(), "not decoded");
        usleep(20000);
        CHECK(!(call(kSpTryWaitEvent, {U(ev)}) & 1), "a cancelled request was signalled");
        p.release(s);
        // Pending when the decoder goes away.
        p.acquire();
        call(kSpRequest, {U(ev), U(p.sync)});
    }
    CHECK(call(kSpTryWaitEvent, {U(ev)}) & 1, "a request on a finalised decoder was not answered");
    call(kSpDestroy, {U(ev)});
    memcpy(&sysev, ev, 8);
    CHECK(sysev == 0, "destroy left the event object set");
    // The block comes back from the pool.
    CHECK(call(kSpCreate, {U(ev)}) == 0, "create again");
    CHECK(!(call(kSpTryWaitEvent, {U(ev)}) & 1), "a reused event block starts signalled");
    call(kSpDestroy, {U(ev)});
}

// After a flush the decoder starts again from a key frame; kept pictures stay.
void flush_restarts()
{
    const Clip& k = g_clip;
    Player p(k.w, k.h);
    CHECK(p.submit(k.packets[0], 0) == 0, "submit");
    uint32_t s0 = p.acquire();
    CHECK(p.wait_decoded(), "not decoded");
    CHECK(call(kFlush, {U(p.dec)}) == 0, "flush");
    CHECK(p.props(s0).w == k.w, "the kept picture went with the flush");
    p.release(s0);
    CHECK(p.submit(k.packets[0], 5) == 0, "submit after the flush");
    uint32_t s1 = p.acquire();
    CHECK(p.wait_decoded(), "nothing decoded after the flush");
    Player::Props pr = p.props(s1);
    CHECK(pr.w == k.w && pr.pts == 5, "after the flush: %ux%u pts %lld", pr.w, pr.h, (long long)pr.pts);
    p.release(s1);
}

// Producer and consumer on two guest threads, as a game plays a movie: the
// producer submits only when the ready event says there is room, the consumer
// acquires, waits, checks and releases. A ready event that is lost while there
// is room stops the producer; one signalled while full makes a submission busy.
Player* g_player;
int g_rounds;

void consumer(Cpu* c)
{
    g_c = c;
    const Clip& k = g_clip;
    Player& p = *g_player;
    uint8_t* luma = galloc((uint64_t)k.w * k.h);
    uint8_t* chroma = galloc((uint64_t)k.w * k.h / 2);
    size_t total = k.packets.size() * (size_t)g_rounds;
    for (size_t i = 0; i < total; i++) {
        uint32_t slot = p.acquire();
        if (!p.wait_decoded(5000)) {
            failf("consumer: picture %zu never decoded", i);
            break;
        }
        std::vector<uint8_t> wl, wuv;
        to_nv12(k, k.i420[i % k.packets.size()], &wl, &wuv);
        p.nv12(slot, 0, 0, k.w, k.h, luma, k.w, wl.size(), chroma, k.w, wuv.size());
        if (memcmp(luma, wl.data(), wl.size()) || memcmp(chroma, wuv.data(), wuv.size()))
            failf("consumer: picture %zu differs from vpxdec", i);
        p.release(slot);
    }
    c->x[0] = 0;
    rt_svc(c, 0x0A, 0);
}

void producer_consumer()
{
    const Clip& k = g_clip;
    Player p(k.w, k.h);
    g_player = &p;
    g_rounds = 6;
    uint8_t* stack = (uint8_t*)kern_region_alloc(0x40000, 16);
    Cpu* c = g_c;
    c->x[0] = 0, c->x[1] = g_consumer_entry, c->x[2] = 0, c->x[3] = U(stack + 0x40000), c->x[4] = 44,
    c->x[5] = (uint64_t)-2;
    rt_svc(c, 0x08, 0);
    CHECK((uint32_t)c->x[0] == 0, "CreateThread %#x", (uint32_t)c->x[0]);
    uint32_t th = (uint32_t)c->x[1];
    c->x[0] = th;
    rt_svc(c, 0x09, 0);
    size_t busy = 0;
    for (int r = 0; r < g_rounds; r++)
        for (size_t i = 0; i < k.packets.size(); i++) {
            bool ready = false;
            for (int t = 0; t < 2500 && !ready; t++) {
                ready = try_wait_system_event(p.ready);
                if (!ready)
                    usleep(2000);
            }
            CHECK(ready, "round %d packet %zu: the ready event never came", r, i);
            if (!ready)
                break;
            uint64_t consumed;
            uint32_t res = p.submit_once(k.packets[i], (int64_t)i, false, &consumed);
            busy += res == kBusy;
            if (res == kBusy)
                CHECK(p.submit(k.packets[i], (int64_t)i) == 0, "round %d packet %zu", r, i);
        }
    CHECK(busy == 0, "%zu submissions were busy right after the ready event", busy);
    uint32_t* hs = (uint32_t*)kern_region_alloc(sizeof(uint32_t), 4);  // the kernel reads it from guest memory
    hs[0] = th;
    c->x[0] = 0, c->x[1] = U(hs), c->x[2] = 1, c->x[3] = 30000000000ull;
    rt_svc(c, 0x18, 0);
    CHECK((uint32_t)c->x[0] == 0, "the consumer did not finish");
    c->x[0] = th;
    rt_svc(c, 0x16, 0);
}

// An end of stream before any picture gives an empty picture with the flag.
void eos_without_pictures()
{
    Player p(g_clip.w, g_clip.h);
    CHECK(p.submit({}, 7, true) == 0, "submit the end of stream");
    uint32_t slot = p.acquire();
    CHECK(p.wait_decoded(), "the end of stream made no picture");
    Player::Props pr = p.props(slot);
    CHECK(pr.w == 0 && pr.h == 0 && pr.eos == 1 && pr.pts == 7, "empty end of stream: %ux%u eos %u pts %lld", pr.w,
          pr.h, pr.eos, (long long)pr.pts);
    uint8_t* buf = galloc(256);
    p.nv12(slot, 0, 0, 8, 8, buf, 8, 64, buf + 128, 8, 32);
    CHECK(buf[0] == 16 && buf[63] == 16 && buf[128] == 128 && buf[159] == 128, "an empty picture does not read black");
    p.release(slot);
}

// Pitches close to 2^64 make the row offsets wrap around: no row may land
// outside the destination, before it or after it.
void read_wrapping_pitches()
{
    const Clip& k = g_clip;
    Player p(k.w, k.h);
    CHECK(p.submit(k.packets[0], 0) == 0, "submit");
    uint32_t slot = p.acquire();
    CHECK(p.wait_decoded(), "not decoded");
    std::vector<uint8_t> wl, wuv;
    to_nv12(k, k.i420[0], &wl, &wuv);
    uint8_t* buf = galloc(4096);
    uint8_t* luma = buf + 1024;
    uint8_t* chroma = buf + 3072;
    const uint64_t pitches[] = {~0ull - 7, ~0ull - 15, ~0ull, 1ull << 63};
    for (uint64_t pitch : pitches) {
        memset(buf, 0xAB, 4096);
        p.nv12(slot, 0, 0, 16, 8, luma, pitch, 64, chroma, pitch, 32);
        int outside = 0;
        for (int i = 0; i < 4096; i++)
            outside += (i < 1024 || (i >= 1088 && i < 3072) || i >= 3104) && buf[i] != 0xAB;
        CHECK(outside == 0, "pitch %#llx: %d bytes written outside the destinations", (unsigned long long)pitch,
              outside);
        CHECK(memcmp(luma, wl.data(), 16) == 0 && memcmp(chroma, wuv.data(), 16) == 0,
              "pitch %#llx: the first row is not the picture's", (unsigned long long)pitch);
    }
    p.release(slot);
}

// Two slots out, the later released first: the earlier slot still shows its
// own picture, and goes on showing it until it is released itself.
void release_out_of_order()
{
    const Clip& k = g_clip;
    Player p(k.w, k.h);
    uint32_t a = p.acquire();
    uint8_t sync_a[16];
    memcpy(sync_a, p.sync, 16);
    uint32_t b = p.acquire();
    CHECK(p.submit(k.packets[0], 10) == 0 && p.submit(k.packets[1], 11) == 0, "submit");
    CHECK(p.wait_decoded(), "the second picture was never decoded");
    p.release(b);
    Player::Props pr = p.props(a);
    CHECK(pr.w == k.w && pr.h == k.h && pr.pts == 10, "slot %u still out after slot %u was released: %ux%u pts %lld",
          a, b, pr.w, pr.h, (long long)pr.pts);
    uint64_t lsize = (uint64_t)k.w * k.h, csize = (uint64_t)((k.w + 1) & ~1) * ((k.h + 1) / 2);
    uint8_t* luma = galloc(lsize);
    uint8_t* chroma = galloc(csize);
    p.nv12(a, 0, 0, k.w, k.h, luma, k.w, lsize, chroma, (k.w + 1) & ~1, csize);
    std::vector<uint8_t> wl, wuv;
    to_nv12(k, k.i420[0], &wl, &wuv);
    CHECK(memcmp(luma, wl.data(), lsize) == 0 && memcmp(chroma, wuv.data(), csize) == 0,
          "slot %u no longer reads its picture", a);
    memcpy(p.sync, sync_a, 16);
    p.release(a);
    CHECK(p.props(a).w == 0, "the picture outlived the release of its slot");
}

// Two ends of stream before any picture: the second copies the empty first one.
void eos_twice_without_pictures()
{
    Player p(g_clip.w, g_clip.h);
    CHECK(p.submit({}, 7, true) == 0, "submit the first end of stream");
    CHECK(p.submit({}, 8, true) == 0, "submit the second end of stream");
    for (int64_t pts = 7; pts <= 8; pts++) {
        uint32_t slot = p.acquire();
        CHECK(p.wait_decoded(), "end of stream %lld made no picture", (long long)pts);
        Player::Props pr = p.props(slot);
        CHECK(pr.w == 0 && pr.h == 0 && pr.eos == 1 && pr.pts == pts, "end of stream %lld: %ux%u eos %u pts %lld",
              (long long)pts, pr.w, pr.h, pr.eos, (long long)pr.pts);
        p.release(slot);
    }
}

void fatal_slot() { Player p(g_clip.w, g_clip.h); call(kRegister, {U(p.dec), 16, U(p.pool[0]), 0}); }

void fatal_all_out()
{
    Player p(g_clip.w, g_clip.h);
    p.acquire();
    p.acquire();
    p.acquire();
}

struct Case {
    const char* name;
    void (*body)();
    int w, h, n;
    int kf = 0;        // key frame interval (0: the encoder's choice)
    int damage = -1;   // the packet cut short
};

const Case kCases[] = {
    {"ClipDecodesToVpxdecBytes", clip_like_vpxdec, 64, 48, 5},
    {"OddSizedClipDecodesToVpxdecBytes", clip_like_vpxdec, 45, 27, 3},
    {"SubmitQueueHoldsThree", submit_queue, 64, 48, 5},
    {"SyncHandlesCountPictures", native_sync_numbers, 64, 48, 2},
    {"ReadBackEdges", read_edges, 64, 48, 1},
    {"LargeReadBackMeansMoviePlaying", movie_playing, 1280, 16, 1},
    {"SyncPointEvents", sync_point_events, 64, 48, 2},
    {"FlushRestartsFromAKeyFrame", flush_restarts, 64, 48, 1},
    {"EndOfStreamBeforeAnyPicture", eos_without_pictures, 64, 48, 1},
    {"ReadBackPitchesThatWrapAround", read_wrapping_pitches, 64, 48, 1},
    {"EndOfStreamTwiceBeforeAnyPicture", eos_twice_without_pictures, 64, 48, 1},
    {"ProducerAndConsumerThreads", producer_consumer, 64, 48, 5},
    {"ReleaseOutOfOrderKeepsSlotsStillOut", release_out_of_order, 64, 48, 2},
    {"DamagedPacketsKeepHandlesAndPicturesPaired", damaged_packets, 64, 48, 7, 3, 1},
};

class Vp9Case : public Vp9, public ::testing::WithParamInterface<Case> {};

TEST_P(Vp9Case, Runs)
{
    const Case& c = GetParam();
    TempDir dir;
    g_clip = make_clip(dir, c.w, c.h, c.n, c.kf, c.damage);
    if (!g_clip.why.empty())
        GTEST_SKIP() << g_clip.why;
    size_t failed = (size_t)std::count(g_clip.failed.begin(), g_clip.failed.end(), true);
    ASSERT_EQ(failed > 0, c.damage >= 0) << "vpxdec failed on " << failed << " packets";
    ASSERT_EQ(g_clip.i420.size() + failed, (size_t)c.n);
    ASSERT_GE(g_clip.packets.size(), (size_t)c.n);
    in_game(c.body);
}

INSTANTIATE_TEST_SUITE_P(Vp9Decode, Vp9Case, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST_F(Vp9, CallerErrorsEndTheRunWithTheirMessage)
{
    TempDir dir;
    g_clip = make_clip(dir, 64, 48, 1);
    if (!g_clip.why.empty())
        GTEST_SKIP() << g_clip.why;
    in_game(fatal_slot, 70, "FATAL: codec: decoder buffer slot 16");
    in_game(fatal_all_out, 70, "FATAL: codec: VP9 decoder [0-9]+: Acquire with every registered slot out");
}

TEST(Vp9Fatal, OtherCodecsAndUnknownDecodersEndTheRun)
{
    alignas(16) uint8_t obj[256] = {};
    EXPECT_EXIT(
        {
            GuestCall g;
            g(kH264, {U(obj), U(obj + 64), 256, 256, 64, 64, 1, 0});
            _exit(0);
        },
        ::testing::ExitedWithCode(70), "FATAL: codec: H.264, AV1 or VP8 video decoder: only VP9 is served");
    EXPECT_EXIT(
        {
            GuestCall g;
            g(kStart, {U(obj)});
            _exit(0);
        },
        ::testing::ExitedWithCode(70), "FATAL: codec: a Vp9DecoderType 0x[0-9a-f]+ this runtime did not initialize");
}

}  // namespace
