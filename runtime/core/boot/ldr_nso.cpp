// NSO loader: reads and verifies the game's program modules, places their
// segments at the fixed guest addresses the game code was built for, parses
// MOD0 and the dynamic section, and answers address and symbol questions.
//
// Every offset read from a module is checked against the image before it is
// followed: a malformed file ends the run with a message, never a wild read.
#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/ldr_internal.h"
#include "cpu/cpu.h"

// ldr_load walks the game's module list and turns each file into a mapped image plus a Mod record,
// which the functions below it then query by name or address. The symbol, string and relocation
// pointers in a Mod point into the image itself, while its hash, function list, resolution tables
// and PLT table are heap blocks built here. Failed checks go to rt_fatal, and the code after them
// relies on it not returning. Lookups loop up to ldr_nmods, so they find nothing until the last
// module is parsed; linking comes after that. The PLT table is built on the first ldr_plt_stub
// call.
Mod ldr_mods[8];
// Stays 0 while ldr_load is working; a nonzero value also makes a second ldr_load fatal.
int ldr_nmods;

namespace {

// Guards the test of plt_built and the build behind it. A built table is not changed again, so
// ldr_plt_stub searches it after unlocking.
PlatMutex plt_lock;

// Tags up to DT_RELR = 36 index the 37-entry arrays in parse_dynamic. DT_GNU_HASH is far too large
// for that and is kept in a variable of its own.
enum : u64 {
    DT_PLTRELSZ = 2, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6, DT_RELA = 7, DT_RELASZ = 8, DT_INIT = 12,
    DT_JMPREL = 23, DT_INIT_ARRAY = 25, DT_INIT_ARRAYSZ = 27, DT_RELRSZ = 35, DT_RELR = 36,
    DT_GNU_HASH = 0x6ffffef5,
};

// memcpy allows an unaligned address. There is no bounds check here, so callers test the range
// first.
inline u32 rd32(u64 addr) { u32 v; memcpy(&v, (const void*)addr, 4); return v; }
inline u64 rd64(u64 addr) { u64 v; memcpy(&v, (const void*)addr, 8); return v; }

// [off, off + n) inside an image of size bytes, without overflow.
inline bool inside(u64 off, u64 n, u64 size) { return off <= size && n <= size - off; }

// Takes 32 digest bytes and writes 64 digits and a terminator, so out needs 65 bytes. The digits
// are lowercase and ldr_read_verified compares with strcmp, so expected hashes must be lowercase
// too.
void to_hex(const uint8_t* d, char* out)
{
    static const char hx[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        out[2 * i] = hx[d[i] >> 4];
        out[2 * i + 1] = hx[d[i] & 15];
    }
    out[64] = 0;
}

// The number of symbols from the GNU hash: the last chain that the highest
// bucket starts ends the table.
u32 gnu_hash_count(const Mod* m, u64 gnu)
{
    const char* name = m->pub.name;
    u64 base = m->pub.base, size = m->pub.size;
    if (!inside(gnu, 16, size))
        rt_fatal("loader: %s symbol hash lies outside the image", name);
    u32 nbuckets = rd32(base + gnu), symoffset = rd32(base + gnu + 4), bloom = rd32(base + gnu + 8);
    // After the 16-byte header come the 8-byte bloom words, the buckets and then the chains. With
    // bloom = 2 and nbuckets = 4, the buckets start at gnu + 32 and the chains at gnu + 48.
    u64 buckets = gnu + 16 + (u64)bloom * 8;
    if (!inside(buckets, (u64)nbuckets * 4, size))
        rt_fatal("loader: %s symbol hash lies outside the image", name);
    u32 hi = 0;
    for (u32 i = 0; i < nbuckets; i++)
        hi = std::max(hi, rd32(base + buckets + 4ull * i));
    // No bucket points at a hashed symbol, so the table holds just the symoffset symbols that the
    // hash leaves out.
    if (hi < symoffset)
        return symoffset;
    u64 chains = buckets + (u64)nbuckets * 4;
    // Chain entry idx - symoffset belongs to symbol idx, and its low bit marks the end of a chain.
    // With symoffset = 10 and hi = 12 the walk starts at entry 2; if entry 3 has the bit set, the
    // count is 14.
    for (u64 idx = hi;; idx++) {
        u64 at = chains + (idx - symoffset) * 4;
        if (!inside(at, 4, size) || idx >= 0xFFFFFFFFull)
            rt_fatal("loader: %s symbol hash lies outside the image", name);
        if (rd32(base + at) & 1)
            return (u32)(idx + 1);
    }
}

void check_table(const Mod* m, u64 off, u64 bytes, const char* what)
{
    if (!inside(off, bytes, m->pub.size))
        rt_fatal("loader: %s %s lies outside the image", m->pub.name, what);
}

// Needs the decoded image and pub.name, pub.base and pub.size. Values in the dynamic section are
// offsets from the image base; they are collected first and checked afterwards, because the tags
// may come in any order.
void parse_dynamic(Mod* m)
{
    const char* name = m->pub.name;
    u64 base = m->pub.base, size = m->pub.size;
    // The word at offset 4 locates the MOD0 header. For an image under 8 bytes, mod0 becomes size,
    // which makes the next check fail without reading anything.
    u64 mod0 = size >= 8 ? rd32(base + 4) : size;
    if (!inside(mod0, 8, size))
        rt_fatal("loader: %s MOD0 header lies outside the image", name);
    if (memcmp((const void*)(base + mod0), "MOD0", 4) != 0)
        rt_fatal("loader: %s has no MOD0 header", name);
    // The offset is signed and counts from the MOD0 header, not from the image base: a header at
    // 0x1000 with -0x10 puts the dynamic section at 0xFF0.
    s64 rel = (s32)rd32(base + mod0 + 4);
    s64 dyn = (s64)mod0 + rel;
    u64 v[37] = {};
    bool have[37] = {};
    u64 gnu = 0;
    bool have_gnu = false;
    // Ends at a zero tag; a section without one runs into the bounds check. A repeated tag keeps
    // its last value.
    for (u64 off = (u64)dyn;; off += 16) {
        if (dyn < 0 || !inside(off, 16, size))
            rt_fatal("loader: %s dynamic section lies outside the image", name);
        u64 tag = rd64(base + off), val = rd64(base + off + 8);
        if (tag == 0)
            break;
        if (tag == DT_GNU_HASH) {
            gnu = val;
            have_gnu = true;
        } else if (tag < 37) {
            v[tag] = val;
            have[tag] = true;
        }
    }
    if (!have[DT_SYMTAB] || !have[DT_STRTAB] || !(have[DT_HASH] || have_gnu))
        rt_fatal("loader: %s lacks DT_SYMTAB, DT_STRTAB or a symbol hash", name);

    u32 nsyms;
    if (have[DT_HASH]) {
        check_table(m, v[DT_HASH], 8, "symbol hash");
        // The second word of DT_HASH is its chain count, which equals the number of symbols.
        nsyms = rd32(base + v[DT_HASH] + 4);
    } else {
        nsyms = gnu_hash_count(m, gnu);
    }
    check_table(m, v[DT_SYMTAB], (u64)nsyms * sizeof(Elf64Sym), "symbol table");
    if (v[DT_STRTAB] >= size)
        rt_fatal("loader: %s string table lies outside the image", name);
    m->syms = (const Elf64Sym*)(base + v[DT_SYMTAB]);
    m->nsyms = nsyms;
    m->strtab_off = v[DT_STRTAB];
    m->strtab = (const char*)(base + v[DT_STRTAB]);
    // Image offset just past the furthest name's terminator. With the string table at 0x5000, the
    // name "main" at 0x10 ends at 0x5014 and raises this to 0x5015.
    m->names_end = v[DT_STRTAB];
    for (u32 i = 0; i < nsyms; i++) {
        u64 at = v[DT_STRTAB] + m->syms[i].name;
        // Each name is proven to end inside the image here, which is why ldr_sym_name and the
        // strcmp calls on its result need no bounds.
        const void* nul = at < size ? memchr((const void*)(base + at), 0, size - at) : nullptr;
        if (!nul)
            rt_fatal("loader: %s symbol %u has a name outside the image", name, i);
        m->names_end = std::max(m->names_end, (u64)(uintptr_t)nul - base + 1);
    }

    // Counts are whole records of 24 or 8 bytes. Without its table tag a count is 0, and the
    // matching pointer below is then just the image base and must not be read.
    m->nrela = have[DT_RELA] ? v[DT_RELASZ] / 24 : 0;
    m->njmprel = have[DT_JMPREL] ? v[DT_PLTRELSZ] / 24 : 0;
    m->nrelr = have[DT_RELR] ? v[DT_RELRSZ] / 8 : 0;
    if (m->nrela)
        check_table(m, v[DT_RELA], m->nrela * 24, "relocation table");
    if (m->njmprel)
        check_table(m, v[DT_JMPREL], m->njmprel * 24, "jump relocation table");
    if (m->nrelr)
        check_table(m, v[DT_RELR], m->nrelr * 8, "RELR table");
    m->rela = (const Elf64Rela*)(base + v[DT_RELA]);
    m->jmprel = (const Elf64Rela*)(base + v[DT_JMPREL]);
    m->relr = (const u64*)(base + v[DT_RELR]);
    if (have[DT_INIT] && v[DT_INIT]) {
        // The linker reads the first eight instructions of DT_INIT.
        if (!inside(v[DT_INIT], 32, size))
            rt_fatal("loader: %s DT_INIT lies outside the image", name);
        m->init_off = (u32)v[DT_INIT];
        m->pub.init = base + v[DT_INIT];
    }
    if (have[DT_INIT_ARRAY]) {
        // Read after the load by the constructor lookups, entry by entry.
        check_table(m, v[DT_INIT_ARRAY], v[DT_INIT_ARRAYSZ], "init array");
        if (v[DT_INIT_ARRAYSZ] % 8)
            rt_fatal("loader: %s init array size %#llx is not a multiple of 8", name,
                     (unsigned long long)v[DT_INIT_ARRAYSZ]);
        m->pub.init_array = base + v[DT_INIT_ARRAY];
        m->pub.init_array_size = v[DT_INIT_ARRAYSZ];
    }
}

// Builds the name hash, the function list sorted by value and the two per-symbol resolution
// tables. It relies on the Mod having been zeroed, since nfuncs counts up from 0.
void build_tables(Mod* m)
{
    u32 cap = 16;
    // A power of two lets hash_mask replace a modulo, and at least twice the symbol count keeps
    // free slots, so that probing ends. 100 symbols give 256 slots.
    while (cap < 2ull * m->nsyms)
        cap *= 2;
    m->hash = (u32*)calloc(cap, sizeof(u32));
    if (!m->hash)
        rt_fatal("loader: symbol hash allocation");
    m->hash_mask = cap - 1;
    u32 nf = 0;
    // Index 0 is the null symbol, and 0 also marks an empty hash slot, so symbol 0 must not be
    // entered.
    for (u32 i = 1; i < m->nsyms; i++) {
        const Elf64Sym& s = m->syms[i];
        const char* n = ldr_sym_name(m, i);
        if (s.shndx == 0 || !n[0])
            continue;
        // Type 2 is a function. This count sizes funcs, so the conditions here and in the filling
        // loop below must stay the same.
        if ((s.info & 15) == 2)
            nf++;
        u32 j = ldr_fnv1a(n) & m->hash_mask;
        while (m->hash[j] && strcmp(ldr_sym_name(m, m->hash[j]), n) != 0)
            j = (j + 1) & m->hash_mask;
        if (!m->hash[j])
            m->hash[j] = i;  // the first of equal names stays
    }
    // At least one element is requested, because malloc(0) may return null and would look like a
    // failure.
    m->funcs = (u32*)malloc(sizeof(u32) * (nf ? nf : 1));
    if (!m->funcs)
        rt_fatal("loader: function table allocation");
    for (u32 i = 1; i < m->nsyms; i++) {
        const Elf64Sym& s = m->syms[i];
        if (s.shndx != 0 && (s.info & 15) == 2 && ldr_sym_name(m, i)[0])
            m->funcs[m->nfuncs++] = i;
    }
    const Elf64Sym* syms = m->syms;
    // ldr_describe does a binary search on this order.
    std::sort(m->funcs, m->funcs + m->nfuncs, [syms](u32 a, u32 b) { return syms[a].value < syms[b].value; });
    size_t nr = m->nsyms ? m->nsyms : 1;
    m->res_plain = (Res*)calloc(nr, sizeof(Res));
    m->res_jump = (Res*)calloc(nr, sizeof(Res));
    if (!m->res_plain || !m->res_jump)
        rt_fatal("loader: resolution table allocation");
}

// Scans .text for PLT stubs and records, for each, the address of the pointer slot it loads and
// its own address. The caller holds plt_lock.
void build_plt(Mod* m)
{
    u64 base = m->pub.base;
    u64 cap = 1024;
    m->plt_slot = (u64*)malloc(cap * 16);
    if (!m->plt_slot)
        rt_fatal("loader: PLT table allocation");
    for (u64 off = m->seg_off[0]; off + 16 <= m->pub.text_end; off += 4) {
        u64 pc = base + off;
        u32 w0 = rd32(pc), w1 = rd32(pc + 4), w3 = rd32(pc + 12);
        // Matches adrp x16, then ldr x17 from [x16, #imm], then any third word, then br x17.
        if ((w0 & 0x9F00001F) != 0x90000010 || (w1 & 0xFFC003FF) != 0xF9400211 || w3 != 0xD61F0220)
            continue;
        // Joins the 19 high and 2 low bits of the adrp immediate; the shifts by 43 sign-extend the
        // 21-bit result, so 0x1FFFFF becomes -1, one page back.
        s64 imm = (s64)((((w0 >> 5) & 0x7FFFF) << 2) | ((w0 >> 29) & 3));
        imm = (imm << 43) >> 43;
        u64 page = (pc & ~0xFFFull) + (u64)(imm * 4096);
        // The ldr immediate counts 8-byte units. With pc = 0x8001234, imm = 2 and an ldr field of
        // 5, the page is 0x8003000 and the slot 0x8003028.
        u64 slot = page + ((w1 >> 10) & 0xFFF) * 8;
        if (m->nplt == cap) {
            cap *= 2;
            void* p = realloc(m->plt_slot, cap * 16);
            if (!p)
                rt_fatal("loader: PLT table allocation");
            m->plt_slot = (u64*)p;
        }
        m->plt_slot[2 * m->nplt] = slot;
        m->plt_slot[2 * m->nplt + 1] = pc;
        m->nplt++;
    }
    struct Pair {
        u64 slot, stub;
    };
    // Pair has the layout of two neighbouring u64 entries, so the sort moves each slot together
    // with its stub.
    Pair* p = (Pair*)m->plt_slot;
    std::sort(p, p + m->nplt, [](const Pair& a, const Pair& b) { return a.slot < b.slot; });
    // Set even when no stub was found, so the scan is not repeated.
    m->plt_built = 1;
}

}  // namespace

// The order matters: build_tables reads the symbols and names that parse_dynamic has located and
// checked.
void ldr_parse_module(Mod* m)
{
    parse_dynamic(m);
    build_tables(m);
}

u32 ldr_fnv1a(const char* s)
{
    u32 h = 0x811C9DC5u;
    // The u8 cast keeps bytes above 127 from being sign-extended, which would change the hash.
    for (; *s; s++)
        h = (h ^ (u8)*s) * 16777619u;
    return h;
}

const char* ldr_sym_name(const Mod* m, u32 i) { return m->strtab + m->syms[i].name; }

// Returns a symbol index, or 0 for not found. h must be ldr_fnv1a(name); passing it in lets
// ldr_symbol hash once for all modules. Undefined symbols are not in the table.
u32 ldr_hash_find(const Mod* m, const char* name, u32 h)
{
    if (!m->hash)
        return 0;
    for (u32 j = h & m->hash_mask;; j = (j + 1) & m->hash_mask) {
        u32 idx = m->hash[j];
        if (!idx)
            return 0;
        if (strcmp(ldr_sym_name(m, idx), name) == 0)
            return idx;
    }
}

int ldr_map_image(u64 base, u64 size)
{
    if (plat_mem_reserve(base, size, 0))
        return plat_mem_commit(base, size);
    // Taken already: commit only what guest memory reserved for the modules,
    // never a mapping of someone else.
    u64 end = 0;
    if (plat_mem_state(base, base + size, &end) != -1 || end < base + size)
        return 0;
    return plat_mem_commit(base, size);
}

// An empty range counts as success without a call to plat_mem_protect.
int ldr_seal_range(u64 addr, u64 n) { return n == 0 || plat_mem_protect(addr, n, 1); }

// Returns the whole file in a buffer that the caller frees; len may be null. A file without an
// expected hash is refused before it is read.
uint8_t* ldr_read_verified(const char* dir, const char* file, uint64_t* len)
{
    const RtGame* g = rt_game();
    const char* want = nullptr;
    for (int i = 0; i < g->nexefs; i++)
        if (g->exefs_sha256[i].file && strcmp(g->exefs_sha256[i].file, file) == 0)
            want = g->exefs_sha256[i].sha256;
    if (!want)
        rt_fatal("loader: no expected SHA-256 for %s in the game code", file);
    char path[1024];
    snprintf(path, sizeof path, "%s/%s", dir, file);
    uint64_t n = 0;
    uint8_t* data = plat_file_read(path, &n);
    if (!data)
        rt_fatal("loader: cannot read %s (extract the game's files into the game folder first)", path);
    uint8_t d[32];
    rt_sha256(data, n, d);
    char hex[65];
    to_hex(d, hex);
    if (strcmp(hex, want) != 0)
        rt_fatal("loader: %s has SHA-256 %s, expected %s", path, hex, want);
    if (len)
        *len = n;
    return data;
}

void ldr_parse_nso(const char* name, const uint8_t* f, uint64_t len, NsoSegs* s)
{
    // The 256 bytes cover every header field read below, the last of which ends at 0x6C.
    if (len < 256 || memcmp(f, "NSO0", 4) != 0)
        rt_fatal("loader: %s is not an NSO", name);
    u32 flags = rd32((u64)f + 0x0C);
    for (int i = 0; i < 3; i++) {
        s->file_off[i] = rd32((u64)f + 0x10 + 0x10 * i);
        s->mem_off[i] = rd32((u64)f + 0x14 + 0x10 * i);
        s->size[i] = rd32((u64)f + 0x18 + 0x10 * i);
        s->csize[i] = rd32((u64)f + 0x60 + 4 * i);
        // Bit i of flags marks segment i as compressed: flags = 5 means segments 0 and 2. That
        // decides which size is held against the file length below.
        s->compressed[i] = (flags >> i) & 1;
        u64 stored = s->compressed[i] ? s->csize[i] : s->size[i];
        if ((u64)s->file_off[i] + stored > len)
            rt_fatal("loader: %s segment %d lies outside the file", name, i);
    }
    s->bss = rd32((u64)f + 0x3C);
}

// dst needs room for size[i] bytes; ldr_load checks that against the image first.
void ldr_decode_seg(const char* name, const uint8_t* f, const NsoSegs* s, int i, uint8_t* dst)
{
    if (!s->compressed[i]) {
        memcpy(dst, f + s->file_off[i], s->size[i]);
        return;
    }
    int64_t r = ldr_lz4_decode(f + s->file_off[i], s->csize[i], dst, s->size[i]);
    // The output limit is the segment size, so this catches both the decoder's -1 and data that
    // ends early.
    if (r != (int64_t)s->size[i])
        rt_fatal("loader: %s segment %d: LZ4 data is corrupt", name, i);
}

// Must run after the segments are decoded, or decoding would overwrite the patches. Returns how
// many were applied to this module.
int ldr_apply_patches(const char* name, uint8_t* img, const NsoSegs* s)
{
    const RtGame* g = rt_game();
    u64 lo = s->mem_off[0], hi = (u64)s->mem_off[0] + s->size[0];
    int n = 0;
    for (int i = 0; i < g->nimage_patches; i++) {
        const RtImagePatch& p = g->image_patches[i];
        if (!p.module || strcmp(p.module, name) != 0)
            continue;
        // The tests run in this order so that hi - p.off cannot wrap. For .text from 0 to 0x1000,
        // 4 bytes at 0xFFC pass and 8 bytes do not.
        if (p.off < lo || p.off > hi || p.n > hi - p.off)
            rt_fatal("loader: a mod's code patch at %s+%#llx lies outside .text", name, (unsigned long long)p.off);
        memcpy(img + p.off, p.bytes, p.n);
        n++;
    }
    return n;
}

void ldr_load(const char* exefs)
{
    if (ldr_nmods)
        rt_fatal("ldr_load called twice");
    const RtGame* g = rt_game();
    if (g->nmodules > 8)
        rt_fatal("loader: %d modules in the layout", g->nmodules);
    for (int k = 0; k < g->nmodules; k++) {
        const RtGameModule& gm = g->modules[k];
        Mod* m = &ldr_mods[k];
        // The parser and the PLT builder count on zeroed counters and flags.
        memset(m, 0, sizeof *m);
        uint64_t len = 0;
        uint8_t* f = ldr_read_verified(exefs, gm.name, &len);
        NsoSegs s;
        ldr_parse_nso(gm.name, f, len, &s);
        // Rounds the end of data plus bss up to a whole page: 0x5000 + 0x1200 + 0x100 = 0x6300
        // becomes 0x7000.
        u64 size = ((u64)s.mem_off[2] + s.size[2] + s.bss + 4095) & ~4095ull;
        if (size != gm.size)
            rt_fatal("loader: %s image is %#llx bytes, the game code says %#llx: game code and game files differ",
                     gm.name, (unsigned long long)size, (unsigned long long)gm.size);
        if (!ldr_map_image(gm.base, size))
            rt_fatal("loader: cannot commit %s at %#llx", gm.name, (unsigned long long)gm.base);
        uint8_t* img = (uint8_t*)gm.base;
        for (int i = 0; i < 3; i++) {
            if ((u64)s.mem_off[i] + s.size[i] > size)
                rt_fatal("loader: %s segment %d exceeds the image", gm.name, i);
            ldr_decode_seg(gm.name, f, &s, i, img + s.mem_off[i]);
        }
        free(f);
        int np = ldr_apply_patches(gm.name, img, &s);
        if (np)
            rt_log("loader: %s: %d code patches of the enabled mods", gm.name, np);
        for (int i = 0; i < 3; i++) {
            m->seg_off[i] = s.mem_off[i];
            m->seg_size[i] = s.size[i];
        }
        m->pub.name = gm.name;
        m->pub.base = gm.base;
        m->pub.size = size;
        m->pub.text_end = (u64)s.mem_off[0] + s.size[0];
        m->pub.data_off = s.mem_off[2];
        if (s.mem_off[2] & 4095)
            rt_fatal("loader: %s data segment is not page aligned", gm.name);
        if (m->pub.text_end > s.mem_off[1] || (u64)s.mem_off[1] + s.size[1] > s.mem_off[2])
            rt_fatal("loader: %s segments are out of order", gm.name);
        ldr_parse_module(m);
    }
    // Set before the two calls below, so that a lookup made during them already finds the modules.
    ldr_nmods = g->nmodules;
    hostfn_loaded();
    ldr_link(ldr_nmods);
}

int ldr_count(void) { return ldr_nmods; }

const RtLoaded* ldr_module(int i) { return i >= 0 && i < ldr_nmods ? &ldr_mods[i].pub : nullptr; }

u64 ldr_symbol(const char* name)
{
    u32 h = ldr_fnv1a(name);
    for (int k = 0; k < ldr_nmods; k++) {
        const Mod* m = &ldr_mods[k];
        u32 idx = ldr_hash_find(m, name, h);
        // The first module in load order with a nonzero value wins. A symbol of value 0 is passed
        // over, as 0 stands for not found.
        if (idx && m->syms[idx].value)
            return m->pub.base + m->syms[idx].value;
    }
    return 0;
}

// Writes module+offset, with the enclosing function when one fits, else a host function name or
// the bare address. Returns buf in every case.
char* ldr_describe(u64 addr, char* buf, size_t size)
{
    if (!buf || size == 0)
        return buf;
    for (int k = 0; k < ldr_nmods; k++) {
        const Mod* m = &ldr_mods[k];
        if (addr < m->pub.base || addr - m->pub.base >= m->pub.size)
            continue;
        u64 off = addr - m->pub.base;
        // Last function whose value is not above off.
        u32 lo = 0, hi = m->nfuncs;
        // Leaves lo as the number of functions starting at or below off. For values 0x100, 0x200,
        // 0x300 and off 0x250, lo is 2 and funcs[1] is the candidate.
        while (lo < hi) {
            u32 mid = (lo + hi) / 2;
            if (m->syms[m->funcs[mid]].value <= off)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo > 0) {
            const Elf64Sym& s = m->syms[m->funcs[lo - 1]];
            u64 in = off - s.value;
            // A symbol with a size must contain the address; one without a size is accepted for
            // offsets below 1 MiB.
            if (s.size ? in < s.size : in < 0x100000) {
                snprintf(buf, size, "%s+%#llx (%s+%#llx)", m->pub.name, (unsigned long long)off,
                         ldr_sym_name(m, m->funcs[lo - 1]), (unsigned long long)in);
                return buf;
            }
        }
        snprintf(buf, size, "%s+%#llx", m->pub.name, (unsigned long long)off);
        return buf;
    }
    if (const char* h = hostfn_name(addr))
        snprintf(buf, size, "host %s", h);
    else
        snprintf(buf, size, "%#llx", (unsigned long long)addr);
    return buf;
}

// Goes from symbol name to relocation, from there to the pointer slot, and from the slot to the
// stub that loads it. Returns 0 when the module, symbol or stub is not found.
u64 ldr_plt_stub(const char* module, const char* symbol)
{
    Mod* m = nullptr;
    for (int k = 0; k < ldr_nmods; k++)
        if (strcmp(ldr_mods[k].pub.name, module) == 0)
            m = &ldr_mods[k];
    if (!m)
        return 0;
    plat_mutex_lock(&plt_lock);
    if (!m->plt_built)
        build_plt(m);
    plat_mutex_unlock(&plt_lock);
    const Elf64Rela* tabs[2] = {m->rela, m->jmprel};
    u64 counts[2] = {m->nrela, m->njmprel};
    for (int t = 0; t < 2; t++)
        for (u64 i = 0; i < counts[t]; i++) {
            const Elf64Rela& r = tabs[t][i];
            u32 sym = (u32)(r.info >> 32);
            // The low half of info is the type, 1026 being a jump slot, and the high half is the
            // symbol index.
            if ((u32)r.info != 1026 || sym == 0 || sym >= m->nsyms || strcmp(ldr_sym_name(m, sym), symbol) != 0)
                continue;
            u64 slot = m->pub.base + r.off;
            u64 lo = 0, hi = m->nplt;
            while (lo < hi) {
                u64 mid = (lo + hi) / 2;
                if (m->plt_slot[2 * mid] < slot)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            // A slot without a stub does not end the search; the next matching relocation is
            // tried.
            if (lo < m->nplt && m->plt_slot[2 * lo] == slot)
                return m->plt_slot[2 * lo + 1];
        }
    return 0;
}

u32 ldr_ctor_state(const RtLoaded* m)
{
    if (!m->ctor_flag)
        rt_fatal("boot: %s: the constructor flag of DT_INIT was not found; its state cannot be read", m->name);
    // volatile forces a fresh read of the flag on each call.
    return *(volatile const u32*)m->ctor_flag;
}
