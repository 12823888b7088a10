// The loader's private records, shared by the NSO reader and the linker.
#pragma once

#include "core/boot/boot.h"
#include "platform/platform.h"

struct Elf64Sym {
    u32 name;
    u8 info;
    u8 other;
    u16 shndx;
    u64 value;
    u64 size;
};
struct Elf64Rela {
    u64 off;
    u64 info;
    s64 addend;
};
static_assert(sizeof(Elf64Sym) == 24 && sizeof(Elf64Rela) == 24);

// The cached resolution of one symbol for one relocation class.
struct Res {
    u64 value;
    u8 kind;  // 0 not yet, 1 own definition, 2 override, 3 observer, 4 weak unresolved, 5 stub
};

struct Mod {
    RtLoaded pub;
    u32 seg_off[3], seg_size[3];
    const Elf64Sym* syms;
    const char* strtab;
    u64 strtab_off;  // from the image base; names are checked against the image end
    u64 names_end;   // from the image base: one past the NUL of the last-ending name
    u32 nsyms;
    const Elf64Rela* rela;
    const Elf64Rela* jmprel;
    u64 nrela, njmprel;
    const u64* relr;
    u64 nrelr, relr_count;
    u32* hash;
    u32 hash_mask;
    Res* res_plain;
    Res* res_jump;
    u32* funcs;
    u32 nfuncs;
    u64* plt_slot;  // (slot, stub) pairs
    u64 nplt;
    int plt_built;
    u64 kinds[4];
    u64 sym_import, sym_own;
    u32 imports, import_to[8], weak_unresolved, strong_unresolved;
    u32 init_off;
};

// Process-wide link results read by the loader self-test.
struct LdrLinkStats {
    u64 stubs;
    u64 identity_refs;
    u8* ovr_used;  // one per named static override entry
    u8* obs_used;  // one per named observer entry
    int novr, nobs;
};

extern Mod ldr_mods[8];
extern int ldr_nmods;
extern LdrLinkStats ldr_stats;

const char* ldr_sym_name(const Mod* m, u32 i);
// Index of name in m's symbol hash, 0 when absent.
u32 ldr_hash_find(const Mod* m, const char* name, u32 h);
u32 ldr_fnv1a(const char* s);
// Links the n loaded modules (relocations, imports, seal).
void ldr_link(int n);
// Commits a module image at its fixed guest address; 1 on success.
int ldr_map_image(u64 base, u64 size);
// Makes [addr, addr + n) read-only; 1 on success.
int ldr_seal_range(u64 addr, u64 n);
// Decodes one NSO's text and read-only data into the buffers (self-test).
struct NsoSegs {
    u32 file_off[3], mem_off[3], size[3], csize[3];
    int compressed[3];
    u32 bss;
};
// Reads MOD0, the dynamic section, symbols, strings, hashes and relocation
// tables of the image at m->pub.base (m->pub.size bytes, segments filled in);
// every structure is checked against the image, a bad one is fatal.
void ldr_parse_module(Mod* m);
// Parses the NSO header of a file; fatal with the loader's messages.
void ldr_parse_nso(const char* name, const uint8_t* file, uint64_t len, NsoSegs* s);
// Decodes segment i of a parsed NSO into dst (its size); fatal when corrupt.
void ldr_decode_seg(const char* name, const uint8_t* file, const NsoSegs* s, int i, uint8_t* dst);
// Applies the enabled mods' code patches of module m to an image at img.
int ldr_apply_patches(const char* name, uint8_t* img, const NsoSegs* s);
