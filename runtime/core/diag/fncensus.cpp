// The function census: calls and frames of a listed set of main's functions,
// in fixed open-addressed tables filled before profiling starts.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/census_int.h"
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

// Counts how often each listed function is called and in how many frames, and writes the totals to
// a file beside the list. fncensus_init fills the key table and then turns profiling on; from
// there the keys are only read, so fncensus_hit looks them up without a lock and updates atomic
// counters at the same index. The results are written about every 600 frames from within a hit,
// and by fncensus_write.
int fncensus_on;

namespace {

// At most half the slots are used, so a probe always meets an empty slot and ends.
constexpr int SLOTS = 32768, MAX_KEYS = 16384;

// 0 marks an empty slot. The arrays below share the index of the key.
uint64_t keys[SLOTS];
std::atomic<uint64_t> calls[SLOTS], frames_hit[SLOTS], first_frame[SLOTS], last_frame[SLOTS];
uint64_t lo = ~0ull, hi, main_base;
int nkeys;
std::atomic<uint64_t> written_at;
char out_path[1100];
std::mutex writing;  // the periodic and the exit write, one at a time

inline uint32_t slot0(uint64_t a) {
    return (uint32_t)((((uint32_t)a / 4) * 31153u) % 65536u) & (SLOTS - 1);
}

// An empty slot ends the search: add_key takes the first free one on the same path and keys are
// not removed singly, so the address cannot lie further on.
int find(uint64_t a) {
    uint32_t s = slot0(a);
    for (int probe = 0; probe < SLOTS; probe += 4)
        for (int k = 0; k < 4; k++) {
            uint32_t i = (s + probe + k) & (SLOTS - 1);
            if (keys[i] == a)
                return (int)i;
            if (keys[i] == 0)
                return -1;
        }
    return -1;
}

void add_key(uint64_t a) {
    uint32_t s = slot0(a);
    for (int probe = 0; probe < SLOTS; probe += 4)
        for (int k = 0; k < 4; k++) {
            uint32_t i = (s + probe + k) & (SLOTS - 1);
            // A function listed twice keeps one slot and does not count towards the limit.
            if (keys[i] == a)
                return;
            if (keys[i] == 0) {
                if (nkeys == MAX_KEYS)
                    rt_fatal("fncensus: more than %d functions listed", MAX_KEYS);
                keys[i] = a;
                // No frame has this number, so a first hit in frame 0 still counts as a new frame.
                last_frame[i] = ~0ull;
                nkeys++;
                lo = a < lo ? a : lo;
                hi = a > hi ? a : hi;
                return;
            }
        }
}

void write_out(void) {
    uint64_t now = census_frame();
    std::string t = "# function\tcalls\tframes_hit\tfirst_frame\tlast_frame\trun_frames (QELT_FN_CENSUS, fncensus)\n";
    char line[160];
    for (int i = 0; i < SLOTS; i++) {
        if (!keys[i])
            continue;
        uint64_t c = calls[i].load(std::memory_order_relaxed);
        uint64_t last = last_frame[i].load(std::memory_order_relaxed);
        snprintf(line, sizeof line, "main+%#lx\t%lu\t%lu\t%lu\t%lu\t%lu\n", (unsigned long)(keys[i] - main_base),
                 (unsigned long)c, (unsigned long)frames_hit[i].load(std::memory_order_relaxed),
                 (unsigned long)(c ? first_frame[i].load(std::memory_order_relaxed) : 0),
                 (unsigned long)(c ? last : 0), (unsigned long)now);
        t += line;
    }
    if (!plat_file_write_atomic(out_path, t.data(), t.size()))
        rt_log("fncensus: cannot write %s", out_path);
}

}  // namespace

void fncensus_init(void) {
    const char* list = cfg_get("QELT_FN_CENSUS");
    if (!list || !list[0])
        return;
    const char* name;
    uint64_t base, size;
    if (!census_main(&name, &base, &size) || strcmp(name, "main") != 0)
        rt_fatal("fncensus: module 0 is %s, not main", name ? name : "(none)");
    FILE* f = fopen(list, "r");
    if (!f)
        rt_fatal("fncensus: cannot read %s (QELT_FN_CENSUS)", list);
    main_base = base;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned long long off;
        // Lines that do not start with main+ and a hex offset are skipped. The output has the same
        // form, so it can serve as a list again.
        if (line[0] == '#' || sscanf(line, "main+%llx", &off) != 1)
            continue;
        add_key(base + off);
    }
    fclose(f);
    snprintf(out_path, sizeof out_path, "%s.out", list);
    written_at = census_frame();
    fncensus_on = 1;
    // Comes after the table is complete, because the keys are plain memory that hits read
    // unlocked.
    census_profiling(1);
    rt_log("fncensus: counting calls and frames of %d functions of main (QELT_FN_CENSUS=%s, out %s)", nkeys, list,
           out_path);
}

void fncensus_hit(uint64_t addr) {
    // Rejects most foreign addresses before the hash. With an empty list lo is above hi, so
    // nothing passes.
    if (addr < lo || addr > hi)
        return;
    int i = find(addr);
    if (i < 0)
        return;
    uint64_t fr = census_frame();
    if (calls[i].fetch_add(1, std::memory_order_relaxed) == 0)
        first_frame[i].store(fr, std::memory_order_relaxed);
    // The plain load spares repeated calls in a frame the costlier exchange. When several threads
    // enter a new frame together, the exchange shows the old number to one of them, and that one
    // counts the frame.
    if (last_frame[i].load(std::memory_order_relaxed) != fr && last_frame[i].exchange(fr) != fr)
        frames_hit[i].fetch_add(1, std::memory_order_relaxed);
    uint64_t w = written_at.load(std::memory_order_relaxed);
    // Of the threads that see 600 frames gone by, the exchange lets one through. With a last write
    // at frame 1200 the next is due from 1800 on, at the first hit.
    if (fr >= w + 600 && written_at.compare_exchange_strong(w, fr)) {
        // A write already running (the exit's) makes this one unnecessary.
        std::unique_lock<std::mutex> g(writing, std::try_to_lock);
        if (g.owns_lock())
            write_out();
    }
}

void fncensus_write(void) {
    if (!fncensus_on)
        return;
    // Waits for a periodic write to finish, unlike the hit path, so the final totals do get
    // written.
    std::lock_guard<std::mutex> g(writing);
    write_out();
}

void fncensus_test_reset(void) {
    memset(keys, 0, sizeof keys);
    for (int i = 0; i < SLOTS; i++) {
        calls[i] = 0;
        frames_hit[i] = 0;
        first_frame[i] = 0;
        last_frame[i] = 0;
    }
    // Restores the empty range, so hits are rejected until keys are added again.
    lo = ~0ull;
    hi = main_base = 0;
    nkeys = 0;
    written_at = 0;
    out_path[0] = 0;
    fncensus_on = 0;
}
