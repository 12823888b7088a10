// What the voice and mix tests share: a renderer without a device whose
// tables the tests fill in place of an update, one period at a time, and the
// sox runs that make and decode their fixtures.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio/tests/audio_test_util.h"

namespace mixfix {

using audio_test::Counts;
using audio_test::LowBuf;

// A renderer whose final mix (2 buffers, volume 1) feeds a stereo device
// sink; voice i, when played, goes to the final mix with channel c on buffer c.
struct Mix {
    audio_test::Renderer rr;
    AudioRenderer* r;
    explicit Mix(const Counts& k, int rev = 15) : rr(audio_test::param_of(k, rev)), r(rr.r)
    {
        r->mixes[0].in_use = 1;
        r->mixes[0].buffer_count = 2;
        r->mixes[0].volume = 1;
        r->mixes[0].dest_mix_id = 0;
        r->mixes[0].dest_splitter_id = 0xFFFFFFFFu;
        for (int i = 1; i <= k.submixes; i++)
            r->mixes[i].dest_splitter_id = 0xFFFFFFFFu;
        AudrenSinkIn& s = r->sinks[0];
        s.type = 1;
        s.in_use = 1;
        s.input_count = 2;
        s.inputs[0] = 0;
        s.inputs[1] = 1;
    }
    int frame() const { return r->mixer->frame; }
    // Voice i playing format fmt at rate Hz with nch channels, into the final
    // mix at gain 1 (channel record 6i + c sends channel c to buffer c).
    ServerVoice& voice(int i, uint8_t fmt, uint32_t rate, uint32_t nch, float pitch = 1.0f)
    {
        ServerVoice& v = r->voices[i];
        v.in.in_use = 1;
        v.in.sample_format = fmt;
        v.in.sample_rate = rate;
        v.in.channel_count = nch;
        v.in.pitch = pitch;
        v.in.volume = 1;
        v.in.mix_id = 0;
        v.in.splitter_id = 0xFFFFFFFFu;
        v.state = 1;
        for (uint32_t c = 0; c < 6; c++) {
            v.in.channel_ids[c] = 6 * i + (int)c;
            AudrenChannelIn& ch = r->channels[6 * i + c];
            memset(ch.mix, 0, sizeof ch.mix);
            ch.mix[c] = 1;
        }
        return v;
    }
    // Queues a buffer of samples [start, end) into slot s, playable next period.
    static void queue(ServerVoice& v, int s, const LowBuf& b, int32_t start, int32_t end, size_t size = 0)
    {
        AudrenWaveBuffer w{};
        w.address = b.addr();
        w.size = size ? size : b.n;
        w.start = start;
        w.end = end;
        v.buffers[s] = w;
        v.pending[s] = 1;
    }
    // One period as the render thread runs it.
    void period()
    {
        plat_mutex_lock(&r->lock);
        audio_voices_before(r);
        audio_mixer_render(r, (double)r->param.sample_count / (double)r->param.sample_rate);
        audio_voices_after(r, (double)r->param.sample_count / (double)r->param.sample_rate);
        plat_mutex_unlock(&r->lock);
    }
    const float* buf(int b) const { return r->mixer->buf + (size_t)b * (size_t)r->mixer->frame; }
};

// A temporary folder removed with the object.
struct TempDir {
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/qelt_mix_XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~TempDir()
    {
        if (!path.empty())
            (void)!system(("rm -rf '" + path + "'").c_str());
    }
    std::string at(const char* name) const { return path + "/" + name; }
};

inline bool have(const char* tool) { return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

inline std::vector<uint8_t> read_all(const std::string& path)
{
    std::vector<uint8_t> v;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return v;
    uint8_t tmp[65536];
    size_t n;
    while ((n = fread(tmp, 1, sizeof tmp, f)) > 0)
        v.insert(v.end(), tmp, tmp + n);
    fclose(f);
    return v;
}

inline void write_all(const std::string& path, const void* p, size_t n)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(fwrite(p, 1, n, f), n);
    fclose(f);
}

inline std::vector<float> floats(const std::vector<uint8_t>& b)
{
    std::vector<float> v(b.size() / 4);
    memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

}  // namespace mixfix
