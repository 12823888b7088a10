// Long runs on SDL's disk output driver, each in a child that loads the
// stand-in game and drives its SDK's audio renderer from the guest main
// thread for a few seconds: the rate the device takes, the silence it
// writes, and the rate matching against a device that runs fast or slow.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "core/boot/boot.h"
#include "core/boot/game_constants.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "run.h"
#include "qelt_test_paths.h"

namespace {

bool no_game() { return access(QELT_BINARY_DIR "/game/qeltgame.so", R_OK) != 0; }

uint64_t sdk(const char* name)
{
    uint64_t a = ldr_symbol(name);
    if (!a) {
        fprintf(stderr, "the stand-in exports no %s\n", name);
        _exit(3);
    }
    return a;
}

double g_seconds;

// The game's side: open, start, then WaitSystemEvent and RequestUpdate for
// g_seconds; the renderer's figures go to standard error before the close.
void client(Cpu* c)
{
    auto U = [](const void* p) { return (uint64_t)(uintptr_t)p; };
    for (int i = 0; i < ldr_count(); i++)
        if (strcmp(ldr_module(i)->name, "sdk") == 0)
            rt_call(c, ldr_module(i)->base + QELT_GAME_SDK_AUDIO_CTOR, 0);
    uint8_t* param = (uint8_t*)mem_kernel_alloc(256, 64);
    rt_call(c, sdk("_ZN2nn5audio32InitializeAudioRendererParameterEPNS0_22AudioRendererParameterE"), 1, U(param));
    int32_t mixes = 2;
    memcpy(param + 8, &mixes, 4);
    uint64_t size =
        rt_call(c, sdk("_ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE"), 1, U(param));
    uint8_t* work = (uint8_t*)mem_kernel_alloc(size, 4096);
    uint8_t* event = (uint8_t*)mem_kernel_alloc(256, 64);
    uint64_t* handle = (uint64_t*)mem_kernel_alloc(64, 64);
    uint32_t r = (uint32_t)rt_call(c,
                                   sdk("_ZN2nn5audio17OpenAudioRendererEPNS0_19AudioRendererHandleEPNS_2os11SystemEventER"
                                       "KNS0_22AudioRendererParameterEPvm"),
                                   5, U(handle), U(event), U(param), U(work), size);
    if (r)
        _exit(4);
    uint64_t csize =
        rt_call(c, sdk("_ZN2nn5audio36GetAudioRendererConfigWorkBufferSizeERKNS0_22AudioRendererParameterE"), 1, U(param));
    uint8_t* cbuf = (uint8_t*)mem_kernel_alloc(csize, 4096);
    uint8_t* config = (uint8_t*)mem_kernel_alloc(512, 64);
    rt_call(c, sdk("_ZN2nn5audio29InitializeAudioRendererConfigEPNS0_19AudioRendererConfigERKNS0_22AudioRendererParameterEPvm"),
            4, U(config), U(param), U(cbuf), csize);
    rt_call(c, sdk("_ZN2nn5audio18StartAudioRendererENS0_19AudioRendererHandleE"), 2, handle[0], handle[1]);
    const uint64_t wait = sdk("_ZN2nn2os15WaitSystemEventEPNS0_15SystemEventTypeE");
    const uint64_t update =
        sdk("_ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE");
    const uint64_t t0 = kern_now_ns();
    while (kern_now_ns() - t0 < (uint64_t)(g_seconds * 1e9)) {
        rt_call(c, wait, 1, U(event));
        rt_call(c, update, 3, handle[0], handle[1], U(config));
    }
    AudioRenderer* ar = (AudioRenderer*)((SfObject*)(uintptr_t)handle[0])->host;
    Mixer* m = ar->mixer;
    fprintf(stderr, "figures: %.3f s, frames %llu, underruns %llu, callback %llu, ratio %.5f, device %.1f\n",
            (kern_now_ns() - t0) / 1e9, (unsigned long long)ar->elapsed_frames,
            (unsigned long long)m->underruns.load(), (unsigned long long)m->callback_frames.load(), m->rm.ratio,
            m->rm.device_rate);
    rt_call(c, sdk("_ZN2nn5audio17StopAudioRendererENS0_19AudioRendererHandleE"), 2, handle[0], handle[1]);
    rt_call(c, sdk("_ZN2nn5audio18CloseAudioRendererENS0_19AudioRendererHandleE"), 2, handle[0], handle[1]);
    _exit(0);
}

struct DiskRun {
    std::vector<std::string> env;
    std::string out_file;
    std::string log;
    int code = -1;
    double secs = 0, ratio = 0, device = 0;
    unsigned long long underruns = 99, callback = 0;
};

void run(DiskRun* r, double seconds)
{
    r->code = run_child(
        [&] {
            for (const std::string& e : r->env)
                putenv(strdup(e.c_str()));
            setenv("QELT_GAME_DIR", QELT_BINARY_DIR "/game", 1);
            setenv("SDL_AUDIO_DRIVER", "disk", 1);
            setenv("SDL_AUDIO_DISK_OUTPUT_FILE", r->out_file.c_str(), 1);
            // 100 ms device periods: the disk driver sleeps whole
            // milliseconds, so a time scale of 2 % needs a long period to show.
            setenv("SDL_AUDIO_DEVICE_SAMPLE_FRAMES", "4800", 1);
            g_seconds = seconds;
            mem_test_spill_dir("/tmp");
            mem_init();
            ldr_load(QELT_BINARY_DIR "/game/exefs");
            hostfn_seal();
            kern_run_on_guest_main(client);
            return 2;
        },
        &r->log);
    size_t at = r->log.find("figures: ");
    if (at != std::string::npos)
        sscanf(r->log.c_str() + at, "figures: %lf s, frames %*llu, underruns %llu, callback %llu, ratio %lf, device %lf",
               &r->secs, &r->underruns, &r->callback, &r->ratio, &r->device);
}

// Run alone by its own ctest row (audio.disk_rates): the disk driver paces itself
// by sleeping, which a loaded machine stretches.
TEST(AudioDisk, DISABLED_TheDeviceTakesTheRateWrittenAndTheRatioFollowsAFastOrSlowOne)
{
    if (no_game())
        GTEST_SKIP() << "the stand-in game is not built";
    char dir[] = "/tmp/qelt-audio-disk-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string d = dir;
    DiskRun plain, skew, fast, slow;
    plain.out_file = d + "/plain.raw";
    skew.out_file = d + "/skew.raw";
    skew.env = {"QELT_AUDIO_SKEW=1.02"};
    fast.out_file = d + "/fast.raw";
    fast.env = {"SDL_AUDIO_DISK_TIMESCALE=0.98"};
    slow.out_file = d + "/slow.raw";
    slow.env = {"SDL_AUDIO_DISK_TIMESCALE=1.02"};
    std::vector<std::thread> ts;
    for (DiskRun* r : {&plain, &skew, &fast, &slow})
        ts.emplace_back(run, r, 7.0);
    for (auto& t : ts)
        t.join();
    for (DiskRun* r : {&plain, &skew, &fast, &slow})
        ASSERT_EQ(r->code, 0) << r->log;

    // About 48000 frames a second of silence, none missing after the prefill.
    struct stat st{};
    ASSERT_EQ(stat(plain.out_file.c_str(), &st), 0);
    const double frames = (double)st.st_size / 8;
    EXPECT_NEAR(frames / plain.secs, 48000, 48000 * 0.05) << plain.log;
    FILE* f = fopen(plain.out_file.c_str(), "rb");
    ASSERT_TRUE(f);
    std::vector<float> buf(1 << 16);
    size_t n, nonzero = 0;
    while ((n = fread(buf.data(), 4, buf.size(), f)) > 0)
        for (size_t i = 0; i < n; i++)
            nonzero += buf[i] != 0;
    fclose(f);
    EXPECT_EQ(nonzero, 0u);
    EXPECT_EQ(plain.underruns, 0u) << plain.log;
    EXPECT_NE(plain.log.find("driver disk"), std::string::npos) << plain.log;

    // The skewed device takes 1.02 x 48000 frames a second, within 0.5 %,
    // and the log says so once.
    EXPECT_NE(skew.log.find("audio: the device made 1.02000x as fast as it says"), std::string::npos);
    size_t at = skew.log.find("audio: the device takes ");
    ASSERT_NE(at, std::string::npos) << skew.log;
    double taken = atof(skew.log.c_str() + at + strlen("audio: the device takes "));
    EXPECT_NEAR(taken, 48960, 48960 * 0.005) << skew.log;
    EXPECT_EQ(count_in(skew.log, "audio: the device takes "), 1);

    // Time scales of 0.98 and 1.02 make the device faster and slower than it
    // says: the stream's ratios lie on opposite sides of 1.
    EXPECT_LT((fast.ratio - 1) * (slow.ratio - 1), 0) << fast.log << slow.log;
    for (DiskRun* r : {&plain, &skew, &fast, &slow})
        unlink(r->out_file.c_str());
    rmdir(dir);
}

}  // namespace
