// Game trees for the package tests: one tree written as a .nup package, as a .nx
// archive and read back from a folder, so that an unpacked folder can be
// compared with the tree it came from.
#pragma once

#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "nxformat/tests/nx_writer.h"
#include "platform/platform.h"
#include "sdk/fs/tests/nup_writer.h"
#include "run.h"
#include "qelt_test_paths.h"

// "exefs/main" -> bytes.
using Tree = std::map<std::string, std::string>;

inline std::string bytes_of(size_t n, uint32_t seed)
{
    nxw::Bytes b = nxw::pattern(n, seed);
    return std::string(b.begin(), b.end());
}

// A small game: the two parts, a nested folder, an empty file, a large file.
inline Tree small_game()
{
    return {
        {"exefs/main", bytes_of(3000, 1)},
        {"exefs/main.npdm", bytes_of(100, 2)},
        {"romfs/data/x.bin", std::string(300000, 'q')},
        {"romfs/data/y.txt", "hello"},
        {"romfs/data/deep/er/z", bytes_of(70000, 3)},
        {"romfs/datab", "z"},
        {"romfs/empty", ""},
    };
}

inline std::string nup_of(const Tree& t, bool zstd = true)
{
    std::vector<NupFile> files;
    for (auto& [path, data] : t)
        files.push_back({path, data, zstd && data.size() > 1000});
    return nup_build(files);
}

inline nxw::Model nx_model(const Tree& t, bool zstd = true)
{
    nxw::Model m;
    for (auto& [path, data] : t)
        m.manifest.put(0, path, nxw::Bytes(data.begin(), data.end()), zstd && data.size() > 1000);
    return m;
}

inline std::string nx_of(const nxw::Model& m)
{
    nxw::Bytes b = nxw::build(m).bytes;
    return std::string(b.begin(), b.end());
}

// Every file below dir, by path relative to dir ("" for dir itself).
inline void read_tree(const std::string& dir, const std::string& rel, Tree& out)
{
    struct Ctx { const std::string* dir; std::string rel; Tree* out; std::vector<std::string> sub; };
    Ctx c{&dir, rel, &out, {}};
    plat_fs_list(dir.c_str(), [](const char* name, int kind, uint64_t, void* p) -> int {
        Ctx& c = *(Ctx*)p;
        std::string r = c.rel.empty() ? name : c.rel + "/" + name;
        if (kind == 1) {
            c.sub.push_back(name);
        } else {
            uint64_t n = 0;
            uint8_t* d = plat_file_read((*c.dir + "/" + name).c_str(), &n);
            (*c.out)[r] = d ? std::string((char*)d, n) : std::string();
            free(d);
        }
        return 1;
    }, &c);
    for (const std::string& s : c.sub)
        read_tree(dir + "/" + s, rel.empty() ? s : rel + "/" + s, out);
}
inline Tree read_tree(const std::string& dir)
{
    Tree t;
    read_tree(dir, "", t);
    return t;
}

// Paths with sizes, for messages (the bytes themselves are too many to print).
inline std::string listing(const Tree& t)
{
    std::string s;
    for (auto& [p, d] : t)
        s += p + " (" + std::to_string(d.size()) + ")\n";
    return s;
}
#define EXPECT_TREE(got, want)                                      \
    do {                                                            \
        Tree g_ = (got), w_ = (want);                               \
        EXPECT_EQ(listing(g_), listing(w_));                        \
        EXPECT_TRUE(g_ == w_) << "same paths and sizes, other bytes"; \
    } while (0)

inline RunResult qelt(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{QELT_BINARY_DIR "/qelt"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}
