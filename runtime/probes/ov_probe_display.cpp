// The graphics set-up and display part of "--probe-services": the nv calls
// recorded as the game passed them, and the one display with its layer, native
// window, auto-clear vsync event and HDR answers without a window.
#include <stdio.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/kernel/kernel.h"
#include "cpu/cpu.h"
#include "probes/ov_probe.h"
#include "sdk/ov/ov.h"

namespace {

// Drives the graphics start-up and display calls in the order a program would make them, feeding
// each handle it receives into later calls. graphics_setup passes marker values and reads them
// back from the host's ov_nv_state, while probe_gfx_display goes from display to layer to window
// and then to the queries. Outputs are written to guest memory from ovp_alloc, whose address
// addr() turns into a register value. event_works leaves the host side and runs the guest's own
// wait function on the vsync event.
u64 addr(const void* p) { return (u64)(uintptr_t)p; }

void graphics_setup()
{
    u8* m = (u8*)ovp_alloc(4096);
    // All the values differ, so an argument stored in the wrong field shows up in the check. The
    // order is alloc, free, realloc, user: the graphics set checks the first, third and fourth,
    // the devtools set the second and fourth.
    uint64_t g[8] = {0x7000001000, 0x7000002000, 0x7000003000, 0x1234};
    ovp_call("nv.SetGraphicsAllocator", g);
    uint64_t d[8] = {0x7000004000, 0x7000005000, 0x7000006000, 0x5678};
    ovp_call("nv.SetGraphicsDevtoolsAllocator", d);
    uint64_t w[8] = {addr(m), 4096};
    ovp_call("nv.InitializeGraphics", w);
    const OvNvState* s = ov_nv_state();
    ovp_check(s->graphics.alloc == 0x7000001000 && s->graphics.realloc == 0x7000003000 && s->graphics.user == 0x1234 &&
                  s->devtools.free == 0x7000005000 && s->devtools.user == 0x5678 && s->memory == addr(m) &&
                  s->memory_size == 4096 && s->initialized,
              "nv state not recorded");
}

// The vsync event as the game's own nn::os::TryWaitSystemEvent sees it:
// false, then true once after a host signal (auto clear).
bool event_works(u64 ev)
{
    // Looked up on the first call and kept for later ones; a missing symbol ends the probe, since
    // 0 is not an address to call.
    static u64 try_wait;
    const char* sym = "_ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE";
    if (!try_wait)
        try_wait = ldr_symbol(sym);
    if (!try_wait)
        rt_fatal("probe-services: no %s", sym);
    Cpu* c = ovp_cpu();
    // The three tries must give false, true, false. The first shows that the event starts
    // unsignalled, the second that the host's signal reaches it, and the third that the successful
    // try cleared it. Nothing else may signal the event in between. The u8 cast keeps the only
    // byte a bool result defines.
    bool a = (u8)rt_call(c, try_wait, 1, ev);
    kern_signal_system_event(ev);
    bool b = (u8)rt_call(c, try_wait, 1, ev);
    bool cc = (u8)rt_call(c, try_wait, 1, ev);
    bool ok = !a && b && !cc;
    ovp_check(ok, "the vsync event does not work as an auto-clear system event");
    return ok;
}

}  // namespace

void probe_gfx_display(void)
{
    graphics_setup();

    u64* h = (u64*)ovp_alloc(32);   // display, layer, window
    uint64_t a[8] = {addr(&h[0])};
    // Has to run before vi.Initialize, as it expects the refusal that an uninitialised service
    // gives.
    ovp_check((u32)ovp_call("vi.OpenDefaultDisplay", a) != 0, "OpenDefaultDisplay before vi::Initialize");
    uint64_t z[8] = {};
    ovp_call("vi.Initialize", z);
    u32 r = (u32)ovp_call("vi.OpenDefaultDisplay", a);
    ovp_check(r == 0 && h[0], "OpenDefaultDisplay");
    u64 disp = h[0];

    uint64_t l[8] = {addr(&h[1]), disp};
    r = (u32)ovp_call("vi.CreateLayer", l);
    ovp_check(r == 0 && h[1], "CreateLayer");
    u64 layer = h[1];
    // The address of a slot in h serves as a display handle that was never given out. The output
    // goes to the same slot as the good layer, so layer is copied out first and written back after
    // the call.
    uint64_t bad[8] = {addr(&h[1]), addr(&h[1])};
    ovp_check((u32)ovp_call("vi.CreateLayer", bad) != 0, "CreateLayer on an unknown display");
    h[1] = layer;

    uint64_t w[8] = {addr(&h[2]), layer};
    r = (u32)ovp_call("vi.GetNativeWindow", w);
    ovp_check(r == 0 && h[2], "GetNativeWindow");

    // Kept in guest memory because the guest's wait function works on the event object itself.
    u8* ev = (u8*)ovp_alloc(256);
    uint64_t v[8] = {addr(ev), disp};
    ovp_check((u32)ovp_call("vi.GetDisplayVsyncEvent", v) == 0, "GetDisplayVsyncEvent");
    bool vsync = event_works(addr(ev));

    u8* res = (u8*)ovp_alloc(16);
    // The expected answers are zeros, so the block is filled with 0xFF to show that the call
    // really wrote them.
    memset(res, 0xFF, 16);
    uint64_t hdr[8] = {addr(res), addr(res + 4), addr(res + 8), disp};
    r = (u32)ovp_call("vi.QueryDisplayHdrStatus", hdr);
    u32 format;
    memcpy(&format, res + 4, 4);
    ovp_check(r == 0 && res[0] == 0 && format == 0, "QueryDisplayHdrStatus without a window is not SDR");
    uint64_t white[8] = {addr(res + 10), disp};
    ovp_check((u32)ovp_call("vi.QueryDisplayHdrPaperWhite", white) == 0, "QueryDisplayHdrPaperWhite");

    uint64_t std_lum[8] = {layer, 0, 203};
    uint64_t ext_lum[8] = {layer, 0, 1000};
    ovp_check((u32)ovp_call("vi.SetLayerNextHdrStandard", std_lum) == 0 &&
                  (u32)ovp_call("vi.SetLayerNextHdrExtended", ext_lum) == 0,
              "SetLayerNextHdr*ContentLuminanceRangeMetadata");

    // The HDR query left this byte at 0, which is also the answer expected here, so it is set to
    // another value again.
    res[0] = 0xFF;
    uint64_t vrr[8] = {addr(res), disp};
    r = (u32)ovp_call("vi.QueryDisplayVrrSupported", vrr);
    ovp_check(r == 0 && res[0] == 0, "QueryDisplayVrrSupported");

    // Only the result codes of these three calls are checked, and the layer's swap interval is
    // cleared again after being set.
    uint64_t cap[8] = {disp, 1};
    uint64_t swap[8] = {layer, 1, 2};
    uint64_t clear[8] = {layer};
    ovp_check((u32)ovp_call("vi.SetDisplayVrrCapability", cap) == 0 &&
                  (u32)ovp_call("vi.SetLayerExtendedSwapInterval", swap) == 0 &&
                  (u32)ovp_call("vi.ClearLayerExtendedSwapInterval", clear) == 0,
              "VRR capability and extended swap interval");

    printf("codec/nv/vi: Opus decoder state kept, allocators and work memory recorded, display %p layer %p window "
           "%p, vsync event %s\n",
           (void*)disp,
           (void*)layer, (void*)h[2], vsync ? "bound (auto-clear)" : "FAILED");
}
