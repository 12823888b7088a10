// Converts a linked stand-in module (ELF64, three PT_LOAD segments: text,
// read-only data, data with bss) into an NSO file.
//
//   standin_elf2nso IN.elf OUT.nso [options]
//     --compress LIST      segments stored as LZ4 blocks: any of t, r, d
//     --patch OFF:HEX      bytes written into the image at offset OFF first
//     --short-lz4 SEG      store segment SEG (0..2, compressed) one byte short,
//                          so that it decodes to one byte less than its size
//     --header OFF:HEX     bytes written over the finished NSO header
//
// The patch options exist for the negative variants of the stand-in game.
#include <lz4.h>
#include <lz4hc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "util/nso.h"
#include "util/sha256.h"

using namespace standin;

namespace {

[[noreturn]] void die(const std::string& msg) {
    fprintf(stderr, "standin_elf2nso: %s\n", msg.c_str());
    exit(1);
}

std::vector<uint8_t> read_file(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) die(std::string("cannot open ") + path);
    std::vector<uint8_t> d;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + n);
    fclose(f);
    return d;
}

std::vector<uint8_t> parse_hex(const std::string& s) {
    if (s.size() % 2) die("odd hex string " + s);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < s.size(); i += 2) out.push_back(uint8_t(strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

struct Patch {
    uint64_t off;
    std::vector<uint8_t> bytes;
};

Patch parse_patch(const char* arg) {
    const char* colon = strchr(arg, ':');
    if (!colon) die(std::string("bad patch ") + arg);
    return Patch{strtoull(arg, nullptr, 0), parse_hex(colon + 1)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: standin_elf2nso IN.elf OUT.nso [--compress trd] [--patch OFF:HEX] "
                      "[--short-lz4 SEG] [--header OFF:HEX]");
    bool compress[3] = {false, false, false};
    int short_seg = -1;
    std::vector<Patch> patches, header_patches;
    for (int i = 3; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) die("option " + a + " needs a value");
        const char* v = argv[++i];
        if (a == "--compress") {
            for (const char* p = v; *p; p++) {
                const char* at = strchr("trd", *p);
                if (!at) die(std::string("bad segment letter in ") + v);
                compress[at - "trd"] = true;
            }
        } else if (a == "--patch") {
            patches.push_back(parse_patch(v));
        } else if (a == "--header") {
            header_patches.push_back(parse_patch(v));
        } else if (a == "--short-lz4") {
            short_seg = atoi(v);
        } else {
            die("unknown option " + a);
        }
    }

    std::vector<uint8_t> elf = read_file(argv[1]);
    if (elf.size() < sizeof(Elf64Ehdr) || memcmp(elf.data(), "\x7f" "ELF", 4) != 0) die("not an ELF file");
    Elf64Ehdr eh;
    memcpy(&eh, elf.data(), sizeof eh);
    std::vector<Elf64Phdr> loads;
    for (int i = 0; i < eh.phnum; i++) {
        Elf64Phdr ph;
        if (eh.phoff + uint64_t(i + 1) * sizeof ph > elf.size()) die("program headers outside the file");
        memcpy(&ph, &elf[eh.phoff + i * sizeof ph], sizeof ph);
        if (ph.type == PT_LOAD) loads.push_back(ph);
    }
    if (loads.size() != 3) die("expected three PT_LOAD segments (text, rodata, data)");
    for (int i = 0; i < 3; i++) {
        if (loads[i].offset + loads[i].filesz > elf.size()) die("segment outside the file");
        if (i < 2 && loads[i].memsz != loads[i].filesz) die("only the data segment may have bss");
    }

    // The image as the loader will see it, then the patches.
    uint64_t image_end = loads[2].vaddr + loads[2].memsz;
    std::vector<uint8_t> image(image_end, 0);
    for (auto& ph : loads) memcpy(&image[ph.vaddr], &elf[ph.offset], ph.filesz);
    for (auto& p : patches) {
        if (p.off + p.bytes.size() > image.size()) die("patch outside the image");
        memcpy(&image[p.off], p.bytes.data(), p.bytes.size());
    }

    std::vector<uint8_t> out(NSO_HEADER_SIZE, 0);
    memcpy(&out[NSO_MAGIC], "NSO0", 4);
    uint32_t flags = 0;
    for (int i = 0; i < 3; i++) {
        const uint8_t* seg = &image[loads[i].vaddr];
        uint32_t size = uint32_t(loads[i].filesz);
        uint32_t file_off = uint32_t(out.size());
        uint32_t stored = size;
        if (compress[i]) {
            flags |= 1u << i;
            int in_n = int(size) - (i == short_seg ? 1 : 0);
            std::vector<uint8_t> c(LZ4_compressBound(in_n > 0 ? in_n : 1));
            int n = LZ4_compress_HC(reinterpret_cast<const char*>(seg), reinterpret_cast<char*>(c.data()),
                                    in_n, int(c.size()), LZ4HC_CLEVEL_MAX);
            if (n <= 0) die("LZ4 compression failed");
            out.insert(out.end(), c.begin(), c.begin() + n);
            stored = uint32_t(n);
        } else {
            if (i == short_seg) die("--short-lz4 names a segment that is not compressed");
            out.insert(out.end(), seg, seg + size);
        }
        wr32(&out[NSO_SEGS + 16 * i], file_off);
        wr32(&out[NSO_SEGS + 16 * i + 4], uint32_t(loads[i].vaddr));
        wr32(&out[NSO_SEGS + 16 * i + 8], size);
        wr32(&out[NSO_CSIZES + 4 * i], stored);
        Sha256 h;
        h.update(seg, size);
        h.finish(&out[NSO_HASHES + 32 * i]);
    }
    wr32(&out[NSO_FLAGS], flags);
    wr32(&out[NSO_BSS], uint32_t(loads[2].memsz - loads[2].filesz));
    // The module id: a digest of the image, like a build id.
    Sha256 id;
    id.update(image.data(), image.size());
    id.finish(&out[NSO_MODULE_ID]);
    for (auto& p : header_patches) {
        if (p.off + p.bytes.size() > NSO_HEADER_SIZE) die("header patch outside the header");
        memcpy(&out[p.off], p.bytes.data(), p.bytes.size());
    }

    FILE* f = fopen(argv[2], "wb");
    if (!f || fwrite(out.data(), 1, out.size(), f) != out.size() || fclose(f) != 0)
        die(std::string("cannot write ") + argv[2]);
    return 0;
}
