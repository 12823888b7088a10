// Linker: relocates the loaded modules, binds their imports (observers, then
// overrides, then the game's own definitions, then a stub that ends the run),
// finds the constructor flags, checks the link against nnMain and seals code.
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/ldr_internal.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"

// Turns parsed module images into runnable ones by writing final addresses into their data
// segments. ldr_link takes the modules in load order: relocate_table and relocate_relr check each
// target and write it through write_word, while resolve picks the address for a symbol once and
// caches it in the module. Names are looked up in the symbol tables of the loaded modules, which
// relocation may not overwrite, so a module can bind to one that is relocated later. Once the last
// module is done, check_identity reads the stored words back, and only then is the part below each
// data segment sealed.
LdrLinkStats ldr_stats;

namespace {

enum : u32 { R_ABS64 = 257, R_GLOB_DAT = 1025, R_JUMP_SLOT = 1026, R_RELATIVE = 1027, R_TLSDESC = 1031 };

// Index of the one module that may hold TLS descriptors, or -1 while none has been seen.
int g_tls_module = -1;
u64 g_tls_resolver;

inline u64 rd64(u64 a) { u64 v; memcpy(&v, (const void*)a, 8); return v; }
inline u32 rd32(u64 a) { u32 v; memcpy(&v, (const void*)a, 4); return v; }

void write_word(u64 addr, u64 v)
{
    memcpy((void*)addr, &v, 8);
    mem_mark(addr, 8);
}

// Whether [off, off + n) of the image overlaps the symbols, their names or the
// relocation tables, which the linker reads after it has written other words.
bool hits_tables(const Mod* m, u64 off, u64 n)
{
    // Ranges are half open, so a write ending exactly where a table begins is allowed. Empty
    // tables are skipped, and their start offset then does not matter.
    u64 base = m->pub.base;
    const u64 lo[5] = {(u64)(uintptr_t)m->syms - base, m->strtab_off, (u64)(uintptr_t)m->rela - base,
                       (u64)(uintptr_t)m->jmprel - base, (u64)(uintptr_t)m->relr - base};
    const u64 len[5] = {(u64)m->nsyms * sizeof(Elf64Sym), m->names_end - m->strtab_off, m->nrela * 24,
                        m->njmprel * 24, m->nrelr * 8};
    for (int i = 0; i < 5; i++)
        if (len[i] && off < lo[i] + len[i] && lo[i] < off + n)
            return true;
    return false;
}

// Called with x0 pointing at the descriptor, and returns its second word in x0. An addend of 16
// was stored as 4112, so 4112 comes back.
void tlsdesc_resolver(Cpu* c) { c->x[0] = rd64(c->x[0] + 8); }

void unresolved_stub(Cpu* c)
{
    // One function serves all unresolved names, so the called address is what tells them apart.
    // x30 holds the return address, and 4 less is the call instruction itself.
    const char* name = hostfn_name(c->pc);
    char from[192];
    rt_fatal("call to unresolved import %s from %s", name ? name : "?", ldr_describe(c->x[30] - 4, from, sizeof from));
}

// The first module in load order that defines name with a non-zero address.
u64 lookup_all(const char* name, int* which)
{
    u32 h = ldr_fnv1a(name);
    for (int k = 0; k < ldr_nmods; k++) {
        const Mod* m = &ldr_mods[k];
        u32 idx = ldr_hash_find(m, name, h);
        // Index 0 means the name is absent. A symbol with value 0 is passed over and the search
        // goes on to the next module.
        if (idx && m->syms[idx].value) {
            if (which)
                *which = k;
            return m->pub.base + m->syms[idx].value;
        }
    }
    return 0;
}

void resolve(Mod* m, u32 sym, bool jump, Res* r)
{
    const Elf64Sym& s = m->syms[sym];
    const char* name = ldr_sym_name(m, sym);
    bool defined = s.shndx != 0;
    u32 binding = s.info >> 4;
    u64 def = 0;
    // An import, or a non-local symbol of default visibility, takes the first definition in load
    // order, so an earlier module can replace this module's own. Local and hidden symbols skip the
    // search and get their own address below.
    if (!defined || (binding != 0 && (s.other & 3) == 0))
        def = lookup_all(name, nullptr);
    if (defined && !def)
        def = m->pub.base + s.value;
    int idx = -1;
    GuestFn f;
    // Observers apply to jump slots only, which is why the two relocation classes have separate
    // caches: the same symbol can resolve differently for a call and for a stored pointer.
    if (jump && (f = hostfn_observer_find(name, &idx))) {
        r->value = hostfn_register_observer(name, f, def);
        r->kind = 3;
        if (idx >= 0 && idx < ldr_stats.nobs)
            ldr_stats.obs_used[idx] = 1;
    } else if ((f = hostfn_override_find(name, &idx))) {
        // Where the game has a definition, its address is registered along with the override.
        r->value = def ? hostfn_register_observer(name, f, def) : hostfn_register(name, f);
        r->kind = 2;
        if (idx >= 0 && idx < ldr_stats.novr)
            ldr_stats.ovr_used[idx] = 1;
    } else if (def) {
        r->value = def;
        r->kind = 1;
    } else if (binding == 2) {
        r->value = 0;
        r->kind = 4;
    } else {
        // A missing strong import does not stop the link; the run ends only if the stub is called.
        // A symbol missing in both relocation classes is logged and counted twice.
        r->value = hostfn_register(name, unresolved_stub);
        r->kind = 5;
        ldr_stats.stubs++;
        rt_log("%s: strong import %s is unresolved", m->pub.name, name);
    }
}

void relocate_table(Mod* m, int k, const Elf64Rela* rels, u64 count)
{
    const char* mname = m->pub.name;
    u64 base = m->pub.base, size = m->pub.size;
    for (u64 i = 0; i < count; i++) {
        Elf64Rela r;
        memcpy(&r, &rels[i], sizeof r);
        // The size < 8 test comes first because size - 8 would otherwise wrap around and let any
        // offset through.
        if (r.off < m->pub.data_off || size < 8 || r.off > size - 8)
            rt_fatal("loader: %s relocation %llu writes +%#llx, outside the data segment", mname,
                     (unsigned long long)i, (unsigned long long)r.off);
        // The low half of info is the type and the high half the symbol: 0x0000000500000402 is
        // type 1026, a jump slot, for symbol 5.
        u32 type = (u32)r.info, sym = (u32)(r.info >> 32);
        if (hits_tables(m, r.off, type == R_TLSDESC ? 16 : 8))
            rt_fatal("loader: %s relocation %llu writes +%#llx, into its own symbol or relocation tables", mname,
                     (unsigned long long)i, (unsigned long long)r.off);
        u64 v;
        switch (type) {
        case R_RELATIVE:
            v = base + (u64)r.addend;
            m->kinds[0]++;
            break;
        case R_TLSDESC:
            if (sym != 0 || r.addend < 0 || r.addend > 4088 || size < 16 || r.off > size - 16 ||
                (g_tls_module >= 0 && g_tls_module != k))
                rt_fatal("loader: %s TLS descriptor at +%#llx is not supported", mname, (unsigned long long)r.off);
            g_tls_module = k;
            if (!g_tls_resolver)
                g_tls_resolver = hostfn_register("<tlsdesc resolver>", tlsdesc_resolver);
            // A descriptor is two words, the resolver and its argument, hence the 16-byte checks
            // above and the continue past the single write below.
            write_word(base + r.off, g_tls_resolver);
            write_word(base + r.off + 8, (u64)r.addend + 4096);
            continue;
        case R_ABS64:
        case R_GLOB_DAT:
        case R_JUMP_SLOT: {
            if (sym < 1 || sym >= m->nsyms)
                rt_fatal("loader: %s relocation %llu names symbol %u", mname, (unsigned long long)i, sym);
            bool jump = type == R_JUMP_SLOT;
            m->kinds[type == R_ABS64 ? 1 : type == R_GLOB_DAT ? 2 : 3]++;
            if (m->syms[sym].shndx)
                m->sym_own++;
            else
                m->sym_import++;
            Res* res = jump ? &m->res_jump[sym] : &m->res_plain[sym];
            if (!res->kind)
                resolve(m, sym, jump, res);
            // A weak unresolved symbol stays exactly 0 even with an addend, so the game's null
            // tests on it still work. Jump slots ignore the addend.
            v = res->kind == 4 ? 0 : res->value + (jump ? 0 : (u64)r.addend);
            break;
        }
        default:
            rt_fatal("loader: %s relocation %llu has type %u", mname, (unsigned long long)i, type);
        }
        write_word(base + r.off, v);
    }
}

void relocate_relr(Mod* m)
{
    u64 base = m->pub.base, size = m->pub.size, next = 0;
    auto at = [&](u64 off, u64 j) {
        if (off < m->pub.data_off || size < 8 || off > size - 8)
            rt_fatal("loader: %s RELR entry %llu writes +%#llx, outside the data segment", m->pub.name,
                     (unsigned long long)j, (unsigned long long)off);
        if (hits_tables(m, off, 8))
            rt_fatal("loader: %s RELR entry %llu writes +%#llx, into its own symbol or relocation tables",
                     m->pub.name, (unsigned long long)j, (unsigned long long)off);
        // The word already holds an offset from the image base, so this must run once per word: a
        // second pass would add the base again.
        write_word(base + off, rd64(base + off) + base);
        m->kinds[0]++;
        m->relr_count++;
    };
    for (u64 j = 0; j < m->nrelr; j++) {
        // An even entry is an offset to relocate; an odd one is a bitmap over the 63 words that
        // follow. Entry 0x1000 patches 0x1000 and sets next to 0x1008; a following 0xB has bits 1
        // and 3 set, patches 0x1008 and 0x1018, and moves next to 0x1200.
        u64 w = rd64((u64)&m->relr[j]);
        if (!(w & 1)) {
            at(w, j);
            next = w + 8;
        } else {
            for (int b = 1; b < 64; b++)
                if ((w >> b) & 1)
                    at(next + 8ull * (u64)(b - 1), j);
            next += 63 * 8;
        }
    }
}

// Counts for the report only. It looks at module definitions alone, so an import served by an
// override still counts as unresolved when no module defines it.
void count_imports(Mod* m)
{
    for (u32 i = 1; i < m->nsyms; i++) {
        const Elf64Sym& s = m->syms[i];
        const char* name = ldr_sym_name(m, i);
        if (s.shndx != 0 || !name[0])
            continue;
        m->imports++;
        int which = -1;
        if (lookup_all(name, &which))
            m->import_to[which]++;
        else if ((s.info >> 4) == 2)
            m->weak_unresolved++;
        else
            m->strong_unresolved++;
    }
}

void find_ctor_flag(Mod* m)
{
    m->pub.ctor_flag = 0;
    if (!m->init_off)
        return;
    u64 fn = m->pub.base + m->init_off;
    // Instruction positions, counted from the start of the init function, where an ADRP and the
    // 32-bit LDR using its register may stand. The first pair that matches decides, even if its
    // address is then rejected.
    static const int pairs[4][2] = {{4, 5}, {4, 6}, {5, 6}, {5, 7}};
    for (const auto& p : pairs) {
        u64 apc = fn + 4ull * (u64)p[0];
        u32 adrp = rd32(apc), ldr = rd32(fn + 4ull * (u64)p[1]);
        if ((adrp & 0x9F000000) != 0x90000000 || (ldr & 0xFFC00000) != 0xB9400000 || ((ldr >> 5) & 31) != (adrp & 31))
            continue;
        s64 imm = (s64)((((adrp >> 5) & 0x7FFFF) << 2) | ((adrp >> 29) & 3));
        // Sign-extends the 21-bit page count, since 64 - 21 = 43; the target page may lie before
        // the code.
        imm = (imm << 43) >> 43;
        // With the ADRP at 0x2010, a page count of 3 and a load field of 0x10, the flag is at
        // 0x2000 + 0x3000 + 0x40 = 0x5040.
        u64 flag = (apc & ~0xFFFull) + (u64)(imm * 4096) + ((ldr >> 10) & 0xFFF) * 4;
        if (flag >= m->pub.base + m->pub.data_off && flag < m->pub.base + m->pub.size)
            m->pub.ctor_flag = flag;
        return;
    }
}

void check_identity()
{
    u64 nn = lookup_all("nnMain", nullptr);
    if (!nn)
        rt_fatal("loader: nnMain is not defined");
    for (int k = 0; k < ldr_nmods; k++) {
        Mod* m = &ldr_mods[k];
        const Elf64Rela* tabs[2] = {m->rela, m->jmprel};
        u64 counts[2] = {m->nrela, m->njmprel};
        for (int t = 0; t < 2; t++)
            for (u64 i = 0; i < counts[t]; i++) {
                Elf64Rela r;
                memcpy(&r, &tabs[t][i], sizeof r);
                u32 type = (u32)r.info, sym = (u32)(r.info >> 32);
                // Jump slots are left out because an observer may rightly stand there instead of
                // nnMain. Other references must hold its exact address, so that pointers to it
                // compare equal across modules.
                if (type == R_JUMP_SLOT || type == R_RELATIVE || sym == 0 || sym >= m->nsyms ||
                    strcmp(ldr_sym_name(m, sym), "nnMain") != 0)
                    continue;
                u64 stored = rd64(m->pub.base + r.off);
                if (stored != nn)
                    rt_fatal("loader: %s +%#llx refers to nnMain as %#llx, not %#llx", m->pub.name,
                             (unsigned long long)r.off, (unsigned long long)stored, (unsigned long long)nn);
                ldr_stats.identity_refs++;
            }
    }
    if (!ldr_stats.identity_refs)
        rt_fatal("loader: no reference to nnMain to check");
}

}  // namespace

void ldr_link(int n)
{
    ldr_stats.novr = hostfn_table_size(0);
    ldr_stats.nobs = hostfn_table_size(1);
    // The extra byte keeps the allocation non-empty when a table has no entries, so a null result
    // means only that memory ran out.
    ldr_stats.ovr_used = (u8*)calloc((size_t)ldr_stats.novr + 1, 1);
    ldr_stats.obs_used = (u8*)calloc((size_t)ldr_stats.nobs + 1, 1);
    if (!ldr_stats.ovr_used || !ldr_stats.obs_used)
        rt_fatal("loader: out of memory (override match flags)");
    for (int k = 0; k < n; k++) {
        Mod* m = &ldr_mods[k];
        relocate_table(m, k, m->rela, m->nrela);
        relocate_table(m, k, m->jmprel, m->njmprel);
        relocate_relr(m);
        count_imports(m);
        find_ctor_flag(m);
    }
    check_identity();
    for (int k = 0; k < n; k++) {
        Mod* m = &ldr_mods[k];
        // Relocations below data_off are refused, so the sealed range holds no word the linker had
        // to write.
        if (!ldr_seal_range(m->pub.base, m->pub.data_off))
            rt_fatal("loader: cannot seal %s", m->pub.name);
        rt_log("loaded %-8s at %#llx size %#llx: %llu relocations, %u imports", m->pub.name,
               (unsigned long long)m->pub.base, (unsigned long long)m->pub.size,
               (unsigned long long)(m->nrela + m->njmprel + m->relr_count), m->imports);
    }
}
