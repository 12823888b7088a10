// A .nup writer for tests, written from the format tables (one title, a tree
// per part, each file raw or zstd).
#pragma once

#include <stdint.h>
#include <string.h>
#include <zstd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

struct NupFile {
    std::string path;   // "exefs/main", "romfs/data/x.bin"
    std::string data;
    bool zstd = false;
    bool damage = false;   // flips a byte of the stored stream
    // When not empty: the stored bytes as they are (a zstd stream when zstd is
    // set), declaring size bytes after decoding.
    std::string stored;
    uint64_t size = 0;
    int same_as = -1;      // shares the stored bytes of an earlier file
};

// One zstd frame (RFC 8878) of `content` zero bytes made of RLE blocks, with the
// given window log in its header and the content size declared: a frame of a
// few KB that decodes to any size, written from the format alone.
inline std::string zstd_rle_frame(uint64_t content, int window_log)
{
    std::string f("\x28\xB5\x2F\xFD", 4);
    f += (char)0xC0;                              // 8-byte content size, not single segment
    f += (char)((window_log - 10) << 3);         // window descriptor: exponent, mantissa 0
    for (int i = 0; i < 8; i++)
        f += (char)(content >> (8 * i));
    uint64_t block = std::min<uint64_t>(128u << 10, 1ull << window_log);
    uint64_t left = content;
    do {
        uint64_t n = std::min(left, block);
        left -= n;
        uint32_t h = (uint32_t)(n << 3) | (n ? 1u << 1 : 0u) | (left == 0 ? 1u : 0u);   // RLE, or an empty raw block
        f += (char)h, f += (char)(h >> 8), f += (char)(h >> 16);
        if (n)
            f += '\0';
    } while (left);
    return f;
}

inline void put32(std::string& s, size_t at, uint32_t v) { memcpy(&s[at], &v, 4); }
inline void put64(std::string& s, size_t at, uint64_t v) { memcpy(&s[at], &v, 8); }

inline std::string nup_build(const std::vector<NupFile>& files)
{
    struct D { std::map<std::string, int> dirs; std::map<std::string, int> files; };
    std::vector<D> dirs(2);   // 0 exefs root, 1 romfs root
    std::vector<const NupFile*> fl;
    for (const NupFile& f : files) {
        int d = f.path.rfind("exefs/", 0) == 0 ? 0 : 1;
        std::string rest = f.path.substr(6);
        size_t sl;
        while ((sl = rest.find('/')) != std::string::npos) {
            std::string n = rest.substr(0, sl);
            if (!dirs[d].dirs.count(n)) {
                dirs.push_back(D{});
                dirs[d].dirs[n] = (int)dirs.size() - 1;
            }
            d = dirs[d].dirs[n];
            rest = rest.substr(sl + 1);
        }
        dirs[d].files[rest] = (int)fl.size();
        fl.push_back(&f);
    }
    uint64_t nd = dirs.size(), nf = fl.size();
    std::string pool, blob;
    std::vector<uint32_t> children;
    std::string toc(48 + 64 + 24 * nd + 80 * nf, '\0');
    size_t drec = 48 + 64, frec = drec + 24 * nd;
    std::vector<std::string> stored(nf);
    for (size_t i = 0; i < nf; i++) {
        if (!fl[i]->stored.empty()) {
            stored[i] = fl[i]->stored;
        } else if (fl[i]->zstd) {
            std::string z(ZSTD_compressBound(fl[i]->data.size()), '\0');
            z.resize(ZSTD_compress(&z[0], z.size(), fl[i]->data.data(), fl[i]->data.size(), 3));
            stored[i] = z;
        } else {
            stored[i] = fl[i]->data;
        }
        if (fl[i]->damage && stored[i].size() > 8)
            stored[i][stored[i].size() / 2] ^= 0x55;
    }
    auto name = [&](size_t rec, const std::string& n) {
        put32(toc, rec, (uint32_t)pool.size());
        put32(toc, rec + 4, (uint32_t)n.size());
        pool += n;
    };
    for (size_t d = 0; d < nd; d++) {
        put32(toc, drec + 24 * d + 8, (uint32_t)children.size());
        put32(toc, drec + 24 * d + 12, (uint32_t)(dirs[d].dirs.size() + dirs[d].files.size()));
        for (auto& [n, i] : dirs[d].dirs) {
            children.push_back((uint32_t)i);
            name(drec + 24 * i, n);
        }
        for (auto& [n, i] : dirs[d].files) {
            children.push_back((uint32_t)(nd + i));
            name(frec + 80 * i, n);
        }
    }
    for (uint32_t v : children)
        toc.append(4, '\0'), put32(toc, toc.size() - 4, v);
    uint64_t pool_off = toc.size();
    toc += pool;
    uint64_t toc_off = 16, data_off = toc_off + toc.size();
    uint64_t at = data_off;
    std::vector<uint64_t> where(nf);
    for (size_t i = 0; i < nf; i++) {
        size_t r = frec + 80 * i;
        int same = fl[i]->same_as;
        put64(toc, r + 8, fl[i]->stored.empty() ? fl[i]->data.size() : fl[i]->size);
        where[i] = same >= 0 ? where[same] : at;
        put64(toc, r + 16, where[i]);
        put64(toc, r + 24, stored[same >= 0 ? same : i].size());
        toc[r + 64] = fl[i]->zstd ? 1 : 0;
        if (same < 0) {
            at += stored[i].size();
            blob += stored[i];
        }
    }
    put32(toc, 0, 0x01434F54);
    put32(toc, 4, 1);
    put64(toc, 8, nd);
    put64(toc, 16, nf);
    put64(toc, 24, pool_off);
    put64(toc, 32, pool.size());
    put64(toc, 48, 0x0100000000C0FFEEull);
    put32(toc, 48 + 12, 0);
    put32(toc, 48 + 16, 1);
    std::string out(16, '\0');
    put32(out, 0, 0x0150554E);
    put32(out, 8, (uint32_t)toc_off);
    return out + toc + blob;
}

// A one-title table from raw records: dirs[d] lists child values (below nd a
// directory, else file value - nd); every record has the one name `name`; files
// are raw, 0 bytes. The romfs root is directory 0.
inline std::string nup_shared_toc(const std::vector<std::vector<uint32_t>>& dirs, uint32_t nf, const std::string& name)
{
    uint64_t nd = dirs.size();
    std::string t(48 + 64 + 24 * nd + 80 * nf, '\0');
    put32(t, 0, 0x01434F54);
    put32(t, 4, 1);
    put64(t, 8, nd);
    put64(t, 16, nf);
    put32(t, 48 + 12, 0xFFFFFFFF);   // no exefs
    put32(t, 48 + 16, 0);
    uint32_t first = 0;
    for (uint64_t d = 0; d < nd; d++) {
        put32(t, 112 + 24 * d + 4, (uint32_t)name.size());
        put32(t, 112 + 24 * d + 8, first);
        put32(t, 112 + 24 * d + 12, (uint32_t)dirs[d].size());
        first += (uint32_t)dirs[d].size();
    }
    for (uint32_t f = 0; f < nf; f++)
        put32(t, 112 + 24 * nd + 80 * f + 4, (uint32_t)name.size());
    for (const auto& c : dirs)
        for (uint32_t v : c)
            t.append(4, '\0'), put32(t, t.size() - 4, v);
    put64(t, 24, t.size());
    put64(t, 32, name.size());
    t += name;
    std::string f(16, '\0');
    put32(f, 0, 0x0150554E);
    put32(f, 8, 16);
    for (uint32_t k = 0; k < nf; k++)
        put64(t, 112 + 24 * nd + 80 * k + 16, 16 + t.size());   // 0 bytes at the end of the file
    return f + t;
}
