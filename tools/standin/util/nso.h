// The NSO module format as the stand-in writes and checks it, and the few
// ELF64 records its tools read. Little-endian throughout.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace standin {

// Header fields, by offset.
enum : uint32_t {
    NSO_MAGIC = 0x00,
    NSO_FLAGS = 0x0C,
    NSO_SEGS = 0x10,        // three {file_off, mem_off, size} at 0x10, 0x20, 0x30
    NSO_BSS = 0x3C,
    NSO_MODULE_ID = 0x40,   // 32 bytes
    NSO_CSIZES = 0x60,      // three stored sizes
    NSO_HASHES = 0xA0,      // three SHA-256 of the decompressed segments
    NSO_HEADER_SIZE = 0x100,
};

struct NsoSeg {
    uint32_t file_off, mem_off, size, csize;
    bool compressed;
};

struct NsoInfo {
    NsoSeg seg[3];
    uint32_t bss;
    uint64_t image_size() const {
        return (uint64_t(seg[2].mem_off) + seg[2].size + bss + 0xFFF) & ~uint64_t(0xFFF);
    }
};

inline uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint64_t rd64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
inline void wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
inline void wr64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// Parses the header; "" on success, else the reason.
inline std::string nso_parse(const std::vector<uint8_t>& f, NsoInfo* out) {
    if (f.size() < NSO_HEADER_SIZE) return "shorter than its header";
    if (memcmp(f.data(), "NSO0", 4) != 0) return "no NSO0 magic";
    uint32_t flags = rd32(&f[NSO_FLAGS]);
    for (int i = 0; i < 3; i++) {
        NsoSeg& s = out->seg[i];
        s.file_off = rd32(&f[NSO_SEGS + 16 * i]);
        s.mem_off = rd32(&f[NSO_SEGS + 16 * i + 4]);
        s.size = rd32(&f[NSO_SEGS + 16 * i + 8]);
        s.csize = rd32(&f[NSO_CSIZES + 4 * i]);
        s.compressed = (flags >> i) & 1;
        uint64_t stored = s.compressed ? s.csize : s.size;
        if (uint64_t(s.file_off) + stored > f.size()) return "a segment lies outside the file";
    }
    out->bss = rd32(&f[NSO_BSS]);
    return "";
}

// ELF64 records read by the tools.
struct Elf64Ehdr {
    uint8_t ident[16];
    uint16_t type, machine;
    uint32_t version;
    uint64_t entry, phoff, shoff;
    uint32_t flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct Elf64Phdr {
    uint32_t type, flags;
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
};
struct Elf64Shdr {
    uint32_t name, type;
    uint64_t flags, addr, offset, size;
    uint32_t link, info;
    uint64_t addralign, entsize;
};
struct Elf64Sym {
    uint32_t name;
    uint8_t info, other;
    uint16_t shndx;
    uint64_t value, size;
};
struct Elf64Rela {
    uint64_t off, info;
    int64_t addend;
};

constexpr uint32_t PT_LOAD = 1;

}  // namespace standin
