// Synthetic game modules for the loader's tests: a module image (text with
// MOD0, DT_INIT and a PLT stub; read-only data with the dynamic section,
// symbols, strings, hash and relocations; data), packed as an NSO file, and a
// game folder with the test game-code library whose tables describe them.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <lz4.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/host.h"
#include "cpu/cpu.h"

namespace nso {

struct Sym {
    std::string name;
    u8 info;  // binding << 4 | type
    u16 shndx;
    u64 value;
    u64 size;
    u8 other = 0;
};
struct Rel {
    u64 off;
    u32 type;
    u32 sym;
    s64 addend;
};

// Fixed layout offsets inside the image.
constexpr u32 TEXT = 0x1000, RO = 0x1000, DATA = 0x1000;
constexpr u32 MOD0 = 0x80, INIT = 0x200, PLT = 0x300, MAIN = 0x400;
constexpr u32 DYN = TEXT + 0x0, SYMTAB = TEXT + 0x200, STRTAB = TEXT + 0x600, HASH = TEXT + 0x800,
              RELA = TEXT + 0x900, JMPREL = TEXT + 0xC00, RELR = TEXT + 0xE00;
constexpr u32 DATA_OFF = TEXT + RO;
constexpr u32 FLAG = DATA_OFF + 0x100, INITARR = DATA_OFF + 0x200;

struct Spec {
    std::vector<Sym> syms;
    std::vector<Rel> rela, jmprel;
    std::vector<u64> relr;
    u32 plt_slot = DATA_OFF + 0x10;  // the GOT slot the PLT stub jumps through
    bool compress = false;
    u32 bss = 0;
};

inline void put32(std::vector<u8>& v, u64 off, u32 x) { memcpy(&v[off], &x, 4); }
inline void put64(std::vector<u8>& v, u64 off, u64 x) { memcpy(&v[off], &x, 8); }

inline u32 adrp(u64 pc, u64 target, u32 rd)
{
    s64 imm = ((s64)(target & ~0xFFFull) - (s64)(pc & ~0xFFFull)) >> 12;
    return 0x90000000u | ((u32)(imm & 3) << 29) | ((u32)((imm >> 2) & 0x7FFFF) << 5) | rd;
}

// The default module: nnMain defined, one strong and one weak import, a GOT
// reference to nnMain, a relative word, a jump slot and a RELR pair.
inline Spec default_spec()
{
    Spec s;
    s.syms = {{"", 0, 0, 0, 0},
              {"nnMain", 0x12, 1, MAIN, 0x10},
              {"imp_fn", 0x12, 0, 0, 0},
              {"imp_weak", 0x22, 0, 0, 0},
              {"helper", 0x12, 1, MAIN + 0x40, 0}};
    s.rela = {{DATA_OFF + 0x0, 1025, 1, 0}, {DATA_OFF + 0x8, 1027, 0, MAIN}, {DATA_OFF + 0x18, 257, 3, 8}};
    s.jmprel = {{DATA_OFF + 0x10, 1026, 2, 0}};
    s.relr = {DATA_OFF + 0x20, 0x7};  // +0x20, then bitmap bits 1, 2: +0x28, +0x30
    return s;
}

// The image at base (addresses inside the code are base-relative).
inline std::vector<u8> image(const Spec& s, u64 base)
{
    std::vector<u8> v(TEXT + RO + DATA, 0);
    put32(v, 4, MOD0);
    memcpy(&v[MOD0], "MOD0", 4);
    put32(v, MOD0 + 4, (u32)(DYN - MOD0));
    // DT_INIT: four filler words, then ADRP x8 / LDR w9, [x8, #flag].
    for (int i = 0; i < 4; i++)
        put32(v, INIT + 4 * i, 0xD503201F);
    put32(v, INIT + 16, adrp(base + INIT + 16, base + FLAG, 8));
    put32(v, INIT + 20, 0xB9400000u | (((FLAG & 0xFFF) / 4) << 10) | (8 << 5) | 9);
    // PLT stub: ADRP x16; LDR x17, [x16, #slot]; ADD x16, x16, #slot; BR x17.
    put32(v, PLT, adrp(base + PLT, base + s.plt_slot, 16));
    put32(v, PLT + 4, 0xF9400211u | (((s.plt_slot & 0xFFF) / 8) << 10));
    put32(v, PLT + 8, 0x91000210u | ((s.plt_slot & 0xFFF) << 10));
    put32(v, PLT + 12, 0xD61F0220);
    // Symbols and names.
    u32 str = 1;
    for (size_t i = 0; i < s.syms.size(); i++) {
        const Sym& y = s.syms[i];
        u64 at = SYMTAB + 24 * i;
        u32 name = y.name.empty() ? 0 : str;
        if (!y.name.empty()) {
            memcpy(&v[STRTAB + str], y.name.c_str(), y.name.size() + 1);
            str += (u32)y.name.size() + 1;
        }
        put32(v, at, name);
        v[at + 4] = y.info;
        v[at + 5] = y.other;
        memcpy(&v[at + 6], &y.shndx, 2);
        put64(v, at + 8, y.value);
        put64(v, at + 16, y.size);
    }
    put32(v, HASH, 1);
    put32(v, HASH + 4, (u32)s.syms.size());
    auto rels = [&](u32 off, const std::vector<Rel>& r) {
        for (size_t i = 0; i < r.size(); i++) {
            put64(v, off + 24 * i, r[i].off);
            put64(v, off + 24 * i + 8, ((u64)r[i].sym << 32) | r[i].type);
            put64(v, off + 24 * i + 16, (u64)r[i].addend);
        }
    };
    rels(RELA, s.rela);
    rels(JMPREL, s.jmprel);
    for (size_t i = 0; i < s.relr.size(); i++)
        put64(v, RELR + 8 * i, s.relr[i]);
    // Words that RELR relocates hold offsets.
    put64(v, DATA_OFF + 0x20, MAIN);
    put64(v, DATA_OFF + 0x28, MAIN + 4);
    put64(v, DATA_OFF + 0x30, MAIN + 8);
    put64(v, INITARR, INIT);
    u64 dyn[][2] = {{6, SYMTAB},
                    {5, STRTAB},
                    {4, HASH},
                    {7, RELA},
                    {8, 24 * s.rela.size()},
                    {23, JMPREL},
                    {2, 24 * s.jmprel.size()},
                    {36, RELR},
                    {35, 8 * s.relr.size()},
                    {12, INIT},
                    {25, INITARR},
                    {27, 8},
                    {0, 0}};
    for (size_t i = 0; i < sizeof dyn / sizeof dyn[0]; i++) {
        put64(v, DYN + 16 * i, dyn[i][0]);
        put64(v, DYN + 16 * i + 8, dyn[i][1]);
    }
    return v;
}

// Packs an image (text, read-only data, data at their fixed offsets) as an NSO.
inline std::vector<u8> pack(const std::vector<u8>& img, const Spec& s)
{
    std::vector<u8> f(0x100, 0);
    memcpy(&f[0], "NSO0", 4);
    u32 mem[3] = {0, TEXT, DATA_OFF}, size[3] = {TEXT, RO, (u32)img.size() - DATA_OFF};
    u32 flags = 0;
    for (int i = 0; i < 3; i++) {
        std::vector<u8> seg(img.begin() + mem[i], img.begin() + mem[i] + size[i]);
        u32 csize = size[i];
        if (s.compress) {
            std::vector<u8> c(LZ4_compressBound((int)seg.size()));
            csize = (u32)LZ4_compress_default((const char*)seg.data(), (char*)c.data(), (int)seg.size(), (int)c.size());
            c.resize(csize);
            seg = c;
            flags |= 1u << i;
        }
        put32(f, 0x10 + 0x10 * i, (u32)f.size());
        put32(f, 0x14 + 0x10 * i, mem[i]);
        put32(f, 0x18 + 0x10 * i, size[i]);
        put32(f, 0x60 + 4 * i, csize);
        f.insert(f.end(), seg.begin(), seg.end());
    }
    put32(f, 0x0C, flags);
    put32(f, 0x3C, s.bss);
    return f;
}

inline std::string hex(const u8* d)
{
    static const char hx[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; i++) {
        s += hx[d[i] >> 4];
        s += hx[d[i] & 15];
    }
    return s;
}

inline void write_file(const std::string& path, const std::vector<u8>& b)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || (!b.empty() && fwrite(b.data(), 1, b.size(), f) != b.size()) || fclose(f) != 0)
        _exit(9);
}

// One module of the game folder: its NSO bytes and the tables' view of it.
struct Module {
    std::string name;
    u64 base;
    u64 size;
    std::vector<u8> file;
    std::vector<u64> addrs;
    std::vector<GuestFn> fns;
    u64 count;
};

inline void guest_nop(Cpu*) {}

// A game folder in a fresh temporary directory with the test library and the
// modules; fills the library's tables. Call in a child process only.
struct Game {
    std::string dir;
    std::vector<Module> mods;
    std::vector<RtGameModule> gm;
    std::vector<RtFileHash> hashes;
    std::vector<std::string> hexes;
    RtGame* g = nullptr;

    Game()
    {
        char t[] = "/tmp/qelt-boot-XXXXXX";
        if (!mkdtemp(t))
            _exit(9);
        dir = t;
        mkdir((dir + "/exefs").c_str(), 0755);
        if (symlink(QELT_FAKEGAME, (dir + "/qeltgame.so").c_str()) != 0)
            _exit(9);
        std::vector<u8> id(rt_build_id, rt_build_id + 16);
        write_file(dir + "/qeltgame.id", id);
        setenv("QELT_GAME_DIR", dir.c_str(), 1);
        void* lib = dlopen((dir + "/qeltgame.so").c_str(), RTLD_NOW);
        if (!lib)
            _exit(9);
        g = ((RtGame * (*)(void)) dlsym(lib, "fakegame_tables_rw"))();
    }

    void add(const std::string& name, u64 base, const Spec& s, std::vector<u8>* img_out = nullptr)
    {
        std::vector<u8> img = image(s, base);
        if (img_out)
            *img_out = img;
        Module m{name, base, (img.size() + s.bss + 4095) & ~4095ull, pack(img, s), {base + PLT, base + MAIN}, {guest_nop, guest_nop}, 2};
        mods.push_back(m);
    }

    // Writes the files and fills the tables (after any edits of mods[].file).
    void publish(int version = 1000)
    {
        gm.clear();
        hashes.clear();
        hexes.clear();
        for (Module& m : mods) {
            write_file(dir + "/exefs/" + m.name, m.file);
            u8 d[32];
            sha256(m.file.data(), m.file.size(), d);
            hexes.push_back(hex(d));
        }
        for (size_t i = 0; i < mods.size(); i++) {
            Module& m = mods[i];
            gm.push_back({strdup(m.name.c_str()), m.base, m.size, m.addrs.data(), m.fns.data(), &m.count});
            hashes.push_back({strdup(m.name.c_str()), strdup(hexes[i].c_str())});
        }
        g->abi = 3;
        g->id = rt_build_id;
        g->modules = gm.data();
        g->nmodules = (int)gm.size();
        g->exefs_sha256 = hashes.data();
        g->nexefs = (int)hashes.size();
        g->version = version;
    }

    std::string exefs() const { return dir + "/exefs"; }
};

}  // namespace nso
