// What the audio tests share: buffers of guest memory (inside the guest memory
// the client-buffer rule allows), a renderer opened without an output device, and
// an update-request writer built from the request format's own tables (byte
// offsets, not the parser's records).
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_internal.h"
#include "core/boot/boot.h"
#include "core/memory/mem.h"

namespace audio_test {

// A zeroed buffer of guest memory (the emulated kernel's region, which the
// guest memory map counts as mapped), as the game's buffers are to the
// renderer; the guest address space is reserved on first use.
struct LowBuf {
    uint8_t* p = nullptr;
    size_t n = 0;
    explicit LowBuf(size_t size) : n(size)
    {
        // One stand-in module: the guest layout without the game's library.
        static const RtLoaded mods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};
        static const bool ready = [] {
            if (!mem_layout()->pool) {
                mem_test_modules(mods, 1);
                mem_test_spill_dir("/tmp");
                mem_init();
            }
            return true;
        }();
        (void)ready;
        p = (uint8_t*)mem_kernel_alloc(size ? size : 1, 4096);
    }
    ~LowBuf()
    {
        // A test may have made pages inaccessible; the free list writes the first.
        mprotect(p, n ? n : 1, PROT_READ | PROT_WRITE);
        mem_kernel_free(p, n ? n : 1);
    }
    LowBuf(const LowBuf&) = delete;
    LowBuf& operator=(const LowBuf&) = delete;
    uint64_t addr() const { return (uint64_t)(uintptr_t)p; }
};

inline void put32(std::vector<uint8_t>& v, size_t off, uint32_t x) { memcpy(&v[off], &x, 4); }
inline void put64(std::vector<uint8_t>& v, size_t off, uint64_t x) { memcpy(&v[off], &x, 8); }
inline void putf(std::vector<uint8_t>& v, size_t off, float x) { memcpy(&v[off], &x, 4); }
inline uint32_t get32(const uint8_t* p) { uint32_t x; memcpy(&x, p, 4); return x; }
inline uint64_t get64(const uint8_t* p) { uint64_t x; memcpy(&x, p, 8); return x; }

inline uint32_t rev_word(int n) { return 0x00564552u | ((uint32_t)(48 + n) << 24); }

struct Counts {
    int voices = 2, effects = 1, sinks = 1, submixes = 1, splitters = 0, dests = 0;
    int rate = 48000, samples = 240, mix_buffers = 4;
};

inline AudrenParameter param_of(const Counts& k, int rev = 15)
{
    AudrenParameter p{};
    p.sample_rate = k.rate;
    p.sample_count = k.samples;
    p.mix_buffer_count = k.mix_buffers;
    p.submix_count = k.submixes;
    p.voice_count = k.voices;
    p.sink_count = k.sinks;
    p.effect_count = k.effects;
    p.splitter_count = k.splitters;
    p.splitter_destination_count = k.dests;
    p.revision = rev_word(rev);
    return p;
}

// One update request, section by section; bytes() lays them out after the
// 64-byte header in the request's order and fills the header.
struct Request {
    uint32_t rev;
    Counts k;
    std::vector<uint8_t> behavior, pools, channels, voices, effects, splitters, mixes, sinks, perf, render;
    std::vector<uint8_t> tail;  // bytes after the last section that no header field names
    int64_t total_delta = 0;   // added to the header's total only

    Request(const Counts& c, int revision) : rev(rev_word(revision)), k(c)
    {
        behavior.assign(16, 0);
        pools.assign(32 * (size_t)(k.effects + 4 * k.voices), 0);
        voices.assign(voice_size() * (size_t)k.voices, 0);
        effects.assign(192 * (size_t)k.effects, 0);
        mixes.assign(2352 * (size_t)(k.submixes + 1), 0);
        sinks.assign(320 * (size_t)k.sinks, 0);
        for (int i = 0; i <= k.submixes; i++)
            put32(mixes, 2352 * (size_t)i + 16, (uint32_t)i);   // mix_id
    }
    size_t voice_size() const { return rev >= rev_word(15) ? 392 : 368; }
    // The byte at offset off of voice record j.
    size_t voice(int j, size_t off) const { return voice_size() * (size_t)j + off; }
    // Offset of a field in the 368-byte voice layout, moved for REV15's float biquads.
    size_t vfield(int j, size_t off368) const
    {
        return voice(j, rev >= rev_word(15) && off368 >= 60 ? off368 + 24 : off368);
    }

    std::vector<uint8_t> bytes() const
    {
        const std::vector<uint8_t>* order[] = {&behavior, &pools,     &channels, &voices, &effects,
                                               &splitters, &mixes, &sinks,    &perf,   &render, &tail};
        std::vector<uint8_t> out(64, 0);
        for (const auto* s : order)
            out.insert(out.end(), s->begin(), s->end());
        put32(out, 0, rev);
        put32(out, 4, (uint32_t)behavior.size());
        put32(out, 8, (uint32_t)pools.size());
        put32(out, 12, (uint32_t)voices.size());
        put32(out, 16, (uint32_t)channels.size());
        put32(out, 20, (uint32_t)effects.size());
        put32(out, 24, (uint32_t)mixes.size());
        put32(out, 28, (uint32_t)sinks.size());
        put32(out, 32, (uint32_t)perf.size());
        put32(out, 36, (uint32_t)splitters.size());
        put32(out, 40, (uint32_t)render.size());
        put32(out, 60, (uint32_t)((int64_t)out.size() + total_delta));
        return out;
    }

    // The output size the request needs, by the output format's arithmetic.
    size_t out_size() const
    {
        size_t eff = rev >= rev_word(9) ? 144 : 16;
        return 16 * (size_t)(k.effects + 4 * k.voices) + 16 * (size_t)k.voices + eff * (size_t)k.effects +
               32 * (size_t)k.sinks + 272;
    }
};

// A splitter section: header, infos {id, destination ids}, destinations
// {id, mix, volume 0, in use}, then pad bytes.
struct SplitterSection {
    struct Info {
        uint32_t id;
        std::vector<int32_t> dests;
    };
    struct Dest {
        uint32_t id;
        int32_t mix;
        float volume0;
        uint8_t used;
        float b0 = 0;        // biquad 0's first numerator coefficient, enabled when not 0
    };
    std::vector<Info> infos;
    std::vector<Dest> dests;
    size_t pad = 0;

    std::vector<uint8_t> bytes(uint32_t rev) const
    {
        std::vector<uint8_t> s(32, 0);
        put32(s, 0, 0x48444E53);
        put32(s, 4, (uint32_t)infos.size());
        put32(s, 8, (uint32_t)dests.size());
        for (const Info& i : infos) {
            size_t at = s.size();
            s.resize(at + 28 + 4 * i.dests.size(), 0);
            put32(s, at, 0x49444E53);
            put32(s, at + 4, i.id);
            put32(s, at + 12, (uint32_t)i.dests.size());
            for (size_t k = 0; k < i.dests.size(); k++)
                put32(s, at + 16 + 4 * k, (uint32_t)i.dests[k]);
        }
        const size_t rsize = rev >= rev_word(15) ? 168 : rev >= rev_word(12) ? 144 : 112;
        for (const Dest& d : dests) {
            size_t at = s.size();
            s.resize(at + rsize, 0);
            put32(s, at, 0x44444E53);
            put32(s, at + 4, d.id);
            putf(s, at + 8, d.volume0);
            put32(s, at + 104, (uint32_t)d.mix);
            if (rsize == 112) {
                s[at + 108] = d.used;
            } else if (rsize == 144) {
                if (d.b0 != 0) {
                    s[at + 108] = 1;
                    int16_t q = (int16_t)(d.b0 * 16384);
                    memcpy(&s[at + 110], &q, 2);
                }
                s[at + 132] = d.used;
            } else {
                if (d.b0 != 0) {
                    s[at + 108] = 1;
                    putf(s, at + 112, d.b0);
                }
                s[at + 156] = d.used;
            }
        }
        s.resize(s.size() + pad, 0);
        return s;
    }
};

// The settings a test changes in its own process, saved at construction and
// put back with the object, and the output channel count the audio code
// decided from them forgotten: the next test, and every child it forks, reads
// what the run was started with.
struct SavedSettings {
    std::vector<std::pair<std::string, std::string>> set;   // name, value
    std::vector<std::string> unset;
    explicit SavedSettings(std::initializer_list<const char*> names)
    {
        for (const char* n : names) {
            const char* v = getenv(n);
            if (v)
                set.emplace_back(n, v);
            else
                unset.emplace_back(n);
        }
    }
    ~SavedSettings()
    {
        for (const auto& [n, v] : set)
            setenv(n.c_str(), v.c_str(), 1);
        for (const std::string& n : unset)
            unsetenv(n.c_str());
        audio_output_channels_forget();
    }
    SavedSettings(const SavedSettings&) = delete;
    SavedSettings& operator=(const SavedSettings&) = delete;
};

// A renderer without an output device (QELT_AUDIO=none); closed with the
// object, which then puts QELT_AUDIO back.
struct Renderer {
    SavedSettings saved{"QELT_AUDIO"};
    AudioRenderer* r;
    explicit Renderer(const AudrenParameter& p)
    {
        setenv("QELT_AUDIO", "none", 1);
        r = audren_open(&p, 0, 0x10000);
    }
    ~Renderer() { audren_close(r); }
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;
};

// Sends the request; the output lands in out.
inline void send(AudioRenderer* r, const std::vector<uint8_t>& in_bytes, LowBuf& out, size_t out_size = 0)
{
    LowBuf in(in_bytes.size());
    memcpy(in.p, in_bytes.data(), in_bytes.size());
    audren_update(r, {out.addr(), out_size ? out_size : out.n}, {0, 0}, {in.addr(), in_bytes.size()});
}

}  // namespace audio_test
