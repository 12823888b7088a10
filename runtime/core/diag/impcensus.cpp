// The import census: every call from main into the SDK modules, by callee, in
// a fixed table filled by compare-and-swap. Also the game code's
// function-entry hook, which feeds both censuses.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/diag/census_int.h"
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// Counts the calls that leave the main module and writes the totals as a tab-separated table.
// impcensus_init fixes the address range of main and the output path before it turns the entry
// hook on; from there fnprof_hit filters function entries and count books the callee in a
// lock-free table keyed by address. Addresses are resolved to module, offset and symbol only in
// impcensus_write. census_main, census_describe and census_profiling use census_seam where it is
// filled in and the loader or profiler otherwise.
const std::atomic<uint64_t>* census_frames;
CensusSeam census_seam;

namespace {

constexpr int SLOTS = 8192;

std::atomic<uint64_t> keys[SLOTS], first_frame[SLOTS], calls[SLOTS];
uint64_t main_lo, main_hi;  // [lo, hi)
int imp_on;
char out_path[1024];

// Address 0x1000 gives 1024 * 6577 = 6734848, which is 50176 modulo 65536 and slot 1024 of 8192.
// SLOTS must stay a power of two for the mask to work.
inline uint32_t slot0(uint64_t a) {
    return (uint32_t)(((a >> 2) * 6577u) % 65536u) & (SLOTS - 1);
}

// Probes consecutive slots from slot0, wrapping at the end of the table. No key is removed while
// counting runs, so reaching an empty slot means that the callee has no entry yet.
void count(uint64_t a) {
    uint32_t s = slot0(a);
    for (int probe = 0; probe < SLOTS; probe += 4)
        for (int k = 0; k < 4; k++) {
            uint32_t i = (s + probe + k) & (SLOTS - 1);
            uint64_t key = keys[i].load(std::memory_order_acquire);
            if (key == 0) {
                uint64_t empty = 0;
                // Of the threads that find the slot empty, one wins and sets the first frame; the
                // others get the winner's key back in empty.
                if (keys[i].compare_exchange_strong(empty, a, std::memory_order_acq_rel)) {
                    first_frame[i].store(census_frame(), std::memory_order_relaxed);
                    calls[i].fetch_add(1, std::memory_order_relaxed);
                    return;
                }
                key = empty;  // another thread took the slot: it may be this callee
            }
            if (key == a) {
                calls[i].fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
    rt_fatal("impcensus: more than %d SDK functions called from main", SLOTS);
}

}  // namespace

bool census_main(const char** name, uint64_t* base, uint64_t* size) {
    if (census_seam.main_name) {
        *name = census_seam.main_name;
        *base = census_seam.main_base;
        *size = census_seam.main_size;
        return true;
    }
    const RtLoaded* m = ldr_module(0);
    *name = m ? m->name : nullptr;
    *base = m ? m->base : 0;
    *size = m ? m->size : 0;
    return m != nullptr;
}

char* census_describe(uint64_t addr, char* buf, size_t n) {
    return census_seam.describe ? census_seam.describe(addr, buf, n) : ldr_describe(addr, buf, n);
}

void census_profiling(int on) {
    if (census_seam.profiling)
        census_seam.profiling(on);
    else
        rt_fnprof_set(on);
}

uint64_t census_frame(void) {
    return census_frames ? census_frames->load(std::memory_order_relaxed) : 0;
}

extern "C" void fnprof_hit(uint64_t addr, uint64_t lr, uint64_t x0) {
    (void)x0;
    // With main at [0x1000, 0x5000), a call from 0x1200 to 0x9000 counts, while one from 0x1200 to
    // 0x2000 stays inside main and one from 0x8000 did not start there.
    if (imp_on && (addr < main_lo || addr >= main_hi) && lr >= main_lo && lr < main_hi)
        count(addr);
    if (fncensus_on)
        fncensus_hit(addr);
}

void impcensus_init(void) {
    const char* path = cfg_get("QELT_IMPORT_CENSUS");
    if (!path || !path[0])
        return;
    const char* name;
    uint64_t base, size;
    if (!census_main(&name, &base, &size) || strcmp(name, "main") != 0)
        rt_fatal("impcensus: module 0 is %s, not main", name ? name : "(none)");
    // The hook tests imp_on before it reads the range, so range and path are set first and
    // profiling comes on last.
    main_lo = base;
    main_hi = base + size;
    snprintf(out_path, sizeof out_path, "%s", path);
    imp_on = 1;
    census_profiling(1);
    rt_log("impcensus: counting calls from main into the SDK modules (QELT_IMPORT_CENSUS=%s)", path);
}

void impcensus_write(void) {
    if (!imp_on)
        return;
    std::string t = "# module\toffset\tcalls\tfirst_frame\tsymbol (QELT_IMPORT_CENSUS, runtime/core/diag/impcensus)\n";
    int n = 0;
    char desc[512], line[700];
    for (int i = 0; i < SLOTS; i++) {
        uint64_t a = keys[i].load(std::memory_order_acquire);
        if (!a)
            continue;
        desc[0] = 0;
        census_describe(a, desc, sizeof desc);
        char mod[16] = "?";
        unsigned long long off = 0;
        // Expects text such as main+0x40 (name). A failed match can leave a partial module name
        // behind, so both fields go back to unknown.
        if (sscanf(desc, "%15[^+]+%llx", mod, &off) != 2) {
            snprintf(mod, sizeof mod, "?");
            off = 0;
        }
        const char* sym = strchr(desc, '(');
        int symlen = 0;
        if (sym) {
            sym++;
            // The last closing parenthesis ends the symbol, so (f(int)) yields f(int).
            const char* close = strrchr(sym, ')');
            symlen = close ? (int)(close - sym) : (int)strlen(sym);
        } else {
            sym = "";
        }
        snprintf(line, sizeof line, "%s\t%#llx\t%llu\t%llu\t%.*s\n", mod, off,
                 (unsigned long long)calls[i].load(std::memory_order_relaxed),
                 (unsigned long long)first_frame[i].load(std::memory_order_relaxed), symlen, sym);
        t += line;
        n++;
    }
    if (!plat_file_write_atomic(out_path, t.data(), t.size())) {
        rt_log("impcensus: cannot write %s", out_path);
        return;
    }
    rt_log("impcensus: %d SDK functions called from main written to %s", n, out_path);
}

void impcensus_test_reset(void) {
    for (int i = 0; i < SLOTS; i++) {
        keys[i] = 0;
        first_frame[i] = 0;
        calls[i] = 0;
    }
    main_lo = main_hi = 0;
    imp_on = 0;
    out_path[0] = 0;
}

void census_test_reset(void) {
    impcensus_test_reset();
    fncensus_test_reset();
}
