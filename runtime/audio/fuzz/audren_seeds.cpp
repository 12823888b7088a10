// Seeds of the update parser's fuzz target: good requests of the tests'
// writer for REV8, 11, 12 and 15, with and without splitters, each after the
// 8 bytes that choose the fuzz renderer's counts.
#include <stdio.h>

#include <string>

#include "../tests/audio_test_util.h"

using namespace audio_test;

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
