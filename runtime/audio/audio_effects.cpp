// Effects: the host state of each effect, kept in line with the game's effect
// records. This build keeps the records only; no effect runs yet, so every
// result record stays zero.
#include <string.h>

#include "audio/audio_internal.h"

void audio_mixer_update_effects(AudioRenderer* r)
{
    Mixer* m = r->mixer;
    if (!m)
        return;
    for (int i = 0; i < r->param.effect_count && i < m->neffect; i++) {
        EffectState& e = m->effect[i];
        e.type = r->effects[i].type;
        memcpy(e.wire, r->effects[i].specific, sizeof e.wire);
    }
}

void audio_mixer_effect_result(AudioRenderer* r, int effect, uint8_t* out, uint32_t size)
{
    (void)r;
    (void)effect;
    (void)out;
    (void)size;
}

void mix_effects(AudioRenderer*, int) {}
