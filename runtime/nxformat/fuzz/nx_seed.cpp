// Writes the fuzzer's seed corpus (archives from the test fixture writer) into
// the folder given as the only argument.
#include <stdio.h>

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
    return 0;
}
