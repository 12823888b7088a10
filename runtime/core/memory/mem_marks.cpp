// Page marks (one byte per guest page at a fixed address, stamped by every host
// writer) and the written-page queries that choose between them and the write
// watch, with a checking mode that compares the two.
#include <algorithm>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem_internal.h"

// Tells callers which guest pages of a range were written, taking the answer from the byte marks
// or from the OS write watch according to the configured mode. Writers stamp through mem_mark,
// which does nothing until mem_marks_init has mapped the marks. In checking mode the watch still
// gives the answer, while the differences gather under chk_lock until mem_marks_log prints and
// clears them.
int mem_marks_ready;

namespace {

// One byte per 4 KiB page, so the table spans 512 GiB of guest addresses; address 0x12345678 owns
// byte 0x12345.
constexpr uint64_t kMarksSize = MEM_NPAGES; // 128 MiB

struct Top {
    uint64_t addr, size, missed, lowest;
};

// -1 until mode() resolves it; then 0 asks the watch, 1 to 3 use the marks always or in one half
// of an A/B run, and 4 compares.
int g_mode = -1;
// Flags pages the watch reported without a mark, so that a later mem_marks_covered can recognise
// them; null outside checking mode.
uint8_t* missed_tab;
PlatMutex chk_lock;
uint64_t chk_queries, chk_os_pages, chk_missed, chk_extra, chk_gpu_late;
Top top[12];
int ntop;
int missed_logged;

uint8_t* marks() { return (uint8_t*)MEM_MARKS_BASE; }

int mode(void)
{
    int m = __atomic_load_n(&g_mode, __ATOMIC_ACQUIRE);
    if (m >= 0)
        return m;
    const char* v = cfg_get("QELT_PAGE_MARKS");
    m = v && strcmp(v, "check") == 0 ? 4 : rt_knob("PAGE_MARKS", "0");
    __atomic_store_n(&g_mode, m, __ATOMIC_RELEASE);
    return m;
}

int use_marks(void)
{
    switch (mode()) {
    case 1: return 1;
    case 2: return rt_ab() == 1;
    case 3: return rt_ab() == 0;
    default: return 0;
    }
}

// The marked pages of [addr, end), cleared when resetting.
uint64_t marks_list(uint64_t addr, uint64_t end, uint64_t* pages, uint64_t max, int reset)
{
    uint8_t* t = marks();
    // end is exclusive: 0x5000 to 0x9000 visits pages 5 to 8. The list comes out ascending, which
    // checked() needs for its searches and for resuming.
    uint64_t i = addr >> 12, last = (end - 1) >> 12, got = 0;
    while (i <= last && got < max) {
        // Skips eight unmarked pages with one load, but only from an index divisible by 8 and with
        // all eight inside the range.
        if ((i & 7) == 0 && i + 7 <= last && *(volatile const uint64_t*)(t + i) == 0) {
            i += 8;
            continue;
        }
        if (__atomic_load_n(&t[i], __ATOMIC_RELAXED)) {
            // The exchange lets just one of two concurrent resetting queries claim a mark. Marks
            // beyond a full list stay set.
            if (!reset || __atomic_exchange_n(&t[i], 0, __ATOMIC_RELAXED))
                pages[got++] = i << 12;
        }
        i++;
    }
    return got;
}

uint64_t checked(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max, int reset)
{
    // The watch is read before the marks: a page written and marked in between counts as extra,
    // where the opposite order would call it missed.
    uint64_t n = plat_mem_written(addr, size, pages, max, reset);
    if (n == ~0ull || n >= max)
        return n;
    // Every marked page of the range: a list cut short would count the rest as
    // written with no mark (and leave their marks for the next query).
    uint64_t cap = 4096, got = 0, end = addr + size;
    uint64_t* mk = (uint64_t*)malloc(cap * sizeof(uint64_t));
    if (!mk)
        return n;
    for (uint64_t from = addr;;) {
        got += marks_list(from, end, mk + got, cap - got, reset);
        // Fewer than cap entries means the scan reached the end. A full array of 4096 doubles to
        // 8192 and resumes one page past its last entry.
        if (got < cap || mk[got - 1] + MEM_PAGE >= end)
            break;
        from = mk[got - 1] + MEM_PAGE;
        uint64_t* grown = (uint64_t*)realloc(mk, 2 * cap * sizeof(uint64_t));
        if (!grown) {
            free(mk);
            return n;
        }
        mk = grown, cap *= 2;
    }
    uint64_t missed = 0, lowest = 0, extra = 0;
    plat_mutex_lock(&chk_lock);
    for (uint64_t i = 0; i < n; i++) {
        if (std::binary_search(mk, mk + got, pages[i]))
            continue;
        if (!missed++)
            lowest = pages[i];
        if (missed_tab)
            missed_tab[pages[i] >> 12] = 1;
        if (missed_logged < 32) {
            missed_logged++;
            rt_log("mem: page marks: %#llx written with no mark (query %#llx+%#llx)", (unsigned long long)pages[i],
                   (unsigned long long)addr, (unsigned long long)size);
        }
    }
    for (uint64_t i = 0; i < got; i++)
        extra += !std::binary_search(pages, pages + n, mk[i]);
    chk_queries++, chk_os_pages += n, chk_missed += missed, chk_extra += extra;
    if (missed) {
        int k = 0;
        while (k < ntop && !(top[k].addr == addr && top[k].size == size))
            k++;
        // k equals the old ntop here, so it already indexes the new entry. With 12 ranges held,
        // the one with the fewest misses is replaced and its count dropped.
        if (k == ntop && ntop < 12)
            top[ntop++] = {addr, size, 0, lowest};
        else if (k == ntop) {
            k = 0;
            for (int j = 1; j < ntop; j++)
                if (top[j].missed < top[k].missed)
                    k = j;
            top[k] = {addr, size, 0, lowest};
        }
        top[k].missed += missed;
        if (lowest < top[k].lowest)
            top[k].lowest = lowest;
    }
    plat_mutex_unlock(&chk_lock);
    free(mk);
    return n;
}

} // namespace

int mem_marks_init(void)
{
    if (mem_marks_ready)
        return 1;
    if (!plat_mem_reserve(MEM_MARKS_BASE, kMarksSize, 0) || !plat_mem_commit(MEM_MARKS_BASE, kMarksSize))
        return 0;
    plat_mem_name((void*)MEM_MARKS_BASE, kMarksSize, "Qelt page marks");
    // Set only once the mapping is committed, because mem_mark writes to the fixed address as soon
    // as it sees this flag.
    __atomic_store_n(&mem_marks_ready, 1, __ATOMIC_RELEASE);
    return 1;
}

void mem_marks_config(void)
{
    int m = mode();
    static const char* const text[] = {nullptr, "answer the write tracking", "answer in the B blocks",
                                        "answer in the A blocks", "checked against the OS"};
    if (m == 4 && !missed_tab)
        missed_tab = (uint8_t*)plat_mem_alloc_lazy(MEM_NPAGES);
    if (m >= 1 && m <= 4)
        rt_log("mem: page marks %s (QELT_PAGE_MARKS)", text[m]);
}

void mem_mark(uint64_t addr, uint64_t n)
{
    if (!n || addr >= MEM_TOP || !mem_marks_ready)
        return;
    // Clamps to MEM_TOP, also when addr + n wraps. A partly touched page counts whole: 2 bytes at
    // 0x1fff stamp pages 1 and 2.
    uint64_t end = addr + n > MEM_TOP || addr + n < addr ? MEM_TOP : addr + n;
    uint64_t i = addr >> 12, last = (end - 1) >> 12;
    if (last - i < 16) {
        for (; i <= last; i++)
            marks()[i] = 1;
        return;
    }
    memset(marks() + i, 1, last - i + 1);
}

uint64_t mem_marks_written(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max, int reset)
{
    if (!max || !size)
        return 0;
    // ~0 means the range cannot be answered for, unlike 0, which means nothing was written.
    if (!mem_watched(addr, size))
        return ~0ull;
    if (!use_marks()) {
        if (mode() == 4 && mem_marks_ready)
            return checked(addr, size, pages, max, reset);
        return plat_mem_written(addr, size, pages, max, reset);
    }
    // The watch is not reset on this path, so it keeps its own record of the same writes.
    return marks_list(addr, addr + size, pages, max, reset);
}

uint64_t mem_written_pages(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max)
{
    return mem_marks_written(addr, size, pages, max, 1);
}

uint64_t mem_written_peek(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max)
{
    return mem_marks_written(addr, size, pages, max, 0);
}

void mem_marks_covered(uint64_t addr, uint64_t n)
{
    if (mode() != 4 || !n || addr >= MEM_TOP)
        return;
    mem_mark(addr, n);
    if (!missed_tab)
        return;
    uint64_t end = addr + n > MEM_TOP || addr + n < addr ? MEM_TOP : addr + n;
    plat_mutex_lock(&chk_lock);
    // Clearing the flag counts a miss as late at most once, however often the range is covered
    // again.
    for (uint64_t i = addr >> 12; i <= (end - 1) >> 12; i++)
        if (missed_tab[i]) {
            missed_tab[i] = 0;
            chk_gpu_late++;
        }
    plat_mutex_unlock(&chk_lock);
}

void mem_marks_log(void)
{
    if (mode() != 4)
        return;
    plat_mutex_lock(&chk_lock);
    rt_log("mem: page marks check: %llu queries, %llu pages the OS reported, %llu of them with no mark (%llu of "
           "those then stamped as the GPU's writes at their fence), %llu marked the OS did not report",
           (unsigned long long)chk_queries, (unsigned long long)chk_os_pages, (unsigned long long)chk_missed,
           (unsigned long long)chk_gpu_late, (unsigned long long)chk_extra);
    for (int i = 0; i < ntop; i++)
        rt_log("mem: page marks check: query %#llx+%#llx, %llu pages with no mark (lowest %#llx)",
               (unsigned long long)top[i].addr, (unsigned long long)top[i].size, (unsigned long long)top[i].missed,
               (unsigned long long)top[i].lowest);
    // missed_tab is kept, so a late stamp can be counted in a later period than its miss.
    chk_queries = chk_os_pages = chk_missed = chk_extra = chk_gpu_late = 0;
    ntop = 0;
    missed_logged = 0;
    plat_mutex_unlock(&chk_lock);
}
