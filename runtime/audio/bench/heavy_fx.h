// The heavy six-channel effects that the effects and budget benchmarks run:
// 3D reverb, standard reverb, compressor and limiter, with the parameters
// both time.
#pragma once

#include <stdint.h>

#include "audio/audio_internal.h"

namespace heavy_fx {

// Channel k of the final mix in and out of the effect, for all six.
template <typename T> void six(T& p)
{
    for (int k = 0; k < 6; k++) {
        p.input[k] = (uint8_t)k;
        p.output[k] = (uint8_t)k;
    }
}

inline Reverb3dParam reverb3d()
{
    Reverb3dParam r3{};
    six(r3);
    r3.channels = r3.channel_max = 6;
    r3.sample_rate = 48000;
    r3.hf_reference = 5000;
    r3.decay_time = 1.5f;
    r3.hf_decay_ratio = 0.8f;
    r3.diffusion = 70;
    r3.density = 60;
    r3.reflection_delay = 0.02f;
    r3.reverb_delay = 0.04f;
    r3.dry_gain = 1;
    return r3;
}

inline AudrenReverbParam reverb()
{
    AudrenReverbParam rv{};
    six(rv);
    rv.channels = rv.channel_max = 6;
    rv.sample_rate = 48 << 14;
    rv.early_mode = 1;
    rv.late_mode = 1;
    rv.early_gain = rv.late_gain = rv.reverb_gain = rv.out_gain = 8192;
    rv.dry_gain = 16384;
    rv.decay = 1 << 15;
    rv.hf_decay = 12000;
    return rv;
}

inline AudrenCompressorParam compressor()
{
    AudrenCompressorParam cp{};
    six(cp);
    cp.channels = cp.channel_max = 6;
    cp.threshold = -12;
    cp.ratio = 3;
    cp.input_gain = 0.1f;
    cp.attack = 0.2f;
    cp.release = 0.05f;
    return cp;
}

inline AudrenLimiterParam limiter()
{
    AudrenLimiterParam lim{};
    six(lim);
    lim.channels = lim.channel_max = 6;
    lim.attack = 0.1f;
    lim.release = 0.01f;
    lim.threshold = 0.5f;
    lim.input_gain = lim.output_gain = 1;
    lim.delay_min = 48;
    lim.delay_max = 96;
    return lim;
}

}  // namespace heavy_fx
