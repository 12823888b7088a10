// The display and graphics services as the game calls them: the nv set-up
// record and its fatal misuses, the display, layer and window tokens, the HDR
// answers without a presentation layer, the resolution told to the game, and
// the NVN bootstrap loader.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/memory/mem.h"
#include "gfx/nvn/procs/nvn.h"
#include "guest_call.h"
#include "sdk/ov/ov.h"
#include "qelt_test_paths.h"

namespace {

// These are Itanium-mangled C++ symbols, and GuestCall takes them as plain strings. The number
// before each identifier is its length, as in 10Initialize, so renaming a part by hand means
// correcting its count too, or the string names another symbol.
const char* kNvAlloc = "_ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_";
const char* kNvDevtools = "_ZN2nv28SetGraphicsDevtoolsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_";
const char* kNvInit = "_ZN2nv18InitializeGraphicsEPvm";
const char* kNvCheck = "_ZN2nv9InitCheckEv";
const char* kViInit = "_ZN2nn2vi10InitializeEv";
const char* kViOpen = "_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE";
const char* kViLayer = "_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE";
const char* kViWindow = "_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE";
const char* kViVsync = "_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE";
const char* kViHdr = "_ZN2nn2vi21QueryDisplayHdrStatusEPbPNS0_15HdrOutputFormatEPtPKNS0_7DisplayE";
const char* kViWhite = "_ZN2nn2vi25QueryDisplayHdrPaperWhiteEPtPKNS0_7DisplayE";
const char* kViVrr = "_ZN2nn2vi24QueryDisplayVrrSupportedEPbPKNS0_7DisplayE";
const char* kViBufMax = "_ZN2nn2vi31QueryDisplayBufferMaxResolutionEPNS0_19BufferMaxResolutionEPKNS0_7DisplayE";
const char* kViRate = "_ZN2nn2vi30QueryDisplayCurrentRefreshRateEPNS0_11RefreshRateEPKNS0_7DisplayE";
const char* kOeRes = "_ZN2nn2oe27GetDefaultDisplayResolutionEPiS1_";
// The one result expected below for a call before Initialize, for a null output and for a token of
// the wrong kind. Since the causes share a value, each case has to get its other arguments right
// to show which check answered.
constexpr uint32_t kNoDisplay = 0xF601;

TEST(NvSetup, AllocatorsAndWorkMemoryAreRecordedAsPassed)
{
    std::string r = in_child([] {
        GuestCall call;
        // The four arguments land in the fields alloc, free, realloc and user, in that order. Both
        // calls use different values throughout, so a swapped pair, or one set stored over the
        // other, shows up in the comparisons.
        call(kNvAlloc, {0x7000001000, 0x7000002000, 0x7000003000, 0x1234});
        call(kNvDevtools, {0x7000004000, 0x7000005000, 0x7000006000, 0x5678});
        call(kNvInit, {0x7000100000, 4096});
        // With the work memory set, this call has to return. If it ended the child, the
        // comparisons below would never run.
        call(kNvCheck, {});
        const OvNvState* s = ov_nv_state();
        if (s->graphics.alloc != 0x7000001000 || s->graphics.free != 0x7000002000 ||
            s->graphics.realloc != 0x7000003000 || s->graphics.user != 0x1234)
            return std::string("graphics allocator not recorded");
        if (s->devtools.alloc != 0x7000004000 || s->devtools.free != 0x7000005000 ||
            s->devtools.realloc != 0x7000006000 || s->devtools.user != 0x5678)
            return std::string("devtools allocator not recorded");
        if (s->memory != 0x7000100000 || s->memory_size != 4096 || !s->initialized)
            return std::string("work memory not recorded");
        return call.faults;
    });
    EXPECT_EQ(r, "");
}

TEST(NvSetup, InconsistentWorkMemoryAndEarlyInitCheckEndTheRun)
{
    // Each row gives one half of the pointer and size pair without the other. The sizes appear in
    // the message in hex, so 4096 is matched as 0x1000, while a zero prints as a bare 0.
    struct Case {
        uint64_t mem, size;
        const char* want;
    } cases[] = {
        {0x7000100000, 0, "nv::InitializeGraphics: work memory 0x7000100000 with size 0"},
        {0, 4096, "nv::InitializeGraphics: work memory 0 with size 0x1000"},
    };
    // EXPECT_EXIT runs its block in a child process. The _exit(0) is reached only if the call
    // returned, and exit code 0 instead of 70 then fails the case, so a missing fatal cannot pass
    // unnoticed.
    for (const Case& k : cases)
        EXPECT_EXIT(
            {
                GuestCall call;
                call(kNvInit, {k.mem, k.size});
                _exit(0);
            },
            ::testing::ExitedWithCode(70), k.want);
    // This file calls InitializeGraphics only inside child processes, so the state recorded there
    // never reaches the parent, and the child started here begins without work memory from the
    // tests above.
    EXPECT_EXIT(
        {
            GuestCall call;
            call(kNvCheck, {});
            _exit(0);
        },
        ::testing::ExitedWithCode(70), "nv::InitCheck before nv::InitializeGraphics");
}

// Display tokens live in guest memory: each case maps it in a child (for the
// stand-in game's layout).
std::string with_guest_memory(const std::function<std::string()>& body)
{
    return in_child([&] {
        // The game folder and the spill folder are set before mem_init, because the mapping is
        // made for the layout of that game. Moving either line below mem_init would leave it
        // without effect on the mapping.
        setenv("QELT_GAME_DIR", QELT_BINARY_DIR "/game", 1);
        mem_test_spill_dir("/tmp");
        mem_init();
        return body();
    });
}

TEST(ViDisplay, TokensOnlyAfterInitializeAndOnlyForTheirOwnDisplayAndLayer)
{
    // The check stands outside the child, because GTEST_SKIP has to mark the test in the process
    // that reports it.
    if (access(QELT_BINARY_DIR "/game/qeltgame.so", R_OK) != 0)
        GTEST_SKIP() << "the stand-in game is not built";
    std::string r = with_guest_memory([] {
        GuestCall call;
        std::string bad;
        uint64_t d = 0, l = 0, w = 0;
        uint8_t ev[256] = {};
        // Mismatches are gathered as text instead of using EXPECT_EQ, since a failure recorded in
        // the child would be lost when it exits. Gathering also lets the later calls run after a
        // wrong answer, so one run lists them together.
        auto want = [&](uint32_t got, uint32_t expect, const char* what) {
            if (got != expect)
                bad += std::string(what) + " answered " + std::to_string(got) + "\n";
        };
        // The output pointer is valid here, so the refusal can only come from the missing
        // Initialize.
        want(call.result(kViOpen, {U(&d)}), kNoDisplay, "OpenDefaultDisplay before Initialize");
        want(call.result(kViLayer, {U(&l), 0}), kNoDisplay, "CreateLayer before Initialize");
        call(kViInit, {});
        want(call.result(kViOpen, {0}), kNoDisplay, "OpenDefaultDisplay(null)");
        want(call.result(kViOpen, {U(&d)}), 0, "OpenDefaultDisplay");
        // The address of l is non-zero but was never handed out by OpenDefaultDisplay. A check for
        // null alone would accept it, so the call has to compare the token itself.
        want(call.result(kViLayer, {U(&l), U(&l)}), kNoDisplay, "CreateLayer on a foreign display");
        want(call.result(kViLayer, {U(&l), d}), 0, "CreateLayer");
        // A real token of the wrong kind: the display is passed where a layer belongs, and the
        // vsync call below gets the layer where a display belongs. Both must be refused although
        // the tokens exist.
        want(call.result(kViWindow, {U(&w), d}), kNoDisplay, "GetNativeWindow of the display");
        want(call.result(kViWindow, {U(&w), l}), 0, "GetNativeWindow");
        want(call.result(kViVsync, {0, d}), kNoDisplay, "GetDisplayVsyncEvent(null)");
        want(call.result(kViVsync, {U(ev), l}), kNoDisplay, "GetDisplayVsyncEvent of the layer");
        if (!d || !l || !w || d == l || l == w || d % 16 || l % 16 || w % 16)
            bad += "tokens not distinct 16-byte aligned blocks\n";
        // A second Initialize keeps the tokens.
        uint64_t d2 = 0;
        // d2 starts at 0 and d is known to be non-zero by now, so a failed reopening is caught by
        // the same comparison as a replaced display.
        call(kViInit, {});
        call(kViOpen, {U(&d2)});
        if (d2 != d)
            bad += "a second Initialize replaced the display\n";
        return bad + call.faults;
    });
    EXPECT_EQ(r, "");
}

TEST(ViDisplay, WithoutAPresentationLayerHdrIsOffAndRefreshIsFixed)
{
    std::string r = in_child([] {
        GuestCall call;
        // Each output starts at a value the checks reject, such as 0xFF where 0 is wanted and 0
        // where 203 is wanted. A call that answers 0 but stores nothing therefore fails.
        uint8_t on = 0xFF;
        uint32_t format = 0xFFFFFFFF, rate = 0, bufmax = 0xFF;
        uint16_t peak = 0xFFFF, white = 0;
        uint8_t vrr = 0xFF;
        std::string bad;
        if (call.result(kViHdr, {U(&on), U(&format), U(&peak), 0}) != 0 || on != 0 || format != 0 || peak != 0)
            bad += "HDR status is not SDR\n";
        // The queries in this test pass 0 as the display and still expect success, unlike the
        // token calls above. Here the three outputs are null as well, so each store has to be
        // skipped separately.
        if (call.result(kViHdr, {0, 0, 0, 0}) != 0)
            bad += "HDR status with null pointers\n";
        if (call.result(kViWhite, {U(&white), 0}) != 0 || white != 203)
            bad += "paper white " + std::to_string(white) + "\n";
        if (call.result(kViVrr, {U(&vrr), 0}) != 0 || vrr != 0)
            bad += "VRR reported\n";
        if (call.result(kViRate, {U(&rate), 0}) != 0 || rate != 60)
            bad += "refresh rate " + std::to_string(rate) + "\n";
        // Only the range 0 to 3 is checked, because the value depends on the resolution setting.
        // The exact values are in the OeDisplay table below.
        if (call.result(kViBufMax, {U(&bufmax), 0}) != 0 || bufmax > 3)
            bad += "buffer maximum " + std::to_string(bufmax) + "\n";
        return bad + call.faults;
    });
    EXPECT_EQ(r, "");
}

TEST(OeDisplay, ResolutionAndBufferMaximumFollowTheSettingAndTheOperationMode)
{
    // With auto the mode decides: 2160 lines docked, 1080 handheld. An explicit height wins over
    // the mode, so 2160 stays 3840x2160 in handheld. The height 900 has no buffer maximum of its
    // own and shares 1 with 1080. The setting 100 gives the same answer as auto when docked.
    struct Case {
        const char* resolution;
        const char* mode;   // QELT_OPERATION_MODE
        int width, height;
        uint32_t bufmax;
    } cases[] = {
        {"auto", "docked", 3840, 2160, 3}, {"auto", "handheld", 1920, 1080, 1}, {"720", "docked", 1280, 720, 0},
        {"900", "docked", 1600, 900, 1},   {"1080", "docked", 1920, 1080, 1},   {"1440", "docked", 2560, 1440, 2},
        {"2160", "handheld", 3840, 2160, 3}, {"100", "docked", 3840, 2160, 3},
    };
    for (const Case& k : cases) {
        std::string r = in_child([&] {
            setenv("QELT_RESOLUTION", k.resolution, 1);
            setenv("QELT_OPERATION_MODE", k.mode, 1);
            GuestCall call;
            int32_t w = -1, h = -1;
            uint32_t bufmax = 0xFF;
            call(kOeRes, {U(&w), U(&h)});
            // x0 is saved before the next call replaces call.last. The resolution call answers
            // nothing, so x0 must still hold its first argument, the address of w.
            uint64_t left = call.last.x[0];
            call(kOeRes, {0, 0});   // null pointers store nothing
            call(kViBufMax, {U(&bufmax), 0});
            std::string bad;
            if (w != k.width || h != k.height)
                bad += std::to_string(w) + "x" + std::to_string(h);
            if (bufmax != k.bufmax)
                bad += " buffer maximum " + std::to_string(bufmax);
            if (left != U(&w))
                bad += " x0 written";
            return bad + call.faults;
        });
        EXPECT_EQ(r, "") << k.resolution << " " << k.mode;
    }
}

TEST(OeDisplay, WidthIsTheSixteenByNineWidthOfTheHeight)
{
    // The width is the height times 16 / 9, for example 900 * 16 / 9 = 1600. The height 360 is not
    // among the settings tested above and still gives 640. These heights all divide by 9, so
    // rounding is not covered.
    for (auto [h, w] : {std::pair{720, 1280}, {900, 1600}, {1080, 1920}, {1440, 2560}, {2160, 3840}, {360, 640}})
        EXPECT_EQ(ov_display_width(h), w) << h;
}

TEST(NvnBootstrap, AnswersTheNvnEntryPointOrZero)
{
    std::string r = in_child([] {
        // The NVN procedures are registered before the loader is asked. The known name must then
        // give the same non-zero address as a direct nvn_proc_address lookup, while an unknown or
        // null name must answer 0 without ending the run.
        nvn_procs_register();
        GuestCall call;
        uint64_t known = call("nvnBootstrapLoader", {U("nvnDeviceGetProcAddress")});
        uint64_t unknown = call("nvnBootstrapLoader", {U("nvnNoSuchProc")});
        uint64_t null = call("nvnBootstrapLoader", {0});
        std::string bad;
        if (!known || known != nvn_proc_address("nvnDeviceGetProcAddress"))
            bad += "known name answered " + std::to_string(known) + "\n";
        if (unknown || null)
            bad += "unknown or null name answered an address\n";
        return bad + call.faults;
    });
    EXPECT_EQ(r, "");
}

}  // namespace
