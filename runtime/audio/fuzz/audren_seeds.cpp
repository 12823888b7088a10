// Seeds of the update parser's fuzz target: good requests of the tests'
// writer for REV8, 11, 12 and 15, with and without splitters, each after the
// 8 bytes that choose the fuzz renderer's counts.
#include <stdio.h>

#include <string>

#include "../tests/audio_test_util.h"
#include "audren_fuzz_layout.h"

using namespace audio_test;

// Voice 0 plays 480 PCM16 samples from the request's own bytes (its render
// info section, which the parser takes by its size), looping, and the final
// mix's first buffer goes to a circular sink whose 960-byte ring is there
// too: the target renders what the request names.
void play_from_tail(Request& q)
{
    q.render.assign(960 + 960, 0);
    for (int i = 0; i < 480; i++) {
        const int16_t v = (int16_t)(i * 64 - 15360);
        memcpy(&q.render[2 * (size_t)i], &v, 2);
    }
    q.channels.assign(112, 0);                     // channel 0 to buffer 0
    putf(q.channels, 4, 1.0f);
    q.channels[100] = 1;
    const size_t data_at = q.bytes().size() - q.render.size();
    const size_t len = q.bytes().size();
    q.voices[q.vfield(0, 11)] = 2;                 // PCM16
    put32(q.voices, q.vfield(0, 12), 48000);
    put32(q.voices, q.vfield(0, 24), 1);
    putf(q.voices, q.vfield(0, 28), 1.0f);
    putf(q.voices, q.vfield(0, 32), 1.0f);
    put32(q.voices, q.vfield(0, 92), 0xFFFFFFFFu);
    put64(q.voices, q.vfield(0, 96), audren_fuzz::input_address(len, data_at));
    put64(q.voices, q.vfield(0, 96 + 8), 960);
    put32(q.voices, q.vfield(0, 96 + 20), 480);
    q.voices[q.vfield(0, 96 + 24)] = 1;
    put32(q.voices, q.vfield(0, 96 + 28), 0xFFFFFFFFu);
    putf(q.mixes, 0, 1.0f);
    put32(q.mixes, 8, 2);
    q.mixes[12] = 1;
    put32(q.mixes, 2344, 0xFFFFFFFFu);
    q.sinks[0] = 2;                                // circular
    q.sinks[1] = 1;
    put64(q.sinks, 32, audren_fuzz::input_address(len, data_at + 960));
    put32(q.sinks, 40, 960);
    put32(q.sinks, 44, 1);
    q.sinks[56] = 2;
}

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    int n = 0;
    for (int rev : {8, 11, 12, 15})
        for (int split = 0; split < 2; split++) {
            Counts k;   // 4 mix buffers, 2 voices, 1 effect, 1 sink, 1 submix
            if (split) {
                k.splitters = 2;
                k.dests = 4;
            }
            Request q(k, rev);
            if (split) {
                SplitterSection s;
                s.infos = {{1, {3, 0}}};
                s.dests = {{3, 1, 0.5f, 1, 0.25f}, {0, 0, 1.0f, 0}};
                q.splitters = s.bytes(q.rev);
            }
            q.voices[q.vfield(0, 9)] = 1;
            if (rev == 15)
                play_from_tail(q);
            const uint8_t counts[8] = {3, 1, 1, 0, 1, (uint8_t)k.splitters, (uint8_t)k.dests, 0};
            std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
            FILE* f = fopen(path.c_str(), "wb");
            if (!f)
                return 1;
            std::vector<uint8_t> b = q.bytes();
            fwrite(counts, 1, 8, f);
            fwrite(b.data(), 1, b.size(), f);
            fclose(f);
        }
    return 0;
}
