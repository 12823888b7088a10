// Voices: the host record of each voice slot and the buffer queues the render
// thread keeps around each period. This build resets and keeps the records;
// the queue steps do nothing yet (no voice is played).
#include <string.h>

#include "audio/audio_internal.h"

void audio_voice_reset(ServerVoice* v)
{
    v->played = 0;
    v->consumed = 0;
    memset(v->valid, 0, sizeof v->valid);
    memset(v->pending, 0, sizeof v->pending);
    v->state = 0;
    v->flush = 0;
    v->flush_from = 0;
    v->index = 0;
    v->offset = 0;
    v->fraction = 0;
    v->loops_done = 0;
    memset(&v->adpcm, 0, sizeof v->adpcm);
    memset(v->biquad_state, 0, sizeof v->biquad_state);
}

void audio_voices_before(AudioRenderer* r) { (void)r; }

void audio_voices_after(AudioRenderer* r, double period_seconds)
{
    (void)r;
    (void)period_seconds;
}
