// Writes the .nup fuzzer's seed corpus into the folder given as the only
// argument: small packages of the shapes the reader must bound or refuse.
#include <stdio.h>

#include <string>
#include <vector>

#include "sdk/fs/tests/nup_writer.h"

// Builds packages in memory and writes them as seed0.nup, seed1.nup and so on. The save calls are
// chained with &&, so the first failed write stops the rest and gives exit code 1; a wrong
// argument count gives 2.
int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    int n = 0;
    auto save = [&](const std::string& bytes) {
        std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++) + ".nup";
        FILE* f = fopen(path.c_str(), "wb");
        if (!f)
            return false;
        bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        return fclose(f) == 0 && ok;
    };
    std::vector<NupFile> game{
        {"exefs/main", std::string(300, 'm')},
        {"exefs/main.npdm", "npdm"},
        {"romfs/data/x.bin", std::string(3000, 'q'), true},
        {"romfs/data/deep/er/z", "z"},
        {"romfs/e", ""},
    };
    NupFile shared{"romfs/same", "", true};
    shared.stored = zstd_rle_frame(1 << 20, 20), shared.size = 1 << 20;
    NupFile again = shared;
    // Index 5 is the entry called shared: game fills 0 to 4 and shared is pushed next, so both
    // paths use one stored frame.
    again.path = "romfs/again", again.stored.clear(), again.same_as = 5;
    std::vector<NupFile> sharing = game;
    sharing.push_back(shared);
    sharing.push_back(again);
    std::vector<std::vector<uint32_t>> deep(20);
    // Each of the first 19 lists names the next one twice, so following every path doubles the
    // work per level, up to 2^19 = 524288 ways to reach the last list.
    for (uint32_t d = 0; d + 1 < 20; d++)
        deep[d] = {d + 1, d + 1};
    deep[19] = {20};
    std::vector<std::vector<uint32_t>> wide(3);
    // Two lists of 64 references give 64 * 64 = 4096 paths from very little data.
    wide[0].assign(64, 1);
    wide[1].assign(64, 2);
    bool ok = save(nup_build(game)) && save(nup_build({{"exefs/main", "m"}})) && save(nup_build(sharing)) &&
              save(nup_shared_toc(deep, 1, "d")) && save(nup_shared_toc(wide, 0, "w")) &&
              save(nup_shared_toc({{1, 2}, {}}, 1, "name"));
    return ok ? 0 : 1;
}
