// The audio renderer instance: the game's parameter, the host copies of its
// audio graph, the lock, the period event, the mixer and the render thread.
// The game's work buffer is accepted and never used: all state is host memory.
#include <stdlib.h>
#include <string.h>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "core/base/host.h"
#include "core/kernel/kernel.h"

namespace {

// Raised once the render thread exists and lowered once it has been joined, so a renderer still
// being opened is not counted.
std::atomic<int32_t> g_live;

[[noreturn]] void refuse(const char* what) { rt_fatal("audren: %s", what); }

// Returns zeroed memory and never null, so callers store the pointer unchecked.
void* table(size_t n, size_t size)
{
    void* p = calloc(n, size);
    if (!p)
        refuse("renderer tables");
    return p;
}

}  // namespace

// Never returns null: a bad parameter or a failed allocation ends the run, so no path here undoes
// a partial open.
AudioRenderer* audren_open(const AudrenParameter* p, uint64_t work_address, uint64_t work_size)
{
    if (p->sample_rate != 32000 && p->sample_rate != 48000)
        refuse("unsupported output rate");
    if (p->sample_count < 1 || p->sample_count > 4800)
        refuse("sample count");
    // The unsigned casts also reject negative counts: -1 becomes 4294967295. Zero effects or
    // submixes are allowed.
    if (p->voice_count < 1 || p->voice_count > 1024 || p->sink_count < 1 || p->sink_count > 256 ||
        (uint32_t)p->effect_count > 4096 || (uint32_t)p->submix_count >= 256)
        refuse("renderer counts");
    AudioRenderer* r = (AudioRenderer*)calloc(1, sizeof(AudioRenderer));
    if (!r)
        refuse("renderer allocation");
    size_t nv = (size_t)p->voice_count, ne = (size_t)p->effect_count;
    r->voices = (ServerVoice*)table(nv, sizeof(ServerVoice));
    // Must match the pool count in audren_update, which copies that many records here: 12 effects
    // and 192 voices give 12 + 4 * 192 = 780.
    r->pools = (AudrenPoolIn*)table(ne + 4 * nv, sizeof(AudrenPoolIn));
    // One more than the submixes, for the final mix.
    r->mixes = (AudrenMixIn*)table((size_t)p->submix_count + 1, sizeof(AudrenMixIn));
    r->sinks = (AudrenSinkIn*)table((size_t)p->sink_count, sizeof(AudrenSinkIn));
    // calloc may return null for zero elements, which table would take for a failed allocation.
    r->effects = (AudrenEffectIn*)table(ne ? ne : 1, sizeof(AudrenEffectIn));
    // Six channels per voice; audren_update refuses ids from 6 * voice_count up.
    r->channels = (AudrenChannelIn*)table(6 * nv, sizeof(AudrenChannelIn));
    r->param = *p;
    r->revision = p->revision;
    plat_mutex_init(&r->lock);
    r->event = kern_event_new();
    // 1 means stopped, the value audren_set_running stores for off.
    r->state.store(1);
    r->running.store(1);
    audio_mixer_open(r);
    // Started after the tables, lock, event and mixer are set up, since the thread gets r at once.
    r->thread = plat_thread_new(render_thread, r, "audren");
    if (!r->thread)
        refuse("cannot start the render thread");
    g_live.fetch_add(1);
    rt_log("audren: renderer open %d Hz x%d, mix buffers %d, voices %d, effects %d, submixes %d, sinks %d, "
           "splitters %d/%d, REV%d, work buffer %#llx+%#llx",
           p->sample_rate, p->sample_count, p->mix_buffer_count, p->voice_count, p->effect_count, p->submix_count,
           p->sink_count, p->splitter_count, p->splitter_destination_count, audren_rev_number(p->revision),
           (unsigned long long)work_address, (unsigned long long)work_size);
    return r;
}

uint64_t audren_work_buffer_size(const AudrenParameter* p)
{
    if (p->sample_rate != 32000 && p->sample_rate != 48000)
        refuse("GetWorkBufferSize: unsupported output rate");
    return 0x10000;
}

void audren_set_running(AudioRenderer* r, int on)
{
    plat_mutex_lock(&r->lock);
    r->state.store(on ? 0 : 1, std::memory_order_relaxed);
    // A held renderer keeps its mixer stopped, though state still records the request to run.
    audio_mixer_set_running(r, on && !r->held);
    plat_mutex_unlock(&r->lock);
}

void audren_close(AudioRenderer* r)
{
    r->running.exchange(0);
    int away = kern_core_away();
    plat_thread_join(r->thread);
    kern_core_back(&away);
    g_live.fetch_sub(1);
    // Teardown waits for the join above, as the render thread works on r until it returns.
    audio_mixer_close(r);
    kern_handle_close(r->event);
    rt_log("audren: renderer closed after %llu frames", (unsigned long long)r->elapsed_frames);
    free(r->voices);
    free(r->pools);
    free(r->mixes);
    free(r->sinks);
    free(r->effects);
    free(r->channels);
    free(r);
}

long audren_renderers_live(void) { return g_live.load(); }
