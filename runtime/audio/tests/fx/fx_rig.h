// A hand-made renderer and mixer for the effect tests: no render thread, no
// device; the test lays out the mixes, fills the effect records and calls
// the effect update and mix_effects itself.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "audio/audio_internal.h"

namespace fx_test {

struct Rig {
    AudioRenderer r{};
    Mixer* m = nullptr;
    std::vector<AudrenEffectIn> effects;
    std::vector<AudrenMixIn> mixes;

    // One final mix of nbuf buffers, neffect effects, frame samples a period.
    Rig(int nbuf, int neffect, int frame = 240, int rev = 15) : effects((size_t)neffect), mixes(1)
    {
        m = (Mixer*)calloc(1, sizeof(Mixer));
        m->frame = frame;
        m->nbuf = nbuf;
        m->rate = 48000;
        m->buf = (float*)calloc((size_t)nbuf * (size_t)frame, sizeof(float));
        m->offset = (int*)calloc(1, sizeof(int));
        m->neffect = neffect;
        m->effect = (EffectState*)calloc((size_t)neffect, sizeof(EffectState));
        m->effect_order = (int*)calloc((size_t)neffect, sizeof(int));
        r.param.effect_count = neffect;
        r.param.submix_count = 0;
        r.param.sample_rate = 48000;
        r.param.sample_count = frame;
        r.revision = audren_rev(rev);
        r.mixer = m;
        r.effects = effects.data();
        mixes[0].buffer_count = nbuf;
        mixes[0].in_use = 1;
        r.mixes = mixes.data();
    }
    ~Rig()
    {
        audio_mixer_free_effects(m);
        free(m->buf);
        free(m->offset);
        free(m->effect);
        free(m->effect_order);
        free(m);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    float* buf(int k) { return m->buf + (size_t)k * (size_t)m->frame; }
    template <typename T> void set(int i, uint8_t type, const T& rec, int order = 0, bool enabled = true)
    {
        AudrenEffectIn& e = effects[(size_t)i];
        e.type = type;
        e.enabled = enabled;
        e.mix_id = 0;
        e.order = order;
        memset(e.specific, 0, sizeof e.specific);
        memcpy(e.specific, &rec, sizeof rec);
    }
    void update() { audio_mixer_update_effects(&r); }
    void run() { mix_effects(&r, 0); }
};

}  // namespace fx_test
