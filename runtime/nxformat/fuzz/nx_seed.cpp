// Writes the fuzzer's seed corpus (archives from the test fixture writer) into
// the folder given as the only argument.
#include <stdio.h>
#include <string.h>

#include <string>

#include "nx_writer.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int n = 0;
    auto save = [&](const nxw::Model& m) {
        nxw::Built b = nxw::build(m);
        std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++) + ".nx";
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) return false;
        bool ok = fwrite(b.bytes.data(), 1, b.bytes.size(), f) == b.bytes.size();
        return fclose(f) == 0 && ok;
    };
    // Small archives: the fuzzer mutates them, large ones would slow it down.
    for (bool zstd : {false, true})
        for (bool media : {false, true}) {
            nxw::Model m;
            m.manifest.put(0, "exefs/main", nxw::pattern(300, 1), zstd);
            m.manifest.put(0, "romfs/a/b.bin", nxw::pattern(70000, 2), zstd);
            m.manifest.put(0, "romfs/c", {}, zstd);
            if (media) {
                nxw::App& a = m.catalog.apps[0];
                m.catalog.str("T", a.title_offset, a.title_length);
                a.icon_index = 0;
                a.metadata_snapshot = 0;
                m.media = {{1, nxw::pattern(20, 3)}};
            }
            if (!save(m)) return 1;
        }
    nxw::Model empty;
    if (!save(empty)) return 1;
    // Files sharing blocks: three files whose chunks all name one block.
    for (bool zstd : {false, true}) {
        nxw::Model m;
        m.manifest.put(0, "exefs/main", nxw::pattern(100, 1));
        uint32_t first = 0;
        for (int i = 0; i < 3; i++) {
            uint32_t id = m.manifest.put(0, "romfs/s" + std::to_string(i), nxw::pattern(65536, 4), zstd);
            m.manifest.files[id].repeat = 4;
            if (i == 0) first = id;
            else m.manifest.files[id].blocks_of = first;
        }
        if (!save(m)) return 1;
    }
    // Two snapshots sharing a deep directory chain.
    {
        nxw::Model m;
        std::string deep = "romfs";
        for (int i = 0; i < 40; i++) deep += "/d";
        m.manifest.put(0, "exefs/main", nxw::pattern(100, 1));
        m.manifest.put(0, deep + "/f", nxw::pattern(500, 6), true);
        if (!save(m)) return 1;
    }
    // A newer generation whose Manifest digest is wrong, over a good older one.
    {
        nxw::Model m;
        m.manifest.put(0, "exefs/main", nxw::pattern(300, 1));
        m.manifest.put(0, "romfs/a", nxw::pattern(3000, 2), true);
        nxw::Built b = nxw::build(m);
        memcpy(&b.bytes[4096], &b.bytes[0], 256);
        nxw::put64(b.bytes, 4096 + 216, 2);
        b.bytes[4096 + 152] ^= 1;
        nxw::reseal_slot(b.bytes, 1);
        std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++) + ".nx";
        FILE* f = fopen(path.c_str(), "wb");
        if (!f || fwrite(b.bytes.data(), 1, b.bytes.size(), f) != b.bytes.size()) return 1;
        fclose(f);
    }
    return 0;
}
