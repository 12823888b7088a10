// "--probe-audio": the platform's real-time grant is taken back for good once
// a real-time thread overruns its budget; then the game's own SDK audio
// renderer, as translated guest code on the emulated main thread, runs end to
// end against the host's audio renderer service: default parameters, work
// buffer size, open, 200 updates at the renderer's period, the active output
// device, close. The SDK functions are reached through main's import stubs,
// as the game calls them.
#include <stdio.h>
#include <string.h>

#include "audio/audio.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/boot/game_constants.h"
#include "core/boot/modes.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "platform/platform.h"

namespace {

// Runs a check of real-time scheduling on a host thread, then loads the game's modules and hands
// probe_client to the emulated main thread. There each SDK function is called with rt_call at its
// stub's address, on parameter blocks allocated in guest memory, and results are read back from
// those blocks or from the returned register. FAIL only counts and lets the run go on, while
// rt_fatal handles a missing module, stub or constructor. The count in failures decides the exit
// code.
int failures;
// Written by the spinning thread and read only after it has been joined, so it needs no lock.
int rt_got;

// The do/while wrapper makes the macro a single statement, so it is safe after an if without
// braces. It does not leave the function; callers that can't go on return themselves.
#define FAIL(...)                    \
    do {                             \
        printf("  FAIL: ");          \
        printf(__VA_ARGS__);         \
        printf("\n");                \
        failures++;                  \
    } while (0)

const char kInitParam[] = "_ZN2nn5audio32InitializeAudioRendererParameterEPNS0_22AudioRendererParameterE";
const char kWorkSize[] = "_ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE";
const char kOpen[] =
    "_ZN2nn5audio17OpenAudioRendererEPNS0_19AudioRendererHandleEPNS_2os11SystemEventERKNS0_22AudioRendererParameterEPvm";
const char kConfigSize[] = "_ZN2nn5audio36GetAudioRendererConfigWorkBufferSizeERKNS0_22AudioRendererParameterE";
const char kInitConfig[] =
    "_ZN2nn5audio29InitializeAudioRendererConfigEPNS0_19AudioRendererConfigERKNS0_22AudioRendererParameterEPvm";
const char kStart[] = "_ZN2nn5audio18StartAudioRendererENS0_19AudioRendererHandleE";
const char kWait[] = "_ZN2nn2os15WaitSystemEventEPNS0_15SystemEventTypeE";
const char kUpdate[] = "_ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE";
const char kElapsed[] = "_ZN2nn5audio33GetAudioRendererElapsedFrameCountEPKNS0_19AudioRendererConfigE";
const char kDeviceName[] = "_ZN2nn5audio30GetActiveAudioOutputDeviceNameEPNS0_15AudioDeviceNameE";
const char kChannels[] = "_ZN2nn5audio41GetActiveAudioDeviceChannelCountForOutputEv";
const char kStop[] = "_ZN2nn5audio17StopAudioRendererENS0_19AudioRendererHandleE";
const char kClose[] = "_ZN2nn5audio18CloseAudioRendererENS0_19AudioRendererHandleE";

// Guest addresses equal host addresses here, so a pointer is passed to guest code as the plain
// number.
inline u64 U(const void* p) { return (u64)(uintptr_t)p; }

// The import stub of name in main, looked up just before its call.
u64 stub(const char* name)
{
    u64 a = ldr_plt_stub("main", name);
    if (!a)
        rt_fatal("probe-audio: no PLT stub for %s in main", name);
    return a;
}

// Nothing in this probe frees these blocks; they last until the process ends.
u8* guest_block(size_t size, size_t align) { return (u8*)mem_kernel_alloc(size, align); }

// Spins for 400 ms without sleeping, far beyond an audio period of 5 ms, to overrun the budget on
// purpose. Without a grant it skips the spin.
void realtime_hog(void*)
{
    rt_got = plat_thread_realtime();
    if (rt_got) {
        u64 t0 = plat_now_ns();
        while (plat_now_ns() - t0 < 400000000ull) {
        }
    }
    plat_thread_realtime_end();
}

void realtime_check(void)
{
    PlatThread* t = plat_thread_new(realtime_hog, nullptr, "rt hog");
    if (!t) {
        FAIL("no thread");
        return;
    }
    plat_thread_join(t);
    if (!rt_got) {
        printf("  real time: not granted here, not checked\n");
        return;
    }
    // Asked from another thread than the one that overran: the refusal has to hold for the whole
    // process. A grant that does come is handed back at once.
    if (plat_thread_realtime()) {
        FAIL("real time granted again after an overrun");
        plat_thread_realtime_end();
    }
    printf("  real time: 400 ms without sleeping survived\n");
}

// The SDK module, found by name (its load index differs between the game and
// the stand-in).
const RtLoaded* sdk_module(void)
{
    for (int i = 0; i < ldr_count(); i++)
        if (strcmp(ldr_module(i)->name, "sdk") == 0)
            return ldr_module(i);
    rt_fatal("probe-audio: no sdk module");
}

void probe_client(Cpu* c)
{
    // The SDK's thread object of the current thread (TLR + 0x1F8) takes the
    // main thread's handle, as the SDK's own start-up would have written it.
    Cpu* main_cpu = nullptr;
    u32 main_handle = kern_main_thread(&main_cpu);
    u64 thread_obj = *(u64*)(uintptr_t)(c->tpidrro + 0x1F8);
    *(u32*)(uintptr_t)(thread_obj + 0x1B0) = main_handle;
    // The handle takes up the four bytes 0x1B0 to 0x1B3; its first and last byte are marked as
    // written.
    mem_mark(thread_obj + 0x1B0, 1);
    mem_mark(thread_obj + 0x1B3, 1);

    const RtLoaded* sdk = sdk_module();
    const u64 ctor = sdk->base + QELT_GAME_SDK_AUDIO_CTOR;
    bool listed = false;
    // The constructor's address comes from a fixed offset, so it is looked up in the module's init
    // array first. With an offset that doesn't fit the loaded module, the call below would run
    // arbitrary code.
    for (u64 off = 0; off + 8 <= sdk->init_array_size; off += 8)
        listed |= *(const u64*)(uintptr_t)(sdk->init_array + off) == ctor;
    if (!listed)
        rt_fatal("probe-audio: sdk+%#llx is not an sdk constructor", (unsigned long long)QELT_GAME_SDK_AUDIO_CTOR);
    rt_call(c, ctor, 0);

    u8* param = guest_block(256, 64);
    rt_call(c, stub(kInitParam), 1, U(param));
    s32 rate, samples, mixes;
    u32 rev;
    memcpy(&rate, param, 4);
    memcpy(&samples, param + 4, 4);
    memcpy(&mixes, param + 8, 4);
    memcpy(&rev, param + 52, 4);
    // The revision's top byte is an ASCII character counted from '0': 0x3F764552 has 0x3F = 63,
    // and 63 - 48 gives REV15.
    printf("sdk: InitializeAudioRendererParameter -> %d Hz x%d, mix buffers %d, revision word %#x (REV%d)\n", rate,
           samples, mixes, rev, (int)(rev >> 24) - 48);
    if (rate != 48000 || samples != 240 || rev != 0x3F764552)
        FAIL("SDK default parameter (Qelt's SDK 19.3.3 builds REv15 requests)");
    // Pairs of byte offset and 32-bit value written over the defaults; the first replaces the mix
    // buffer count read above with 24.
    const s32 counts[5][2] = {{8, 24}, {12, 8}, {16, 192}, {20, 2}, {24, 12}};
    for (const auto& k : counts)
        memcpy(param + k[0], &k[1], 4);
    mem_mark(U(param), 256);

    u64 size = rt_call(c, stub(kWorkSize), 1, U(param));
    printf("sdk: GetAudioRendererWorkBufferSize -> %#llx (host %#x + client part)\n", (unsigned long long)size,
           0x10000);
    if (size < 0x10000 || size >= 0x4000000)
        FAIL("SDK GetAudioRendererWorkBufferSize %#llx", (unsigned long long)size);
    // A size of 0 has already been counted as a failure, but the run goes on, so at least one byte
    // is requested.
    u8* work = guest_block(size ? size : 1, 4096);
    u8* event = guest_block(256, 64);
    u8* handle = guest_block(64, 64);
    u32 r = (u32)rt_call(c, stub(kOpen), 5, U(handle), U(event), U(param), U(work), size);
    // The handle is 16 bytes. Under the AArch64 calling convention a struct of that size goes by
    // value in two registers, so later calls pass h0 and h1 as two arguments.
    u64 h0, h1;
    memcpy(&h0, handle, 8);
    memcpy(&h1, handle + 8, 8);
    printf("sdk: OpenAudioRenderer -> %#x, renderers running %ld\n", r, audren_renderers_live());
    // Without an open renderer there is no handle for the calls below, so this failure ends the
    // client.
    if (r) {
        FAIL("SDK OpenAudioRenderer %#x", r);
        return;
    }
    if (h0 == 0 || audren_renderers_live() != 1)
        FAIL("SDK OpenAudioRenderer %#x", 0u);

    u64 csize = rt_call(c, stub(kConfigSize), 1, U(param));
    u8* cbuf = guest_block(csize ? csize : 1, 4096);
    u8* config = guest_block(512, 64);
    rt_call(c, stub(kInitConfig), 4, U(config), U(param), U(cbuf), csize);
    rt_call(c, stub(kStart), 2, h0, h1);

    int failed = 0;
    rt_call(c, stub(kWait), 1, U(event));
    // The clock starts when the first wait returns and t is taken right after each later wait, so
    // 200 updates span 199 periods.
    u64 t0 = kern_now_ns(), t = t0;
    failed += (u32)rt_call(c, stub(kUpdate), 3, h0, h1, U(config)) != 0;
    u32 f0 = (u32)rt_call(c, stub(kElapsed), 1, U(config)), f = f0;
    for (int i = 0; i < 199; i++) {
        rt_call(c, stub(kWait), 1, U(event));
        t = kern_now_ns();
        failed += (u32)rt_call(c, stub(kUpdate), 3, h0, h1, U(config)) != 0;
        f = (u32)rt_call(c, stub(kElapsed), 1, U(config));
    }
    double period = (double)(t - t0) / 199 / 1000000;
    printf("sdk: %d x WaitSystemEvent + RequestUpdateAudioRenderer: %d failed, mean period %.3f ms, elapsed frames "
           "%d -> %d\n",
           200, failed, period, (int)f0, (int)f);
    u32 advance = f - f0;
    // 240 samples at 48000 Hz last 5 ms, which is the middle of the accepted range. The frame
    // count should grow by about one per period, so 199 give or take three is accepted; the
    // unsigned difference stays right if the counter wraps.
    if (!(period > 4.5 && period < 5.5) || failed || advance < 196 || advance > 202)
        FAIL("SDK render loop");

    u8* name = guest_block(256, 64);
    rt_call(c, stub(kDeviceName), 1, U(name));
    int channels = (int)(u32)rt_call(c, stub(kChannels), 0);
    printf("sdk: GetActiveAudioOutputDeviceName -> \"%.255s\", channels %d\n", (const char*)name, channels);
    // The channel count is held against the host's own output, since it depends on the machine;
    // the device name is fixed.
    if (strcmp((const char*)name, "AudioTvOutput") != 0 || channels != audio_output_channels())
        FAIL("SDK audio device");

    rt_call(c, stub(kStop), 2, h0, h1);
    rt_call(c, stub(kClose), 2, h0, h1);
    printf("sdk: CloseAudioRenderer: renderers running %ld\n", audren_renderers_live());
    if (audren_renderers_live() != 0)
        FAIL("SDK CloseAudioRenderer");
}

}  // namespace

int probe_audio(void)
{
    // Unbuffered output, so that lines already printed are not lost if guest code brings the
    // process down.
    setvbuf(stdout, nullptr, _IONBF, 0);
    realtime_check();
    ldr_load(rt_config()->exefs);
    hostfn_seal();
    kern_run_on_guest_main(probe_client);
    RtStats s = rt_stats();
    printf("stats: %llu SVCs, %llu threads, %llu host calls\n", (unsigned long long)s.svcs,
           (unsigned long long)s.threads, (unsigned long long)s.host_calls);
    if (failures) {
        printf("probe-audio: FAILED (%d failures)\n", failures);
        return 1;
    }
    printf("probe-audio: passed\n");
    return 0;
}
