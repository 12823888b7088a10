// A period of effects allocates nothing: every state is made at update (the
// 3D reverb on its first enabled period). Heap calls of this test binary are
// counted per thread.
#include <gtest/gtest.h>

#include <cmath>

#include "fx_rig.h"
#include "tests/audio_test_util.h"

// The C library's own entry points. The replacements below have to call these, since calling
// malloc by its usual name would lead back into themselves.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// One counter for each thread, so heap calls on other threads do not disturb the figure and no
// locking is needed inside malloc.
static thread_local uint64_t t_allocs;
// Defined in the test binary, this takes the place of the library's malloc for the whole process.
// free is not replaced, as the memory still comes from the library's heap.
extern "C" void* malloc(size_t n)
{
    t_allocs++;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m)
{
    t_allocs++;
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n)
{
    t_allocs++;
    return __libc_realloc(p, n);
}

namespace {

// Sets up nine effects of types 1 to 9, lets the first run do its building, then counts heap calls
// over 20 further periods.
TEST(AudioEffectsAllocation, SteadyPeriodsOfEveryEffectTypeAllocateNothing)
{
    const int frame = 240;
    fx_test::Rig rig(12, 9, frame);
    // 128 bytes followed by 4096 samples of 4 bytes, matching the capacity given to the aux and
    // capture effects below.
    audio_test::LowBuf send(128 + 4 * 4096), ret(128 + 4 * 4096), cap(128 + 4 * 4096);
    // Input and output use the same six buffers, so these effects work in place, one after
    // another.
    auto six = [](auto& p) {
        for (int k = 0; k < 6; k++) {
            p.input[k] = (uint8_t)k;
            p.output[k] = (uint8_t)k;
        }
    };
    AudrenBufferMixParam bm{};
    bm.input[0] = 0;
    bm.output[0] = 6;
    bm.volume[0] = 0.5f;
    bm.count = 1;
    rig.set(0, 1, bm, 0);
    // Takes buffer 6, which the buffer mix above fills from buffer 0, and returns into buffer 7.
    AudrenAuxParam aux{};
    aux.input[0] = 6;
    aux.output[0] = 7;
    aux.channels = 1;
    aux.capacity = 4096;
    aux.send_info = send.addr();
    aux.return_info = ret.addr();
    rig.set(1, 2, aux, 1);
    AudrenDelayParam d{};
    six(d);
    d.channels = d.channel_max = 6;
    d.delay_max = 100;
    d.delay = 40;
    d.sample_rate = 48000u * 16384u;
    d.in_gain = d.out_gain = d.dry_gain = d.feedback = 8192;
    rig.set(2, 3, d, 2);
    AudrenReverbParam rv{};
    six(rv);
    rv.channels = rv.channel_max = 6;
    rv.sample_rate = 48 << 14;
    rv.early_gain = rv.late_gain = rv.reverb_gain = rv.out_gain = rv.dry_gain = 8192;
    rv.decay = rv.hf_decay = 16384;
    rig.set(3, 4, rv, 3);
    Reverb3dParam r3{};
    six(r3);
    r3.channels = r3.channel_max = 6;
    r3.sample_rate = 48000;
    r3.hf_reference = 5000;
    r3.decay_time = 1.5f;
    r3.hf_decay_ratio = 0.8f;
    r3.diffusion = 70;
    r3.density = 60;
    r3.dry_gain = 1;
    rig.set(4, 5, r3, 4);
    AudrenBiquadEffectV2 bq{};
    six(bq);
    bq.channels = 6;
    bq.numerator[0] = 0.5f;
    bq.numerator[1] = 0.25f;
    bq.denominator[0] = 0.3f;
    rig.set(5, 6, bq, 5);
    AudrenLimiterParam lim{};
    six(lim);
    lim.channels = lim.channel_max = 6;
    lim.attack = 0.1f;
    lim.release = 0.01f;
    lim.threshold = 0.5f;
    lim.input_gain = lim.output_gain = 1;
    lim.delay_min = 48;
    lim.delay_max = 96;
    lim.statistics_enabled = 1;
    rig.set(6, 7, lim, 6);
    AudrenAuxParam capture{};
    capture.input[0] = 0;
    capture.channels = 1;
    capture.capacity = 4096;
    capture.send_info = cap.addr();
    rig.set(7, 8, capture, 7);
    AudrenCompressorParam cp{};
    six(cp);
    cp.channels = cp.channel_max = 6;
    cp.threshold = -12;
    cp.ratio = 3;
    cp.input_gain = 0.1f;
    cp.attack = 0.2f;
    cp.release = 0.05f;
    cp.makeup = 1;
    rig.set(8, 9, cp, 8);
    rig.effects[4].is_new = 1;
    rig.update();
    const uint64_t built = t_allocs;
    rig.run();   // builds the 3D reverb: the counter sees its allocations
    ASSERT_NE(rig.m->effect[4].reverb, nullptr);
    // Shows that the counter works: without this, a broken malloc replacement would also report
    // zero below.
    EXPECT_GT(t_allocs - built, 0u);
    uint64_t allocs = 0;
    for (int period = 0; period < 20; period++) {
        // The buffers are refilled before each run because the effects overwrite them. Two periods
        // carry a signal and the other 18 are silent, so the effects also run on decaying tails.
        for (int k = 0; k < 6; k++)
            for (int j = 0; j < frame; j++)
                rig.buf(k)[j] = period < 2 ? 0.3f * (float)((j * (k + 1)) % 17) / 17.0f : 0.0f;
        // Read right around the run, so only its own heap calls are added.
        const uint64_t a0 = t_allocs;
        rig.run();
        allocs += t_allocs - a0;
    }
    EXPECT_EQ(allocs, 0u);
    for (int k = 0; k < 6; k++)
        for (int j = 0; j < frame; j++)
            ASSERT_TRUE(std::isfinite(rig.buf(k)[j])) << k << " @" << j;
}

}  // namespace
