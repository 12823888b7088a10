// Shared helpers of the shader tests: fixture modules, prepared folders made
// per test, and a shader-pack writer that follows the pack's byte layout
// (header, sorted 72-byte index entries, blobs) on its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gfx/nvn/host/gfx_shader_internal.h"
#include "run.h"

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 32>;

inline Bytes slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline Bytes fixture(const char* name)
{
    Bytes b = slurp(std::string(SHADER_FIXTURES) + "/" + name + ".spv");
    EXPECT_FALSE(b.empty()) << "fixture " << name;
    return b;
}

inline Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

inline void put(const std::string& path, const Bytes& b)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!b.empty())
        fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

inline std::string hex(const uint8_t* k)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; i++) {
        s += d[k[i] >> 4];
        s += d[k[i] & 15];
    }
    return s;
}

inline Key key_of(int n)
{
    Key k{};
    for (int i = 0; i < 32; i++)
        k[(size_t)i] = (uint8_t)(n * 37 + i * 11 + (n >> 8));
    k[0] = (uint8_t)n;
    k[1] = (uint8_t)(n >> 8);
    return k;
}

// One blob per kind (0 SPIR-V, 1 reflection, 2 compute form); an empty blob
// is written as size 0. Explicit offsets and sizes override the real ones.
struct PackEntry {
    Key key;
    Bytes blob[3];
    bool force[3] = {false, false, false};
    uint64_t off[3] = {0, 0, 0};
    uint32_t size[3] = {0, 0, 0};
};

inline void le32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

inline void le64(Bytes& b, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

// The whole pack file; count overrides the header's entry count when not 0.
inline Bytes pack_file(std::vector<PackEntry> es, uint32_t version = 1, uint32_t count = 0)
{
    std::sort(es.begin(), es.end(), [](const PackEntry& a, const PackEntry& b) { return a.key < b.key; });
    Bytes head = text(std::string("QELSPK1") + '\0');
    le32(head, version);
    le32(head, count ? count : (uint32_t)es.size());
    uint64_t at = 16 + 72 * es.size();
    Bytes index, blobs;
    for (const PackEntry& e : es) {
        index.insert(index.end(), e.key.begin(), e.key.end());
        for (int k = 0; k < 3; k++) {
            uint64_t off = e.blob[k].empty() ? 0 : at + blobs.size();
            uint32_t size = (uint32_t)e.blob[k].size();
            blobs.insert(blobs.end(), e.blob[k].begin(), e.blob[k].end());
            if (e.force[k]) {
                off = e.off[k];
                size = e.size[k];
            }
            le64(index, off);
            le32(index, size);
        }
        le32(index, 0);
    }
    head.insert(head.end(), index.begin(), index.end());
    head.insert(head.end(), blobs.begin(), blobs.end());
    return head;
}

// A prepared folder of its own for one test: QELT_SPIRV names it, and the
// shader module starts afresh before and after.
struct PreparedDir {
    TempDir tmp;
    std::string dir;
    PreparedDir()
    {
        dir = tmp.path + "/spirv";
        mkdir(dir.c_str(), 0755);
        setenv("QELT_SPIRV", dir.c_str(), 1);
        gfx_shader_reset();
    }
    ~PreparedDir()
    {
        gfx_shader_reset();
        unsetenv("QELT_SPIRV");
    }
    std::string path(const Key& k, const char* ext) const { return dir + "/" + hex(k.data()) + ext; }
    void loose(const Key& k, const Bytes& spv, const std::string& res)
    {
        put(path(k, ".spv"), spv);
        put(path(k, ".res.json"), text(res));
    }
    void pack(const Bytes& b) { put(dir + "/shaders.pack", b); }
};
