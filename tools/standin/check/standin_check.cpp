// The stand-in game's self-check: reads a game folder the way the runtime
// will (qeltgame.id, qeltgame.so and its tables, exefs/ with main.npdm and
// the NSO modules) and checks every promise the stand-in makes about it.
// Then it loads the modules at their guest addresses, links them, and runs the
// translated start-up (nn::init::Start, the four DT_INITs, nnMain) up to the
// first NVN call, with the ten runtime exports played by this program.
//
//   standin_check GAME_DIR [--objdump LLVM_OBJDUMP --elf-dir DIR] [--prepared]
//
// With --prepared the folder must also hold what the setup step prepares for
// the graphics: spirv/ (every module and reflection as the runtime accepts
// them), spirv/shaders.pack (sorted, its blobs inside it and equal to the
// loose files) and pipeline-pairs.bin (every id naming a loose module).
//
// Prints "FAIL: ..." per failed check and exits 1 when any failed.
#include <dlfcn.h>
#include <lz4.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "rt/defaults.h"
#include "util/nso.h"
#include "util/sha256.h"

using namespace standin;

namespace {

// Every failed check adds one through fail(). main starts the guest run only while this is 0,
// skips each later run once it is not, and takes the exit code from it.
int g_failures;

// Reports and counts but does not leave the caller, so a caller whose next steps depend on what
// failed must return by itself. It returns void, which is why void functions can write "return
// fail(...)".
void fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stdout, "FAIL: ");
    vfprintf(stdout, fmt, ap);
    fprintf(stdout, "\n");
    va_end(ap);
    g_failures++;
}

// False means that the file could not be opened, and then *out keeps its old content. An empty
// file gives true and an empty vector, so callers check sizes on their own.
bool read_file(const std::string& path, std::vector<uint8_t>* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

// What a module must be called and how many constructors its DT_INIT must run.
struct Expect {
    const char* name;
    u64 inits;
};
// The order is that of the module table and of g_mods: main() takes index 0 as main and index 3 as
// sdk, and host_module_inits compares counts by the same index.
const Expect kModules[] = {{"main", 40}, {"subsdk0", 2}, {"subsdk1", 20}, {"sdk", 91}};
// Offset in main that the first NVN call returns to. The BL itself is the word before, at
// 0x11F094, and main() checks that word before anything runs.
constexpr u64 kNvnRet = 0x11F098;
// Offsets in the sdk image: the pool of name strings, the 32-bit name offsets counted from the
// pool's start, and the 64-bit procedure pointers. Entry k of the last two belongs together, at
// kOffsets + 4k and kPointers + 8k.
constexpr u64 kPool = 0xB9B20A, kOffsets = 0xBA056C, kPointers = 0xE056E0;
constexpr int kSdkEntries = 726;
// Modules must end at or below this address. The made-up host function addresses and the return
// address used below all start with 0x7020, above it, so they cannot fall inside a module.
constexpr u64 kKernelRegion = 0x7010000000ull;

// One module as read from its NSO file.
struct Mod {
    // Borrowed from the tables inside qeltgame.so, which stays loaded until the program ends. Its
    // addresses are guest addresses, while the other offsets here count from the start of the
    // image.
    const RtGameModule* t = nullptr;
    // The segments unpacked at their memory offsets. Relocations are not applied here;
    // map_and_link applies them to its own mapped copy.
    std::vector<uint8_t> image;
    NsoInfo nso{};
    u64 text_end = 0, data_off = 0;
    std::map<u64, u64> dyn;               // tag -> value
    std::vector<Elf64Sym> syms;
    // Points into image, so image must not be resized or reassigned once decode has set this.
    const char* strtab = nullptr;
    std::vector<Elf64Rela> rela, jmprel;
    // Kept in their packed form; map_and_link expands them.
    std::vector<u64> relr;
    // Guest address of the 32-bit flag that DT_INIT sets, with the 32-bit count of constructors
    // run right after it. It is 0 when the instructions did not decode.
    u64 ctor_flag = 0;

    // Gives 0 past the end of the image, so the instruction scans can look a few words ahead near
    // the end and simply find no match.
    u32 word(u64 off) const { return off + 4 <= image.size() ? rd32(&image[off]) : 0; }
    const char* name_of(u32 sym) const { return sym < syms.size() ? strtab + syms[sym].name : ""; }
    // Takes a guest address, not an image offset. The binary search needs addrs in ascending
    // order, which main() checks for a module before it first calls this.
    bool has_fn(u64 guest) const {
        return std::binary_search(t->addrs, t->addrs + *t->count, guest);
    }
    // Starts at 1 because ELF reserves symbol 0. A section index of 0 marks an import, which is
    // not a definition.
    const Elf64Sym* defined(const char* name) const {
        for (size_t i = 1; i < syms.size(); i++)
            if (syms[i].shndx != 0 && strcmp(strtab + syms[i].name, name) == 0) return &syms[i];
        return nullptr;
    }
};

std::vector<Mod> g_mods;

// Unpacks one NSO and reads its dynamic section, symbols and relocations into *m. It returns false
// where the following steps would have nothing to work on; a misaligned or misordered segment is
// only counted, so that further faults of the same file are reported too.
bool decode(const std::string& path, const std::vector<uint8_t>& file, Mod* m) {
    std::string why = nso_parse(file, &m->nso);
    if (!why.empty()) {
        fail("%s: %s", path.c_str(), why.c_str());
        return false;
    }
    // Bytes that no segment covers stay 0.
    m->image.assign(m->nso.image_size(), 0);
    for (int i = 0; i < 3; i++) {
        const NsoSeg& s = m->nso.seg[i];
        // The sum is made in 64 bits so that a large offset plus size cannot wrap and pass the
        // test.
        if (uint64_t(s.mem_off) + s.size > m->image.size()) {
            fail("%s: segment %d exceeds the image", path.c_str(), i);
            return false;
        }
        if (s.compressed) {
            // The call is bounded by the sizes on both sides and returns the byte count, or a
            // negative number for bad data. Asking for exactly s.size also catches data that ends
            // early.
            int n = LZ4_decompress_safe(reinterpret_cast<const char*>(&file[s.file_off]),
                                        reinterpret_cast<char*>(&m->image[s.mem_off]), int(s.csize), int(s.size));
            if (n != int(s.size)) {
                fail("%s: segment %d: LZ4 data decodes to %d bytes, not %u", path.c_str(), i, n, s.size);
                return false;
            }
        } else {
            memcpy(&m->image[s.mem_off], &file[s.file_off], s.size);
        }
    }
    m->text_end = m->nso.seg[0].mem_off + m->nso.seg[0].size;
    m->data_off = m->nso.seg[2].mem_off;
    if (m->data_off % 4096) fail("%s: the data segment is not page aligned", path.c_str());
    // Segments may touch but not overlap, in the order text, read-only data, data. Both the PLT
    // scan, which ends at text_end, and the relocation bounds, which begin at data_off, rely on
    // that order.
    if (m->text_end > m->nso.seg[1].mem_off || m->nso.seg[1].mem_off + m->nso.seg[1].size > m->data_off)
        fail("%s: segments are out of order", path.c_str());
    // The second word of the image holds the offset of the MOD0 header.
    u32 mod0 = m->word(4);
    if (mod0 + 8 > m->image.size() || memcmp(&m->image[mod0], "MOD0", 4) != 0) {
        fail("%s: no MOD0 header", path.c_str());
        return false;
    }
    // The offset of the dynamic section is signed and counts from the MOD0 header, not from the
    // image start: a header at 0x1000 with 0x200 in its second word puts the section at 0x1200.
    u64 dyn = mod0 + int32_t(m->word(mod0 + 4));
    // Entries are a 64-bit tag and a 64-bit value. Tag 0 ends the list, as does the end of the
    // image; when a tag comes twice, the later value stays.
    for (u64 p = dyn; p + 16 <= m->image.size(); p += 16) {
        u64 tag = rd64(&m->image[p]);
        if (tag == 0) break;
        m->dyn[tag] = rd64(&m->image[p + 8]);
    }
    // Tag 5 is DT_STRTAB, 6 is DT_SYMTAB, 4 is DT_HASH and 0x6ffffef5 is DT_GNU_HASH. One hash
    // table is needed even though no lookup uses it, because the symbol count comes from it.
    if (!m->dyn.count(5) || !m->dyn.count(6) || (!m->dyn.count(4) && !m->dyn.count(0x6ffffef5))) {
        fail("%s: lacks DT_SYMTAB, DT_STRTAB or a symbol hash", path.c_str());
        return false;
    }
    m->strtab = reinterpret_cast<const char*>(&m->image[m->dyn[5]]);
    // The dynamic section gives no number of symbols, so it has to be derived from whichever hash
    // table there is.
    u64 nsyms = 0;
    if (m->dyn.count(4)) {
        // The second word of DT_HASH is its chain count, which equals the number of symbols.
        nsyms = m->word(m->dyn[4] + 4);
    } else {
        // The GNU table is a 16-byte header, then the bloom filter in 64-bit words, then one
        // 32-bit word per bucket, then one chain word for each symbol from index first on.
        u64 gh = m->dyn[0x6ffffef5];
        u32 nb = m->word(gh), first = m->word(gh + 4), bloom = m->word(gh + 8);
        u64 buckets = gh + 16 + u64(bloom) * 8, chains = buckets + u64(nb) * 4;
        u32 hi = 0;
        // Each bucket holds the lowest symbol index of its chain, so the greatest bucket value
        // begins the last chain in the table.
        for (u32 i = 0; i < nb; i++) hi = std::max(hi, m->word(buckets + 4 * i));
        if (hi < first) {
            // With every bucket empty no symbol is hashed, and just the unhashed ones below first
            // remain.
            nsyms = first;
        } else {
            while (!(m->word(chains + 4 * (hi - first)) & 1)) hi++;
            // The walk has stopped on the chain word with bit 0 set, which marks the last symbol
            // of a chain. With first 10, a greatest bucket value of 14 and that bit first set for
            // symbol 16, there are 17 symbols.
            nsyms = hi + 1;
        }
    }
    for (u64 i = 0; i < nsyms; i++) {
        Elf64Sym s;
        memcpy(&s, &m->image[m->dyn[6] + 24 * i], sizeof s);
        m->syms.push_back(s);
    }
    // Copies a table of 24-byte Elf64Rela records, given the tags of its address and its size in
    // bytes. A module without the address tag keeps an empty list, which is no failure.
    auto table = [&](u64 at_tag, u64 size_tag, std::vector<Elf64Rela>* out) {
        if (!m->dyn.count(at_tag)) return;
        for (u64 i = 0; i < m->dyn[size_tag] / 24; i++) {
            Elf64Rela r;
            memcpy(&r, &m->image[m->dyn[at_tag] + 24 * i], sizeof r);
            out->push_back(r);
        }
    };
    // Tags 7 and 8 are DT_RELA and DT_RELASZ; 23 and 2 are DT_JMPREL and DT_PLTRELSZ. The jump
    // slots stay in a list of their own because they are the ones that need PLT stubs.
    table(7, 8, &m->rela);
    table(23, 2, &m->jmprel);
    // Tags 36 and 35 are DT_RELR and DT_RELRSZ, a table of 8-byte words.
    if (m->dyn.count(36))
        for (u64 i = 0; i < m->dyn[35] / 8; i++) m->relr.push_back(rd64(&m->image[m->dyn[36] + 8 * i]));
    return true;
}

// The loader's rule for the constructor flag of DT_INIT.
u64 find_ctor_flag(const Mod& m) {
    // Works by decoding an ADRP and LDR pair near the start of DT_INIT and computing the address
    // that the pair loads from. It returns 0 when there is no DT_INIT or no pair fits.
    u64 init = m.dyn.count(12) ? m.dyn.at(12) : 0;
    if (!init) return 0;
    // Word positions of the ADRP and the LDR, counted from DT_INIT and tried in this order. The
    // first pair that matches decides, even when its address is then rejected.
    const int pairs[4][2] = {{4, 5}, {4, 6}, {5, 6}, {5, 7}};
    for (auto& p : pairs) {
        u64 a = init + 4 * p[0];
        u32 adrp = m.word(a), ldr = m.word(init + 4 * p[1]);
        // The masks leave register and immediate bits free: the first accepts any ADRP, the second
        // any 32-bit LDR with an unsigned offset.
        if ((adrp & 0x9F000000) != 0x90000000 || (ldr & 0xFFC00000) != 0xB9400000) continue;
        // The base register of the LDR must be the one that the ADRP filled, otherwise the two
        // instructions do not belong together.
        if (((ldr >> 5) & 31) != (adrp & 31)) continue;
        // ADRP splits its 21-bit page count into two low bits at bit 29 and nineteen high bits at
        // bit 5. Low bits 1 and high bits 2 give 1 + (2 << 2) = 9 pages, or 0x9000 bytes.
        int64_t imm = ((adrp >> 29) & 3) | (((adrp >> 5) & 0x7FFFF) << 2);
        // Bit 20 is the sign, so counts with it set reach backwards.
        if (imm & (1 << 20)) imm -= 1 << 21;
        u64 page = ((m.t->base + a) & ~u64(0xFFF)) + u64(imm) * 4096;
        // The offset field of a 32-bit load counts in units of 4 bytes, so a field of 0x10 adds
        // 0x40.
        u64 flag = page + ((ldr >> 10) & 0xFFF) * 4;
        // The upper bound is the module's whole size, which lets the flag lie anywhere from the
        // data segment's start to the module's end.
        if (flag >= m.t->base + m.data_off && flag < m.t->base + m.t->size) return flag;
        return 0;
    }
    return 0;
}

// (slot, stub) of every PLT stub in the text, as the loader scans for them.
std::map<u64, u64> plt_stubs(const Mod& m) {
    // Keys and values are image offsets, not guest addresses, so that the keys compare directly
    // with the r.off of a jump slot. Callers add the base before they ask has_fn.
    std::map<u64, u64> out;
    for (u64 a = 0; a + 16 <= m.text_end; a += 4) {
        u32 w0 = m.word(a), w1 = m.word(a + 4), w3 = m.word(a + 12);
        // Matches ADRP x16, then LDR x17 from [x16], and BR x17 in the fourth word. The third word
        // is not looked at.
        if ((w0 & 0x9F00001F) != 0x90000010 || (w1 & 0xFFC003FF) != 0xF9400211 || w3 != 0xD61F0220) continue;
        int64_t imm = ((w0 >> 29) & 3) | (((w0 >> 5) & 0x7FFFF) << 2);
        if (imm & (1 << 20)) imm -= 1 << 21;
        // A 64-bit load counts its offset in units of 8. A stub at 0x2340 with 5 pages and an
        // offset field of 3 gives 0x2000 + 0x5000 + 0x18 = 0x7018. Working from offsets gives the
        // right page because module bases are page aligned.
        u64 slot = (a & ~u64(0xFFF)) + u64(imm) * 4096 + ((w1 >> 10) & 0xFFF) * 8;
        out[slot] = a;
    }
    return out;
}

// ---- the start-up run ---------------------------------------------------------

std::map<u64, GuestFn> g_fns;          // guest address -> translated function
std::map<u64, GuestFn> g_hosts;        // fake host-window functions
// The one way out of translated code that must not go on. Every run sets it anew just before
// rt_dispatch, and since there is only one, runs cannot be nested.
jmp_buf g_stop;
// Points to a literal or to a static buffer, because it is read after the stack frame that set it
// is gone.
const char* g_stop_reason;
u64 g_nvn_x30;
const char* g_nvn_name;
int g_inits_run;
bool g_inits_ok = true;

// Returns a guest address, or 0 when no module defines the name with a nonzero value. The first
// module in table order wins, which settles names defined more than once.
u64 symbol_anywhere(const char* name) {
    for (auto& m : g_mods) {
        const Elf64Sym* s = m.defined(name);
        if (s && s->value) return m.t->base + s->value;
    }
    return 0;
}

// Does not return: control goes back to the setjmp of the current run. The frames between are
// dropped without running destructors, so code that calls this must not hold objects that need
// one.
void stop(const char* why) {
    g_stop_reason = why;
    longjmp(g_stop, 1);
}

void host_loader_ready(Cpu*) {}
// A start-up that goes well reaches the NVN call before any finalizers, so this ends the run with
// a reason that run_startup reports as a failure.
void host_module_finis(Cpu*) { stop("the game asked for module finalizers"); }
void host_nvn(Cpu* c) {
    // x30 is the link register, so it holds the address just after the BL, and x0 holds the call's
    // first argument. Both must be saved before stop(), which leaves at once; run_startup compares
    // them afterwards.
    g_nvn_x30 = c->x[30];
    g_nvn_name = reinterpret_cast<const char*>(c->x[0]);
    stop("first NVN call");
}
// Called by the guest's start-up code in place of the loader: runs the DT_INIT of each module in
// table order, then checks the flag and count that it left behind.
void host_module_inits(Cpu* c) {
    for (int i = 0; i < int(g_mods.size()); i++) {
        Mod& m = g_mods[i];
        u64 init = m.t->base + m.dyn[12];
        // The nested dispatch uses the caller's own Cpu, so the caller's return address and pc are
        // put back after it.
        u64 saved_x30 = c->x[30], saved_pc = c->pc;
        // Neither function map has an entry at this address, so code that dispatched to it would
        // be stopped and reported.
        c->x[30] = 0x70200ff000ull;
        c->pc = init;
        rt_dispatch(c);
        c->x[30] = saved_x30;
        c->pc = saved_pc;
        // A guest address serves directly as a pointer here because map_and_link placed each
        // module at its own base.
        u32 flag = m.ctor_flag ? *reinterpret_cast<u32*>(m.ctor_flag) : 0;
        if (flag != 2) {
            fail("%s DT_INIT left its constructor flag at %u, not 2", m.t->name, flag);
            g_inits_ok = false;
        }
        // Reading without a test for 0 is possible because main() counts an undecoded flag as a
        // failure and then does not start the run.
        u32 count = *reinterpret_cast<u32*>(m.ctor_flag + 4);
        if (count != kModules[i].inits) {
            fail("%s DT_INIT ran %u constructors, not %llu", m.t->name, count, (unsigned long long)kModules[i].inits);
            g_inits_ok = false;
        }
        g_inits_run++;
    }
}

// Puts the modules at their guest addresses, registers their translated functions and applies all
// relocations. It must come before every run below, and once only, since the packed relocations
// add the base to what is already there.
bool map_and_link() {
    for (auto& m : g_mods) {
        // Translated code uses guest addresses as they are, so no other place will do.
        // MAP_FIXED_NOREPLACE fails rather than replace an existing mapping, and older kernels
        // take the address as a hint only, hence the comparison of the result. Execute permission
        // is not needed: the functions that run live in qeltgame.so.
        void* p = mmap(reinterpret_cast<void*>(m.t->base), m.t->size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p != reinterpret_cast<void*>(m.t->base)) {
            fail("cannot map %s at %#llx", m.t->name, (unsigned long long)m.t->base);
            return false;
        }
        memcpy(p, m.image.data(), m.image.size());
        // rt_dispatch finds functions through this map, so a function missing here could not be
        // called by address.
        for (u64 i = 0; i < *m.t->count; i++) g_fns[m.t->addrs[i]] = m.t->fns[i];
    }
    u64 next_host = 0x7020000000ull;
    // Gives a host function an address of its own, 16 bytes apart from the next, that guest code
    // can call through a pointer.
    auto host = [&](GuestFn fn) {
        g_hosts[next_host] = fn;
        u64 a = next_host;
        next_host += 16;
        return a;
    };
    u64 nvn = host(host_nvn);
    for (auto& m : g_mods) {
        u64 base = m.t->base;
        auto put = [&](u64 off, u64 v) { *reinterpret_cast<u64*>(base + off) = v; };
        // Applies one relocation; jump tells that it came from the jump slot table.
        auto apply = [&](const Elf64Rela& r, bool jump) {
            u32 type = u32(r.info), sym = u32(r.info >> 32);
            // Relocations may touch the data segment and what follows it up to the module's end,
            // never the text or the read-only data.
            if (r.off < m.data_off || r.off + 8 > m.t->size) {
                fail("%s relocation writes +%#llx, outside the data segment", m.t->name, (unsigned long long)r.off);
                return;
            }
            // R_AARCH64_RELATIVE: no symbol, just the base plus the addend.
            if (type == 1027) {
                put(r.off, base + r.addend);
            } else if (type == 257 || type == 1025 || type == 1026) {
                const char* name = m.name_of(sym);
                // Of the types here, 257 is ABS64, 1025 is GLOB_DAT and 1026 is JUMP_SLOT. The
                // call of nvnBootstrapLoader is sent to host_nvn through its jump slot; a plain
                // data reference to that name is resolved like any other.
                u64 v = (jump && strcmp(name, "nvnBootstrapLoader") == 0) ? nvn : symbol_anywhere(name);
                // Falls back to the module's own symbol when the search by name yields no address.
                if (!v && m.syms[sym].shndx) v = base + m.syms[sym].value;
                // An unresolved symbol gives a plain 0 without the addend, so that a guest test
                // for null sees null. A jump slot takes the function's address alone.
                put(r.off, v ? v + (type == 1026 ? 0 : r.addend) : 0);
            } else {
                fail("%s relocation of type %u", m.t->name, type);
            }
        };
        for (auto& r : m.rela) apply(r, false);
        for (auto& r : m.jmprel) apply(r, true);
        u64 next = 0;
        // An even word is the offset of one 64-bit value to relocate. An odd word is a bitmap for
        // the 63 values that follow. The words 0x5000 and 0x7 relocate 0x5000, then 0x5008 and
        // 0x5010 for bits 1 and 2, and the next bitmap would begin at 0x5200.
        for (u64 w : m.relr) {
            if (!(w & 1)) {
                *reinterpret_cast<u64*>(base + w) += base;
                next = w + 8;
            } else {
                for (int j = 1; j < 64; j++)
                    if ((w >> j) & 1) *reinterpret_cast<u64*>(base + next + 8 * (j - 1)) += base;
                next += 63 * 8;
            }
        }
    }
    return true;
}

// Runs nn::init::Start, with the host functions above as its callbacks, until host_nvn stops it. A
// return from Start is therefore a failure, and so is a stop for another reason.
void run_startup(u64 start) {
    Cpu* c = static_cast<Cpu*>(aligned_alloc(64, sizeof(Cpu)));
    memset(c, 0, sizeof *c);
    std::vector<uint8_t> stack(1 << 20);
    // The stack grows down, so sp starts at the top end, rounded down to the 16 bytes that AArch64
    // asks of it.
    c->sp = (reinterpret_cast<u64>(stack.data()) + stack.size()) & ~u64(15);
    c->excl_addr = ~u64(0);
    u64 cb[3];
    u64 at = 0x7020001000ull;
    // The order is that of Start's three callback parameters in x2, x3 and x4. They get the
    // addresses 0x7020001000, 0x7020001010 and 0x7020001020, clear of those given out by
    // map_and_link.
    GuestFn cbs[3] = {host_loader_ready, host_module_inits, host_module_finis};
    for (int i = 0; i < 3; i++) {
        g_hosts[at] = cbs[i];
        cb[i] = at;
        at += 16;
    }
    c->x[0] = 0x1234;
    c->x[1] = 0;
    c->x[2] = cb[0];
    c->x[3] = cb[1];
    c->x[4] = cb[2];
    c->x[30] = 0x70200ff000ull;
    c->pc = start;
    // setjmp gives 0 on the first pass, which runs the guest. stop() makes it return a second time
    // with 1, and the branches below then judge the reason.
    if (!setjmp(g_stop)) {
        rt_dispatch(c);
        fail("nn::init::Start returned");
    } else if (strcmp(g_stop_reason, "first NVN call") != 0) {
        fail("start-up stopped: %s", g_stop_reason);
    } else {
        const Mod& main = g_mods[0];
        if (g_nvn_x30 != main.t->base + kNvnRet)
            fail("first NVN call returns to main+%#llx, not main+%#llx",
                 (unsigned long long)(g_nvn_x30 - main.t->base), (unsigned long long)kNvnRet);
        if (!g_nvn_name || strcmp(g_nvn_name, "nvnDeviceGetProcAddress") != 0)
            fail("first NVN call asks for \"%s\"", g_nvn_name ? g_nvn_name : "(null)");
        // Catches a start-up that reaches the NVN call without having asked for the constructors
        // of all modules.
        if (g_inits_run != int(g_mods.size())) fail("the module constructors ran for %d modules", g_inits_run);
        printf("start-up: %d DT_INITs, then nvnBootstrapLoader(\"%s\") from main+%#llx\n", g_inits_run,
               g_nvn_name ? g_nvn_name : "", (unsigned long long)(g_nvn_x30 - main.t->base));
    }
    free(c);
}

// ---- the system events the kernel binds --------------------------------------------

const char kCreateSysEv[] = "_ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb";
const char kWritableSysEv[] = "_ZN2nn2os30GetWritableHandleOfSystemEventEPKNS0_15SystemEventTypeE";
bool g_play_events;  // rt_svc answers CreateEvent (0x45) with two new handles
// Each played CreateEvent takes two numbers, so no two events share a handle and a stale one can
// be told from a new one.
u32 g_next_handle = 0x1101;

// Calls one translated function with three arguments on a Cpu and stack of its own. It returns x0,
// or ~0 after counting a failure when the call was stopped.
u64 sysev_call(u64 fn, u64 a0, u64 a1, u64 a2) {
    Cpu* c = static_cast<Cpu*>(aligned_alloc(64, sizeof(Cpu)));
    memset(c, 0, sizeof *c);
    std::vector<uint8_t> stack(1 << 16);
    c->sp = (reinterpret_cast<u64>(stack.data()) + stack.size()) & ~u64(15);
    c->excl_addr = ~u64(0);
    c->x[0] = a0, c->x[1] = a1, c->x[2] = a2;
    c->x[30] = 0x70200ff000ull;
    c->pc = fn;
    u64 r = ~u64(0);
    if (!setjmp(g_stop)) {
        rt_dispatch(c);
        r = c->x[0];
    } else {
        fail("system event call of %#llx stopped: %s", (unsigned long long)fn, g_stop_reason);
    }
    free(c);
    return r;
}

// Both functions keep the handles of the event SVC 0x45 made in the object and
// count every call in it (the kernel's test reads the counts).
void run_system_events() {
    u64 create = symbol_anywhere(kCreateSysEv), writable = symbol_anywhere(kWritableSysEv);
    // A definition is not enough: the address must also be in g_fns, or the dispatch would find
    // nothing there.
    if (!create || !g_fns.count(create) || !writable || !g_fns.count(writable)) {
        fail("sdk does not define translated CreateSystemEvent and GetWritableHandleOfSystemEvent");
        return;
    }
    // The event object as the guest sees it: state in byte 0, inter-process flag in byte 1, then
    // 32-bit fields for clear mode (4), second handle (8), first handle (12), create calls (16)
    // and writable-handle calls (20).
    alignas(16) uint8_t ev[0x20] = {};
    auto u32_at = [&](int off) { u32 v; memcpy(&v, ev + off, 4); return v; };
    g_play_events = true;
    u64 r = sysev_call(create, reinterpret_cast<u64>(ev), 1, 1);
    // rt_svc handed out the first number in x1 and the second in x2. On the first event w is
    // 0x1101, which must lie at offset 12, and rd is 0x1102, at offset 8.
    u32 w = g_next_handle - 2, rd = g_next_handle - 1;
    if (r != 0) fail("CreateSystemEvent answered %#llx", (unsigned long long)r);
    if (ev[0] != 1 || ev[1] != 1 || u32_at(4) != 1 || u32_at(8) != rd || u32_at(12) != w || u32_at(16) != 1)
        fail("CreateSystemEvent left state %u, inter-process %u, clear mode %u, handles %#x/%#x, %u calls", ev[0],
             ev[1], u32_at(4), u32_at(8), u32_at(12), u32_at(16));
    // Asking twice shows that the call returns the same handle each time while its count goes on
    // from 1 to 2.
    for (u32 n = 1; n <= 2; n++) {
        r = sysev_call(writable, reinterpret_cast<u64>(ev), 0, 0);
        if (r != w || u32_at(20) != n)
            fail("GetWritableHandleOfSystemEvent answered %#llx after %u calls, not %#x after %u",
                 (unsigned long long)r, u32_at(20), w, n);
    }
    // Creating again in the same object must raise the count at 16 rather than reset it, and must
    // store the new event's handle in place of w.
    sysev_call(create, reinterpret_cast<u64>(ev), 0, 0);
    if (u32_at(16) != 2 || u32_at(12) == w) fail("a second CreateSystemEvent is not counted or makes no new event");
    // From here on SVC 0x45 stops a run again, like any other system call.
    g_play_events = false;
    printf("system events: CreateSystemEvent keeps the handles of SVC 0x45, both functions count their calls\n");
}

// ---- the software keyboard's argument calls ------------------------------------------

// Runs the translated function at fn with the arguments in x0.. on a fresh Cpu
// and stack; its x0, or ~0 (and a failure) when it stopped.
u64 guest_call(u64 fn, std::initializer_list<u64> args, const char* what) {
    Cpu* c = static_cast<Cpu*>(aligned_alloc(64, sizeof(Cpu)));
    memset(c, 0, sizeof *c);
    std::vector<uint8_t> stack(1 << 16);
    c->sp = (reinterpret_cast<u64>(stack.data()) + stack.size()) & ~u64(15);
    c->excl_addr = ~u64(0);
    int i = 0;
    // Integer arguments go to x0 upwards in order, as in the AArch64 calling convention.
    for (u64 a : args) c->x[i++] = a;
    c->x[30] = 0x70200ff000ull;
    c->pc = fn;
    u64 r = ~u64(0);
    if (!setjmp(g_stop)) {
        rt_dispatch(c);
        r = c->x[0];
    } else {
        fail("%s stopped: %s", what, g_stop_reason);
    }
    free(c);
    return r;
}

// Calls a keyboard function by its mangled name. A missing or untranslated one is reported and
// answers ~0, and the caller's own comparison then fails as well.
u64 swkbd_call(const char* name, u64 a0, u64 a1) {
    u64 fn = symbol_anywhere(name);
    if (!fn || !g_fns.count(fn)) {
        fail("sdk does not define a translated %s", name);
        return ~u64(0);
    }
    return guest_call(fn, {a0, a1}, name);
}

// The calls write the argument record where the keyboard override reads it:
// MakePreset clears the 1,304-byte config and leaves the work-buffer fields,
// the texts are cut to their fields and terminated, the initial text fits the
// work buffer with its zero and at most 500 units.
void run_swkbd() {
    const char kPreset[] = "_ZN2nn5swkbd10MakePresetEPNS0_14KeyboardConfigENS0_6PresetE";
    const char kHeader[] = "_ZN2nn5swkbd13SetHeaderTextEPNS0_14KeyboardConfigEPKDs";
    const char kGuide[] = "_ZN2nn5swkbd12SetGuideTextEPNS0_14KeyboardConfigEPKDs";
    const char kInitial[] = "_ZN2nn5swkbd14SetInitialTextEPNS0_15ShowKeyboardArgEPKDs";
    // The record is the 1,304-byte config plus 48 bytes. The work buffer has 16 bytes more than
    // the 4,096 it is announced with, so that a write past its end shows up.
    std::vector<uint8_t> arg(1352), work(4096 + 16);
    const u64 a = reinterpret_cast<u64>(arg.data());
    auto u32_at = [&](size_t off) { u32 v; memcpy(&v, &arg[off], 4); return v; };
    auto u16_at = [](const uint8_t* p, size_t unit) { uint16_t v; memcpy(&v, p + 2 * unit, 2); return v; };
    auto put64 = [&](size_t off, u64 v) { memcpy(&arg[off], &v, 8); };

    // preset, then type, disabled flags, maximum, password
    const u32 presets[][5] = {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 1}, {2, 8, 0x2c, 9, 0}, {7, 0, 0, 0, 0}};
    // Builds the whole expected record and compares every byte: zeros up to 1,304 with the four
    // fields set, 0xAA after that. Preset 2, for example, must leave 8 at offset 0, 0x2c at 28, 9
    // at 940 and 0 at 948.
    for (auto& p : presets) {
        std::vector<uint8_t> want(arg.size(), 0xAA);
        memset(want.data(), 0, 1304);
        memcpy(&want[0], &p[1], 4);
        memcpy(&want[28], &p[2], 4);
        memcpy(&want[940], &p[3], 4);
        memcpy(&want[948], &p[4], 4);
        memset(arg.data(), 0xAA, arg.size());
        swkbd_call(kPreset, a, p[0]);
        if (arg != want)
            fail("MakePreset(%u) left type %u, disabled %#x, maximum %u, password %u, or other bytes changed", p[0],
                 u32_at(0), u32_at(28), u32_at(940), u32_at(948));
    }

    // The header (room 64) and guide (room 256) texts: length given, units kept.
    std::vector<uint16_t> text(700);
    // Every unit differs from its neighbours, from 0x4E00 to 0x50BB, so a shifted copy is noticed,
    // and none equals the terminator 0 or the fill 0xAAAA.
    for (size_t i = 0; i < text.size(); i++) text[i] = uint16_t(0x4E00 + i);
    struct TextCase {
        const char* fn;
        size_t off, len, want;
        bool null_text;
    };
    // Each row gives the function, the field's offset, the units passed and the units that must
    // remain. A full guide text with its zero ends at 424 + 2 * 257 = 938, just before the maximum
    // field at 940.
    const TextCase texts[] = {{kHeader, 36, 3, 3, false},   {kHeader, 36, 64, 64, false},
                              {kHeader, 36, 70, 64, false}, {kHeader, 36, 0, 0, true},
                              {kGuide, 424, 2, 2, false},   {kGuide, 424, 300, 256, false},
                              {kGuide, 424, 0, 0, true}};
    for (auto& t : texts) {
        memset(arg.data(), 0xAA, arg.size());
        std::vector<uint16_t> src(text.begin(), text.begin() + t.len);
        src.push_back(0);
        swkbd_call(t.fn, a, t.null_text ? 0 : reinterpret_cast<u64>(src.data()));
        const uint8_t* f = &arg[t.off];
        // The zero must follow the last kept unit, and the unit after it must still hold the fill,
        // so neither a missing cut nor a write one unit too far passes.
        bool ok = u16_at(f, t.want) == 0 && u16_at(f, t.want + 1) == 0xAAAA;
        for (size_t i = 0; i < t.want && ok; i++) ok = u16_at(f, i) == text[i];
        if (!ok)
            fail("%s with %zu units%s does not hold %zu units and a zero at %zu",
             t.off == 36 ? "SetHeaderText" : "SetGuideText", t.len, t.null_text ? " (null)" : "", t.want, t.off);
    }

    // The initial text: work-buffer address and size, text length -> units stored.
    struct InitCase {
        bool buffer;
        u64 size;
        size_t len;
        u32 want;
        bool null_text;
    };
    // The units stored are the least of the text's length, 500, and the buffer's units less one
    // for the zero: 8 bytes are 4 units and keep 3. A size of 2 has room for the zero alone, and a
    // size of 1 for nothing.
    const InitCase inits[] = {{true, 4096, 5, 5, false},  {true, 4096, 600, 500, false}, {true, 8, 5, 3, false},
                              {true, 2, 5, 0, false},     {true, 1, 5, 0, false},        {false, 4096, 5, 0, false},
                              {true, 4096, 0, 0, true}};
    for (auto& k : inits) {
        memset(arg.data(), 0xAA, arg.size());
        memset(work.data(), 0xAA, work.size());
        // Offset 1304 holds the address of the work buffer and offset 1312 its size in bytes.
        put64(1304, k.buffer ? reinterpret_cast<u64>(work.data()) : 0);
        put64(1312, k.size);
        std::vector<uint16_t> src(text.begin(), text.begin() + k.len);
        src.push_back(0);
        swkbd_call(kInitial, a, k.null_text ? 0 : reinterpret_cast<u64>(src.data()));
        // Without a buffer, or with less than one unit of room, not even the zero may be written,
        // and the whole of work must keep its fill.
        bool stored = k.buffer && k.size >= 2;
        // Offset 960 is where the text starts in the work buffer and offset 964 its length in
        // units without the zero.
        bool ok = u32_at(960) == 0 && u32_at(964) == k.want;
        if (stored) {
            for (size_t i = 0; i < k.want && ok; i++) ok = u16_at(work.data(), i) == text[i];
            ok = ok && u16_at(work.data(), k.want) == 0;
            // Everything after the terminator must be untouched. For the 8-byte buffer this begins
            // at byte 2 * (3 + 1) = 8, exactly past its end.
            for (size_t i = 2 * (k.want + 1); i < work.size() && ok; i++) ok = work[i] == 0xAA;
        } else {
            for (size_t i = 0; i < work.size() && ok; i++) ok = work[i] == 0xAA;
        }
        if (!ok)
            fail("SetInitialText of %zu units%s into %s%llu bytes: offset %u, length %u (not 0 and %u) or the text",
                 k.len, k.null_text ? " (null)" : "", k.buffer ? "" : "no buffer of ", (unsigned long long)k.size,
                 u32_at(960), u32_at(964), k.want);
    }

    u64 s = swkbd_call("_ZN2nn5swkbd27GetRequiredStringBufferSizeEv", 0, 0);
    u64 w0 = swkbd_call("_ZN2nn5swkbd25GetRequiredWorkBufferSizeEb", 0, 0);
    u64 w1 = swkbd_call("_ZN2nn5swkbd25GetRequiredWorkBufferSizeEb", 1, 0);
    if (s != 2004 || w0 != 4096 || w1 != 4096)
        fail("swkbd buffer sizes: string %llu, work %llu/%llu, not 2004 and 4096", (unsigned long long)s,
             (unsigned long long)w0, (unsigned long long)w1);
    printf("swkbd: MakePreset, SetHeaderText, SetGuideText and SetInitialText fill the argument record\n");
}

// ---- the sdk's NVN procedures and the game's NVN memory callback ----------------

// Each procedure of the sdk's NVN list answers its 1-based place in the list,
// so that a lookup shows which one it found.
void run_sdk_procs(const Mod& sdk) {
    for (int k = 0; k < kSdkEntries; k++) {
        // Reads the mapped memory, not the image, because the pointers become valid only through
        // the relocations that map_and_link applied.
        u64 fn = *reinterpret_cast<const u64*>(sdk.t->base + kPointers + 8 * k);
        u64 r = guest_call(fn, {}, "an sdk NVN procedure");
        // Entry 0 must answer 1. The first wrong answer ends the check, since one shifted entry
        // would make all the later ones wrong too.
        if (r != u64(k) + 1) {
            fail("sdk NVN procedure %d answers %llu, not %d", k, (unsigned long long)r, k + 1);
            return;
        }
    }
    printf("sdk NVN procedures: each of the %d answers its place in the list\n", kSdkEntries);
}

u64 g_add_args[4];
// Not reset between calls, so the checks below compare running totals; g_add_args keeps the
// arguments of the latest call.
int g_add_calls;
void host_add_memory(Cpu* c) {
    for (int i = 0; i < 4; i++) g_add_args[i] = c->x[i];
    g_add_calls++;
}

// The callback notes its call in the record and adds memory of the event's
// kind through the record's entry point, or calls nothing without one.
void run_memory_callback() {
    u64 cb = symbol_anywhere("standin_nvn_memory_callback");
    if (!cb || !g_fns.count(cb)) {
        fail("main does not define a translated standin_nvn_memory_callback");
        return;
    }
    constexpr u64 kAdd = 0x7020001000ull;
    // The address was that of the first start-up callback, which this entry replaces. That is
    // possible because the start-up run is over, and the entry is erased at the end.
    g_hosts[kAdd] = host_add_memory;
    // Two 32-bit words and nine 64-bit ones make 0x50 bytes, the layout that the callback expects
    // at the address passed as its fourth argument. event starts at 9 so that the 0 the callback
    // has to write can be told from the initial value.
    struct {
        u32 calls, event;
        u64 cmd, min_size, add_cmd, add_ctl, pool, off, size, ctl, ctl_size;
    } rec = {0, 9, 0, 0, kAdd, kAdd, 0x1111, 0x2222, 0x3333, 0x4444, 0x5555};
    static_assert(sizeof rec == 0x50);
    u64 r = reinterpret_cast<u64>(&rec);
    // Event 0 asks for command memory: the callback must pass on the pool, offset and size, here
    // 0x1111, 0x2222 and 0x3333.
    guest_call(cb, {0xC0DE, 0, 512, r}, "standin_nvn_memory_callback");
    if (rec.calls != 1 || rec.event != 0 || rec.cmd != 0xC0DE || rec.min_size != 512 || g_add_calls != 1 ||
        g_add_args[0] != 0xC0DE || g_add_args[1] != 0x1111 || g_add_args[2] != 0x2222 || g_add_args[3] != 0x3333)
        fail("memory callback for command memory: %u calls, event %u, cmd %#llx, %llu bytes; %d adds (%#llx, %#llx, "
             "%#llx, %#llx)", rec.calls, rec.event, (unsigned long long)rec.cmd, (unsigned long long)rec.min_size,
             g_add_calls, (unsigned long long)g_add_args[0], (unsigned long long)g_add_args[1],
             (unsigned long long)g_add_args[2], (unsigned long long)g_add_args[3]);
    // Event 1 asks for control memory, and the address and size must come from ctl and ctl_size
    // instead.
    guest_call(cb, {0xC0DF, 1, 256, r}, "standin_nvn_memory_callback");
    if (rec.calls != 2 || rec.event != 1 || rec.cmd != 0xC0DF || rec.min_size != 256 || g_add_calls != 2 ||
        g_add_args[0] != 0xC0DF || g_add_args[1] != 0x4444 || g_add_args[2] != 0x5555)
        fail("memory callback for control memory: %u calls, event %u, %d adds (%#llx, %#llx, %#llx)", rec.calls,
             rec.event, g_add_calls, (unsigned long long)g_add_args[0], (unsigned long long)g_add_args[1],
             (unsigned long long)g_add_args[2]);
    // With both entry points null the two calls must still be counted, which makes 4, while the
    // number of adds stays at 2.
    rec.add_cmd = rec.add_ctl = 0;
    guest_call(cb, {0xC0DE, 0, 512, r}, "standin_nvn_memory_callback");
    guest_call(cb, {0xC0DE, 1, 256, r}, "standin_nvn_memory_callback");
    if (rec.calls != 4 || g_add_calls != 2) fail("memory callback without entry points: %u calls, %d adds", rec.calls,
                                                 g_add_calls);
    g_hosts.erase(kAdd);
    printf("memory callback: notes each call and adds memory of its kind through the record's entry point\n");
}

}  // namespace

// ---- the ten runtime exports, played by the check -------------------------------
extern "C" {
// The single way by which translated code and this program reach a function by address. It looks
// up c->pc, so the caller must set pc first. An address in neither map ends the run instead of
// being called.
void rt_dispatch(Cpu* c) {
    auto f = g_fns.find(c->pc);
    if (f != g_fns.end()) return f->second(c);
    auto h = g_hosts.find(c->pc);
    if (h != g_hosts.end()) return h->second(c);
    // Static because stop() leaves this frame and the text is printed afterwards.
    static char why[96];
    snprintf(why, sizeof why, "dispatch to %#llx, where nothing is", (unsigned long long)c->pc);
    stop(why);
}
// Only CreateEvent is answered, and only while run_system_events asks for it: result 0 in x0 and
// two new handles in x1 and x2. Any other system call ends the run with its number as the reason.
void rt_svc(Cpu* c, u32 imm, u64) {
    if (g_play_events && imm == 0x45) {
        c->x[0] = 0;
        c->x[1] = g_next_handle++;
        c->x[2] = g_next_handle++;
        return;
    }
    static char why[64];
    snprintf(why, sizeof why, "svc %#x", imm);
    stop(why);
}
void rt_brk(Cpu*, u32 imm, u64) {
    static char why[64];
    snprintf(why, sizeof why, "brk %#x", imm);
    stop(why);
}
void rt_udf(Cpu*, u64) { stop("undefined instruction"); }
// A constant, so that every run sees the same time.
u64 rt_ticks(void) { return 12345; }
void rt_fpcr_directed(const Cpu*) {}
// Runs the body directly, without any bookkeeping around it; the hooks that follow do nothing.
void rt_sj_owner(Cpu* c, GuestFn body, u64, u64) { body(c); }
void rt_spin_gate(Cpu*, u64) {}
void acct(RtThread*, int) {}
void fnprof_hit(u64, u64, u64) {}
}

// True when the disassembly of [start, stop) contains all the wanted pieces in the given order.
// Each search goes on behind the previous hit, so the same words in another order do not pass.
static bool objdump_has(const std::string& objdump, const std::string& elf, u64 start, u64 stop,
                        const std::vector<std::string>& want) {
    char cmd[2048];
    snprintf(cmd, sizeof cmd, "%s -d --no-show-raw-insn --start-address=%#llx --stop-address=%#llx %s", objdump.c_str(),
             (unsigned long long)start, (unsigned long long)stop, elf.c_str());
    FILE* p = popen(cmd, "r");
    if (!p) return false;
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) text += buf;
    pclose(p);
    size_t at = 0;
    for (auto& w : want) {
        at = text.find(w, at);
        if (at == std::string::npos) return false;
        at += w.size();
    }
    return true;
}

namespace {

// ---- the prepared shaders -------------------------------------------------------

// A SPIR-V file as the runtime accepts it: at least 20 bytes, whole words, the
// magic number, and an instruction walk from word 5 that ends at the end.
bool spirv_ok(const std::vector<uint8_t>& f, std::string* why) {
    if (f.size() < 20 || f.size() % 4) return *why = "size " + std::to_string(f.size()), false;
    std::vector<u32> w(f.size() / 4);
    memcpy(w.data(), f.data(), f.size());
    if (w[0] != 0x07230203) return *why = "no SPIR-V magic", false;
    size_t i = 5;
    while (i < w.size()) {
        // The upper half of an instruction's first word is its length in words. A length of 0
        // would keep the walk in place forever, so it is refused.
        u32 n = w[i] >> 16;
        if (n == 0) return *why = "an instruction of 0 words at word " + std::to_string(i), false;
        i += n;
    }
    if (i != w.size()) return *why = "the last instruction runs past the end", false;
    return true;
}

// The binding numbers a module decorates outside descriptor set 2.
std::set<u32> spirv_bindings(const std::vector<uint8_t>& f) {
    std::vector<u32> w(f.size() / 4);
    memcpy(w.data(), f.data(), w.size() * 4);
    std::map<u32, u32> bind;
    std::set<u32> set2, out;
    for (size_t i = 5; i < w.size() && (w[i] >> 16);) {
        u32 n = w[i] >> 16;
        // Opcode 71 is OpDecorate: word 1 names the target, word 2 the decoration, word 3 its
        // value. Decoration 34 is DescriptorSet and 33 is Binding.
        if ((w[i] & 0xffff) == 71 && n >= 4 && i + 3 < w.size()) {
            if (w[i + 2] == 34 && w[i + 3] == 2) set2.insert(w[i + 1]);
            if (w[i + 2] == 33) bind[w[i + 1]] = w[i + 3];
        }
        i += n;
    }
    // Filtered only after the whole walk, because a target's set may be decorated after its
    // binding.
    for (auto& [id, b] : bind)
        if (!set2.count(id)) out.insert(b);
    return out;
}

// A reflection as the runtime accepts it: no NUL, trimmed at least two
// characters from the first "{" to the last "}", the quoted word stage and
// then one of the five stage words.
bool reflection_ok(const std::vector<uint8_t>& f, std::string* why) {
    std::string t(f.begin(), f.end());
    if (t.find('\0') != std::string::npos) return *why = "a NUL byte", false;
    // Written out rather than taken from isspace, so that the locale has no say in it.
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    size_t b = 0, e = t.size();
    while (b < e && sp(t[b])) b++;
    while (e > b && sp(t[e - 1])) e--;
    if (e - b < 2 || t[b] != '{' || t[e - 1] != '}') return *why = "not one object", false;
    size_t st = t.find("\"stage\"");
    if (st == std::string::npos) return *why = "no \"stage\"", false;
    // Skips the seven characters of the quoted word stage, so the next quote is the one that opens
    // its value.
    size_t q = t.find('"', st + 7);
    bool known = false;
    // The quotes are part of the comparison, so a longer word that merely begins with vs does not
    // match.
    for (const char* w : {"\"vs\"", "\"ps\"", "\"cs\"", "\"task\"", "\"mesh\""})
        if (q != std::string::npos && t.compare(q, strlen(w), w) == 0) known = true;
    if (!known) return *why = "no stage word after \"stage\"", false;
    return true;
}

// Every "binding": value of a reflection (the scanner's key form, no space
// before the colon).
std::set<u32> reflection_bindings(const std::vector<uint8_t>& f, bool* zero) {
    std::string t(f.begin(), f.end());
    std::set<u32> out;
    for (size_t p = t.find("\"binding\":"); p != std::string::npos; p = t.find("\"binding\":", p + 1)) {
        // The key with its colon is 10 characters long. strtoul skips blanks and stops at the
        // first character that is no digit, so "binding": 12, gives 12.
        u32 v = u32(strtoul(t.c_str() + p + 10, nullptr, 10));
        // Set but never cleared here, so the caller must start it at false.
        if (v == 0) *zero = true;
        out.insert(v);
    }
    return out;
}

// True for 64 lowercase hex digits followed by exactly ext, and then *hex gets the digits. Capital
// letters are refused, as key_hex writes small ones and the names are compared as text.
bool hex_name(const std::string& n, const char* ext, std::string* hex) {
    size_t el = strlen(ext);
    if (n.size() != 64 + el || n.compare(64, el, ext) != 0) return false;
    for (size_t i = 0; i < 64; i++)
        if (!strchr("0123456789abcdef", n[i])) return false;
    *hex = n.substr(0, 64);
    return true;
}

// Turns a 32-byte key into the 64 characters used in file names, high half first: the byte 0x3A
// becomes "3a".
std::string key_hex(const uint8_t* k) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; i++) s += d[k[i] >> 4], s += d[k[i] & 15];
    return s;
}

// Goes from the loose files to the pack and then to the pairs, because both later parts are
// compared with what was collected from the loose files. It runs without qeltgame.so being loaded.
void check_prepared(const std::string& dir) {
    std::string sp = dir + "/spirv";
    DIR* d = opendir(sp.c_str());
    if (!d) return fail("no folder %s", sp.c_str());
    std::set<std::string> spv, res;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name, hex;
        if (n == "." || n == ".." || n == "shaders.pack") continue;
        if (hex_name(n, ".spv", &hex)) spv.insert(hex);
        else if (hex_name(n, ".res.json", &hex)) res.insert(hex);
        else fail("spirv/%s is named by no key", n.c_str());
    }
    closedir(d);
    if (spv.empty()) fail("spirv/ holds no module");
    // Every module needs a reflection of the same key and the other way round. The loop below goes
    // over the modules, so this comparison is what finds a reflection on its own.
    if (spv != res) fail("spirv/ has %zu modules and %zu reflections of other keys", spv.size(), res.size());
    std::map<std::string, std::vector<uint8_t>> loose_spv, loose_res;
    for (auto& h : spv) {
        std::vector<uint8_t> m, r;
        std::string why;
        // spirv_ok is not called when the file cannot be read, and the message then ends without a
        // reason.
        if (!read_file(sp + "/" + h + ".spv", &m) || !spirv_ok(m, &why)) fail("spirv/%s.spv: %s", h.c_str(), why.c_str());
        if (!read_file(sp + "/" + h + ".res.json", &r) || !reflection_ok(r, &why))
            fail("spirv/%s.res.json: %s", h.c_str(), why.c_str());
        bool zero = false;
        std::set<u32> rb = reflection_bindings(r, &zero), mb = spirv_bindings(m);
        if (zero) fail("spirv/%s.res.json: binding 0 is the shared uniform buffer, not a stage's", h.c_str());
        // spirv_bindings leaves out set 2, so a binding there must not be listed in the
        // reflection.
        if (rb != mb) fail("spirv/%s: the reflection's bindings are not the module's", h.c_str());
        loose_spv[h] = m;
        loose_res[h] = r;
    }

    std::vector<uint8_t> pack;
    if (!read_file(sp + "/shaders.pack", &pack)) return fail("no spirv/shaders.pack");
    struct stat ps {}, ds {};
    stat((sp + "/shaders.pack").c_str(), &ps);
    stat(sp.c_str(), &ds);
    // Adding or removing a file updates the folder's time, so an older pack may lack a shader.
    // Equal times pass, and the nanoseconds decide only within the same second.
    if (ps.st_mtim.tv_sec < ds.st_mtim.tv_sec ||
        (ps.st_mtim.tv_sec == ds.st_mtim.tv_sec && ps.st_mtim.tv_nsec < ds.st_mtim.tv_nsec))
        fail("spirv/shaders.pack is older than its folder");
    u32 ver = 0, n = 0;
    if (pack.size() >= 16) memcpy(&ver, &pack[8], 4), memcpy(&n, &pack[12], 4);
    // The header is 16 bytes and each index entry 72. The size test sits last and multiplies in 64
    // bits, and once it holds every index entry can be read without a further check.
    if (pack.size() < 16 || memcmp(pack.data(), "QELSPK1\0", 8) || ver != 1 || n < 1 || n > 0xffffff ||
        pack.size() < 16 + 72ull * n)
        return fail("spirv/shaders.pack: header (version %u, %u entries) or index size", ver, n);
    const uint8_t* prev = nullptr;
    for (u32 i = 0; i < n; i++) {
        const uint8_t* e = &pack[16 + 72ull * i];
        // Keys must rise strictly in byte order, so a key that occurs twice fails as well.
        if (prev && memcmp(prev, e, 32) >= 0) fail("spirv/shaders.pack: entry %u is not above entry %u", i, i - 1);
        prev = e;
        std::string h = key_hex(e);
        // After the 32-byte key come three pairs of a 64-bit offset and a 32-bit size, at 32, 44
        // and 56: the module, the reflection and the compute form.
        for (int kind = 0; kind < 3; kind++) {
            u64 off;
            u32 size;
            memcpy(&off, e + 32 + 12 * kind, 8);
            memcpy(&size, e + 40 + 12 * kind, 4);
            // A size of 0 means that the blob is absent, which only the compute form may be.
            if (!size) {
                if (kind < 2) fail("spirv/shaders.pack: %s has no %s", h.c_str(), kind ? "reflection" : "module");
                continue;
            }
            // Compares size with the room left after off, because off + size could wrap around for
            // a huge offset.
            if (off > pack.size() || size > pack.size() - off) {
                fail("spirv/shaders.pack: %s blob %d lies outside the file", h.c_str(), kind);
                continue;
            }
            std::vector<uint8_t> blob(pack.begin() + off, pack.begin() + off + size);
            auto& loose = kind ? loose_res : loose_spv;
            if (kind == 2) fail("spirv/shaders.pack: %s has a compute form, but no program is a task or mesh shader", h.c_str());
            else if (!loose.count(h)) fail("spirv/shaders.pack: %s has no loose file", h.c_str());
            else if (loose[h] != blob) fail("spirv/shaders.pack: %s blob %d differs from its loose file", h.c_str(), kind);
        }
    }

    std::vector<uint8_t> pairs;
    if (!read_file(dir + "/pipeline-pairs.bin", &pairs)) return fail("no pipeline-pairs.bin");
    u32 pv = 0, pc = 0;
    if (pairs.size() >= 16) memcpy(&pv, &pairs[8], 4), memcpy(&pc, &pairs[12], 4);
    // The size must be exact: a header of 16 bytes and 68 per record, so 3 records make 220 bytes.
    if (pairs.size() < 16 || memcmp(pairs.data(), "QEL_PAIR", 8) || pv != 3 || pairs.size() != 16 + 68ull * pc)
        return fail("pipeline-pairs.bin: header (version %u, %u records) or size %zu", pv, pc, pairs.size());
    static const uint8_t none[32] = {};
    for (u32 i = 0; i < pc; i++) {
        const uint8_t* r = &pairs[16 + 68ull * i];
        // A record begins with two 32-byte ids, at 0 and 32; its last 4 bytes are not looked at.
        for (int s = 0; s < 2; s++)
            if (memcmp(r + 32 * s, none, 32) && !spv.count(key_hex(r + 32 * s)))
                fail("pipeline-pairs.bin: record %u names %s, which spirv/ lacks", i, key_hex(r + 32 * s).c_str());
    }
}

}  // namespace

// First checks the files and tables without running anything, then runs the guest code if all of
// that passed. Exit code 2 stands for a missing argument, 1 for failed checks.
int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: standin_check GAME_DIR [--objdump TOOL --elf-dir DIR] [--prepared]\n");
        return 2;
    }
    std::string dir = argv[1], objdump, elf_dir;
    bool prepared = false;
    // An option that is unknown, or that lacks its value at the end of the line, is passed over
    // without a message.
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "--prepared")) prepared = true;
        else if (!strcmp(argv[i], "--objdump") && i + 1 < argc) objdump = argv[++i];
        else if (!strcmp(argv[i], "--elf-dir") && i + 1 < argc) elf_dir = argv[++i];
    }
    if (prepared) check_prepared(dir);

    std::vector<uint8_t> id;
    if (!read_file(dir + "/qeltgame.id", &id)) fail("no qeltgame.id");
    std::string want_id = std::string(QELT_BUILD_ID) + "\n";
    if (std::string(id.begin(), id.end()) != want_id) fail("qeltgame.id is not the build identity and a newline");

    // RTLD_NOW binds every function at once, so an import that nothing provides is reported here
    // and not in the middle of the start-up run.
    void* lib = dlopen((dir + "/qeltgame.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fail("qeltgame.so does not load: %s", dlerror());
        return 1;
    }
    auto tables = reinterpret_cast<RtGameTablesFn>(dlsym(lib, "qeltgame_tables"));
    const RtGame* g = tables ? tables() : nullptr;
    if (!g) {
        fail("qeltgame.so has no tables");
        return 1;
    }
    if (g->abi != RT_GAME_ABI) fail("abi %u", g->abi);
    if (!g->id || strcmp(g->id, QELT_BUILD_ID) != 0) fail("RtGame.id is not the build identity");
    if (g->version != 1000) fail("version %d", g->version);
    if (g->npatch_sets < 0 || g->npatch_sets > 16) fail("npatch_sets %d", g->npatch_sets);
    if (!g->fnprof || !g->patch_on) fail("fnprof or patch_on missing");
    // Ends the check, because the code below indexes four modules and four entries of kModules.
    if (g->nmodules != 4) {
        fail("nmodules %d, not 4", g->nmodules);
        return 1;
    }

    // The exefs folder against the hash table.
    std::map<std::string, std::vector<uint8_t>> files;
    const char* exefs_names[] = {"main.npdm", "main", "subsdk0", "subsdk1", "sdk"};
    for (const char* f : exefs_names) {
        std::string path = dir + "/exefs/" + f;
        // Stays null when the table does not list the file, which is reported apart from a wrong
        // hash.
        const char* expect = nullptr;
        for (int i = 0; i < g->nexefs; i++)
            if (!strcmp(g->exefs_sha256[i].file, f)) expect = g->exefs_sha256[i].sha256;
        if (!read_file(path, &files[f])) {
            fail("cannot read %s", path.c_str());
            continue;
        }
        if (!expect) fail("no expected SHA-256 for %s", f);
        else if (Sha256::hex(files[f].data(), files[f].size()) != expect) fail("%s has another SHA-256", path.c_str());
    }
    const auto& npdm = files["main.npdm"];
    // The size test comes first, as it covers the bytes read at 14, 15 and 28.
    if (npdm.size() < 128 || memcmp(npdm.data(), "META", 4) != 0) fail("main.npdm has no META header");
    else if (npdm[14] != 44 || npdm[15] != 0 || rd32(&npdm[28]) != 0x100000)
        fail("main.npdm asks for priority %d, core %d, stack %#x", npdm[14], npdm[15], rd32(&npdm[28]));

    // The modules.
    g_mods.resize(4);
    // A module that fails to decode does not end the loop, so the others are still reported before
    // main() gives up.
    bool all_decoded = true;
    for (int i = 0; i < 4; i++) {
        Mod& m = g_mods[i];
        m.t = &g->modules[i];
        const char* name = m.t->name;
        if (strcmp(name, kModules[i].name) != 0) fail("module %d is %s, not %s", i, name, kModules[i].name);
        // An aligned base is also what lets plt_stubs do its page arithmetic on plain offsets.
        if (m.t->base % 0x10000) fail("%s base is not 64 KiB aligned", name);
        if (m.t->base + m.t->size > kKernelRegion) fail("%s reaches into the kernel region", name);
        // Modules must come in ascending order of address, so comparing each with the one before
        // is enough to find every overlap.
        if (i && m.t->base < g->modules[i - 1].base + g->modules[i - 1].size) fail("%s overlaps the module before", name);
        if (files[name].empty() || !decode(dir + "/exefs/" + name, files[name], &m)) {
            all_decoded = false;
            continue;
        }
        if (m.image.size() != m.t->size)
            fail("%s image is %#zx bytes, the tables say %#llx", name, m.image.size(), (unsigned long long)m.t->size);
        u64 n = *m.t->count;
        for (u64 k = 0; k < n; k++) {
            u64 a = m.t->addrs[k];
            if (a % 4 || a < m.t->base || a >= m.t->base + m.text_end)
                fail("%s_fn_addrs[%llu] = %#llx is misaligned or outside the text", name, (unsigned long long)k,
                     (unsigned long long)a);
            // Equal addresses fail too. has_fn searches this list by halves and would miss entries
            // in an unsorted one.
            if (k && a <= m.t->addrs[k - 1])
                fail("%s_fn_addrs is not strictly ascending at [%llu]", name, (unsigned long long)k);
            if (!m.t->fns[k]) fail("%s_fn_ptrs[%llu] is NULL", name, (unsigned long long)k);
        }
        // DT_INIT, the init_array and the constructor flag.
        u64 init = m.dyn.count(12) ? m.dyn[12] : 0;
        if (!init || init >= m.text_end || !m.has_fn(m.t->base + init)) fail("%s DT_INIT is not a translated function", name);
        // Tag 27 is DT_INIT_ARRAYSZ, in bytes: the 40 constructors of main take 320.
        u64 entries = m.dyn.count(27) ? m.dyn[27] / 8 : 0;
        if (entries != kModules[i].inits)
            fail("%s has %llu init_array entries, not %llu", name, (unsigned long long)entries,
                 (unsigned long long)kModules[i].inits);
        m.ctor_flag = find_ctor_flag(m);
        if (!m.ctor_flag) fail("%s constructor flag not decoded", name);
        // The PLT stub of every jump slot is a translated function.
        auto stubs = plt_stubs(m);
        for (auto& r : m.jmprel) {
            auto s = stubs.find(r.off);
            if (s == stubs.end()) fail("%s: no PLT stub for the jump slot of %s", name, m.name_of(u32(r.info >> 32)));
            else if (!m.has_fn(m.t->base + s->second))
                fail("%s PLT stub at +%#llx is not translated", name, (unsigned long long)s->second);
        }
    }
    if (!all_decoded) return 1;

    for (auto& m : g_mods) {
        for (size_t s = 1; s < m.syms.size(); s++) {
            // Passes over symbols that are defined, that have no name, or whose binding is 2
            // (STB_WEAK). An unresolved weak import is allowed and becomes 0 in map_and_link.
            if (m.syms[s].shndx || !m.strtab[m.syms[s].name] || (m.syms[s].info >> 4) == 2) continue;
            const char* imp = m.strtab + m.syms[s].name;
            bool found = false;
            for (auto& o : g_mods) found = found || o.defined(imp);
            if (!found) fail("%s: strong import %s is defined by no module", m.t->name, imp);
        }
    }

    Mod& main = g_mods[0];
    Mod& sdk = g_mods[3];
    // main: nnMain, one JUMP_SLOT for the tick with a PLT stub, the call site.
    const Elf64Sym* nn = main.defined("nnMain");
    if (!nn || !main.has_fn(main.t->base + nn->value)) fail("main does not define a translated nnMain");
    auto stubs = plt_stubs(main);
    int tick_slots = 0;
    u64 nvn_stub = 0;
    for (auto& r : main.jmprel) {
        const char* s = main.name_of(u32(r.info >> 32));
        if (!strcmp(s, "_ZN2nn2os13GetSystemTickEv")) {
            tick_slots++;
            if (!stubs.count(r.off)) fail("main has no PLT stub for the tick's slot");
        }
        if (!strcmp(s, "nvnBootstrapLoader") && stubs.count(r.off)) nvn_stub = stubs[r.off];
    }
    if (tick_slots != 1) fail("main has %d JUMP_SLOTs for _ZN2nn2os13GetSystemTickEv, not 1", tick_slots);
    // The word before the return address must be a BL whose target is the stub found above. This
    // shows from the code alone what run_startup later observes in x30.
    u32 bl = main.word(kNvnRet - 4);
    // The 26-bit field is moved up so that its top bit becomes the sign, moved back, and counted
    // in instructions of 4 bytes. A field of 0x3FFFFFF is -1 and means 4 bytes back.
    int64_t bl_off = int64_t(int32_t((bl & 0x03FFFFFF) << 6) >> 6) * 4;
    if ((bl & 0xFC000000) != 0x94000000 || !nvn_stub || u64(int64_t(kNvnRet - 4) + bl_off) != nvn_stub)
        fail("main+%#llx is not a BL to the nvnBootstrapLoader PLT stub", (unsigned long long)(kNvnRet - 4));
    // sdk: nn::init::Start, a reference to nnMain, the NVN name tables.
    const Elf64Sym* st = sdk.defined("_ZN2nn4init5StartEmmPFvvES2_S2_");
    if (!st || !sdk.has_fn(sdk.t->base + st->value)) fail("sdk does not define a translated nn::init::Start");
    int refs = 0;
    for (auto& r : sdk.rela)
        if ((u32(r.info) == 1025 || u32(r.info) == 257) && !strcmp(sdk.name_of(u32(r.info >> 32)), "nnMain")) refs++;
    if (!refs) fail("sdk has no GLOB_DAT or ABS64 reference to nnMain");
    // The pointer table is filled by relative relocations, so its targets are read from their
    // addends rather than from the image.
    std::map<u64, int64_t> relative;
    for (auto& r : sdk.rela)
        if (u32(r.info) == 1027) relative[r.off] = r.addend;
    const char* pool = reinterpret_cast<const char*>(&sdk.image[kPool]);
    const char* prev = nullptr;
    for (int k = 0; k < kSdkEntries; k++) {
        u32 off = sdk.word(kOffsets + 4 * k);
        // The pool must end before the offset table, so a name that starts at or behind that table
        // is wrong. The loop ends there because the name could not be read.
        if (kPool + off >= kOffsets) {
            fail("sdk NVN name %d lies outside the pool", k);
            break;
        }
        const char* nm = pool + off;
        // Strictly rising order also rules out a name that occurs twice.
        if (prev && strcmp(prev, nm) >= 0) fail("sdk NVN names are not sorted at %d (%s)", k, nm);
        prev = nm;
        auto rel = relative.find(kPointers + 8 * k);
        if (rel == relative.end() || !sdk.has_fn(sdk.t->base + rel->second))
            fail("sdk NVN pointer %d (%s) is not a relocated translated function", k, nm);
    }

    // llvm-objdump's reading of the two decoded patterns.
    if (!objdump.empty() && !elf_dir.empty()) {
        for (auto& m : g_mods) {
            std::string elf = elf_dir + "/" + m.t->name + ".elf";
            u64 init = m.dyn[12];
            // The bytes from 16 up to 24 are exactly words 4 and 5, the first pair that
            // find_ctor_flag tries.
            if (!objdump_has(objdump, elf, init + 16, init + 24, {"adrp", "ldr\tw"}))
                fail("%s: llvm-objdump does not read ADRP/LDR at DT_INIT words 4 and 5", m.t->name);
            auto stubs = plt_stubs(m);
            for (auto& r : m.jmprel) {
                if (!stubs.count(r.off)) continue;
                u64 stub = stubs[r.off];
                if (!objdump_has(objdump, elf, stub, stub + 16, {"adrp\tx16", "ldr\tx17", "br\tx17"}))
                    fail("%s: llvm-objdump does not read the PLT stub at +%#llx", m.t->name, (unsigned long long)stub);
            }
        }
        if (!objdump_has(objdump, elf_dir + "/main.elf", kNvnRet - 4, kNvnRet, {"bl\t", "<nvnBootstrapLoader@plt>"}))
            fail("main: llvm-objdump does not read the NVN bootstrap call");
    }

    // Running needs everything above to hold: sizes that match, flags that were decoded, and st
    // not null. Mapping and start-up come first because the later runs call functions in the
    // modules as linked and initialised there.
    if (g_failures == 0 && map_and_link()) {
        run_startup(sdk.t->base + st->value);
        if (g_failures == 0) run_system_events();
        if (g_failures == 0) run_swkbd();
        if (g_failures == 0) run_sdk_procs(sdk);
        if (g_failures == 0) run_memory_callback();
    }

    printf("standin-check: %s: %s (%d failures)\n", dir.c_str(), g_failures ? "FAILED" : "ok", g_failures);
    return g_failures ? 1 : 0;
}
