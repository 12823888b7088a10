// Byte merges between guest memory and the shadows. The write-back moves the
// bytes the GPU changed since a base from the shadow into guest memory; the
// merge-in moves the bytes the CPU changed into the shadow while write-backs
// of the range are pending. A byte both sides changed goes by the rule of
// QELT_SHADOW_CPU_WINS. Two scanners with the same effect: byte by byte, and
// 64-byte AVX2 masks coalesced into copy runs; large write-backs are split
// into 128 KiB slices for the write-back workers.
#include <immintrin.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"
#include "vk_mem_internal.h"

// Counts the shadow bytes merge_in overwrote although the GPU had changed them, so it grows only
// under the CPU-wins rule. It is a plain integer reached through atomic_ref, as merges may add to
// it from several threads.
uint64_t merge_over;

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kChunk = 512;
constexpr uint64_t kSlice = 0x20000;
constexpr uint64_t kSplitMin = 524288;
constexpr uint64_t kSplitMax = 8388608;
constexpr uint64_t kBaseMax = 4194304;
// kSplitMax / kSlice is 64; a range that does not start on a slice boundary touches one slice
// more, hence 65. Raising kSplitMax without this makes the last slice absorb the rest.
constexpr int kMaxSlices = 65;

// Knob values as rt_knob gives them; -1 until read.
std::atomic<int> cw_mode{-1};
// Doubles as the "knobs are read" flag: read_knobs stores it last, with release order, so whoever
// sees a value of 0 or more also sees wbc_on.
std::atomic<int> simd_mode{-1};
std::atomic<int> wbc_on{-1};

// Mode 1 is on throughout, 2 while rt_ab() is non-zero, 3 while it is zero; other values, 0 among
// them, are off.
bool on_in_block(int mode)
{
    return mode == 1 || (mode == 2 && rt_ab()) || (mode == 3 && !rt_ab());
}

// ---- Writing into guest memory --------------------------------------------------

struct RunOut {
    uint64_t addr;     // guest address of the range start
    // A single high-water mark, not a set of pages, so offsets must reach put in ascending order.
    // A put below the mark would be taken as thawed even where the merge had skipped that page.
    uint64_t thawed;   // guest address up to which pages are thawed
    uint64_t rs, re;   // the pending run (offsets), not copied yet
    uint64_t copied;
    const uint8_t* s;
};

// Copies n bytes of s at offset off into guest memory, thawing first the pages
// that receive them and were not thawed yet in this merge.
void put(RunOut& o, uint64_t off, uint64_t n)
{
    uint64_t a = o.addr + off;
    // Widens the bytes to whole pages, then cuts off what is thawed already. For a = 0x1ff0 and n
    // = 0x20 this gives 0x1000 to 0x3000; with thawed at 0x2000, just the page at 0x2000 is
    // thawed.
    uint64_t lo = a & ~(kPage - 1), hi = (a + n + kPage - 1) & ~(kPage - 1);
    if (lo < o.thawed)
        lo = o.thawed;
    if (hi > lo) {
        mem_thaw(lo, hi - lo);
        o.thawed = hi;
    }
    memcpy((void*)a, o.s + off, n);
    o.copied += n;
}

// Copies the pending run and empties it. Must run before a run that does not continue the pending
// one is stored, and once after the last page, or the final run never reaches guest memory.
void flush(RunOut& o)
{
    if (o.re > o.rs)
        put(o, o.rs, o.re - o.rs);
    o.rs = o.re = 0;
}

// Widens the changed span and adds n to the count. The span may hold unchanged gaps, so n can be
// less than hi - lo; the start values UINT64_MAX and 0 let the first call set both ends.
void note_gpu(MergeStat& st, uint64_t lo, uint64_t hi, uint64_t n)
{
    if (lo < st.lo)
        st.lo = lo;
    if (hi > st.hi)
        st.hi = hi;
    st.gpu += n;
}

// ---- Byte scanner -----------------------------------------------------------------

// Offsets [o, o + n) of the range, b being the base of offset o.
void bytes_stretch(RunOut& out, MergeStat& st, uint64_t o, uint64_t n, const uint8_t* b, int cw)
{
    const uint8_t* s = out.s + o;
    uint64_t i = 0;
    while (i < n) {
        uint64_t at = o + i;
        // Equal stretches are skipped by page, then by 64 bytes, before single bytes are tested.
        // The alignment is that of the offset in the range, not of the guest address; it merely
        // decides when the larger compares are tried.
        if ((at & (kPage - 1)) == 0 && n - i >= kPage && memcmp(s + i, b + i, kPage) == 0) {
            i += kPage;
            continue;
        }
        if ((at & 63) == 0 && n - i >= 64 && memcmp(s + i, b + i, 64) == 0) {
            i += 64;
            continue;
        }
        if (s[i] == b[i]) {
            i++;
            continue;
        }
        uint64_t j = i + 1;
        while (j < n && s[j] != b[j])
            j++;
        note_gpu(st, o + i, o + j, j - i);
        // The differing run goes out in pieces that fit the stack buffer g: 1200 bytes become 512,
        // 512 and 176. Without the CPU rule the guest bytes need no look and are overwritten.
        for (uint64_t c = i; c < j; c += kChunk) {
            uint64_t m = j - c < kChunk ? j - c : kChunk;
            if (!cw) {
                put(out, o + c, m);
                continue;
            }
            uint8_t g[kChunk];
            mem_copy_out(g, out.addr + o + c, m);
            for (uint64_t k = 0; k < m;) {
                // A guest byte that no longer equals the base was changed by the CPU and stays.
                // Neighbouring bytes that still equal the base are gathered into one put.
                if (g[k] != b[c + k]) {
                    k++;
                    continue;
                }
                uint64_t q = k + 1;
                while (q < m && g[q] == b[c + q])
                    q++;
                put(out, o + c + k, q - k);
                k = q;
            }
        }
        i = j;
    }
}

// ---- SIMD scanner -----------------------------------------------------------------

// Bit i set where p[i] != q[i], for the first len (at most 64) bytes.
inline uint64_t diff_mask(const uint8_t* p, const uint8_t* q, uint64_t len)
{
    if (len == 64) {
        __m256i a0 = _mm256_loadu_si256((const __m256i*)p), b0 = _mm256_loadu_si256((const __m256i*)q);
        __m256i a1 = _mm256_loadu_si256((const __m256i*)(p + 32)), b1 = _mm256_loadu_si256((const __m256i*)(q + 32));
        // The cast to uint32_t matters: movemask returns an int, and a set top bit would be
        // sign-extended into the upper half and spoil the mask of the second 32 bytes. The masks
        // mark equal bytes, so the result is inverted.
        uint64_t e0 = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(a0, b0));
        uint64_t e1 = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(a1, b1));
        return ~(e1 << 32 | e0);
    }
    // For a short tail, whole words are compared first and their bytes looked at only on a
    // difference; with len 6 that is one word, then bytes 4 and 5. Bits from len upwards stay 0,
    // so no byte past the tail is reported.
    uint64_t m = 0, k = 0;
    for (; k + 4 <= len; k += 4) {
        uint32_t x, y;
        memcpy(&x, p + k, 4);
        memcpy(&y, q + k, 4);
        if (x == y)
            continue;
        for (uint64_t j = k; j < k + 4; j++)
            m |= (uint64_t)(p[j] != q[j]) << j;
    }
    for (; k < len; k++)
        m |= (uint64_t)(p[k] != q[k]) << k;
    return m;
}

// Offsets [o, o + n) of one guest page, b being the base of offset o; g is a
// page-sized buffer for the guest bytes.
void runs_page(RunOut& out, MergeStat& st, uint64_t o, uint64_t n, const uint8_t* b, int cw, uint8_t* g)
{
    const uint8_t* s = out.s + o;
    // Guest bytes are fetched once, from the first differing block to the end of the stretch, so
    // an unchanged page costs no guest read. Blocks before that one are not needed again.
    bool have_g = false;
    for (uint64_t i = 0; i < n; i += 64) {
        uint64_t len = n - i < 64 ? n - i : 64;
        uint64_t m = diff_mask(s + i, b + i, len);
        if (!m)
            continue;
        uint64_t blk = o + i;
        // The GPU's bytes are counted before the CPU's are masked out, so gpu - copied later gives
        // the bytes the CPU kept. For m = 0xF0 the span is blk + 4 to blk + 8 with 4 bytes.
        note_gpu(st, blk + __builtin_ctzll(m), blk + 64 - __builtin_clzll(m), __builtin_popcountll(m));
        if (cw) {
            if (!have_g) {
                mem_copy_out(g + i, out.addr + blk, n - i);
                have_g = true;
            }
            m &= ~diff_mask(g + i, b + i, len);
        }
        while (m) {
            int at = __builtin_ctzll(m);
            // Finds the length of the lowest run of ones. For m = 0b0110, at is 1 and the shifted
            // mask 0b11, so the lowest zero is at 2 and the run is two bytes. A full mask leaves
            // rest 0, for which ctz is undefined, hence the separate case.
            uint64_t rest = ~(m >> at);
            int len1 = rest ? __builtin_ctzll(rest) : 64 - at;
            uint64_t rs = blk + at, re = rs + len1;
            // A run that starts where the pending one ends extends it, also across blocks and
            // pages, so a long changed stretch becomes one memcpy.
            if (out.re > out.rs && out.re == rs) {
                out.re = re;
            } else {
                flush(out);
                out.rs = rs;
                out.re = re;
            }
            // A run reaching bit 63 leaves nothing above it. Testing this first also avoids a
            // shift by 64, which is undefined.
            m = at + len1 >= 64 ? 0 : m & ~(((1ull << len1) - 1) << at);
        }
    }
}

// The page walk shared by both scanners when a lazy base answers per page.
template <typename Stretch>
void lazy_walk(RunOut& out, uint64_t size, const uint8_t* base, LazyBase* lazy, Stretch stretch)
{
    alignas(32) uint8_t tmp[kPage];
    for (uint64_t o = 0; o < size;) {
        uint64_t x = out.addr + o;
        // Pieces end at guest page borders, so a range starting at page offset 0xf00 begins with a
        // piece of 0x100 bytes. No piece exceeds a page, which the buffers tmp and g rely on.
        uint64_t e = o + (kPage - (x & (kPage - 1)));
        if (e > size)
            e = size;
        // 0 means the page is left out of the merge, 2 that its base was put into tmp, and other
        // values that the caller's base holds it.
        int k = lazy_page_base(lazy, x, out.s + o, e - o, tmp);
        if (k != 0)
            stretch(o, e - o, k == 2 ? tmp : base + o);
        o = e;
    }
}

// ---- Census -----------------------------------------------------------------------

constexpr uint64_t wbc_lim[5] = {4096, 65536, 262144, 1048576, UINT64_MAX};
// Size classes in KiB for the log. The limits are inclusive, so 4096 bytes fall in the first class
// and 4097 in the second; the last class has no upper limit.
constexpr int kLabels[5] = {4, 64, 256, 1024, 4096};
enum { C_MERGES, C_BYTES, C_SPAN, C_GPU, C_CPU, C_NS, C_NONE, C_AGAIN, C_N };
uint64_t wbc[5][C_N];
// Open-addressed set of range keys seen since the last log line; 0 marks a free slot.
uint64_t wbc_seen[4096];
PlatMutex wbc_lock;

void census_note(uint64_t addr, uint64_t size, const MergeStat& st, uint64_t ns)
{
    int c = 0;
    while (wbc_lim[c] < size)
        c++;
    uint64_t key = addr ^ (size << 40);
    plat_mutex_lock(&wbc_lock);
    bool again = false;
    // The top 12 bits of the product give a slot from 0 to 4095, matching the table's size; both
    // must change together. Probing is linear and gives up after one full round, so in a full
    // table a new range is not recorded and counts as not seen.
    uint64_t start = (key * 0x9e3779b97f4a7c15ull) >> 52;
    for (uint64_t i = start;;) {
        if (wbc_seen[i] == key) {
            again = true;
            break;
        }
        if (wbc_seen[i] == 0) {
            wbc_seen[i] = key;
            break;
        }
        i = (i + 1) & 4095;
        if (i == start)
            break;
    }
    uint64_t* w = wbc[c];
    w[C_MERGES]++;
    w[C_BYTES] += size;
    w[C_SPAN] += st.gpu ? st.hi - st.lo : 0;
    w[C_GPU] += st.gpu;
    w[C_CPU] += st.gpu - st.copied;
    w[C_NS] += ns;
    w[C_NONE] += st.gpu == 0;
    w[C_AGAIN] += again;
    plat_mutex_unlock(&wbc_lock);
}

void read_knobs(void)
{
    if (simd_mode.load(std::memory_order_acquire) >= 0)
        return;
    const VkMemKnobs& k = vk_mem_knobs();
    wbc_on.store(k.wb_census, std::memory_order_relaxed);
    simd_mode.store(k.merge_simd, std::memory_order_release);
}

// ---- Slices -----------------------------------------------------------------------

struct SliceJob {
    uint64_t addr, size;
    const uint8_t* s;
    const uint8_t* base;
    LazyBase* lazy;
    int cw;
    // Slice i covers off[i] to off[i + 1], so there is one entry more than slices.
    uint64_t off[kMaxSlices + 1];
    MergeStat st[kMaxSlices];
};
// Kept per thread, so merges started on different threads do not share offsets or results. The
// workers get a pointer to it, and merge_back_split reads st right after vk_wb_par returns, so
// every slice must be finished by then.
thread_local SliceJob slice_job;

void slice_one(void* ctx, int i)
{
    SliceJob* j = (SliceJob*)ctx;
    uint64_t o = j->off[i];
    j->st[i] = merge_back_runs(j->addr + o, j->off[i + 1] - o, j->s + o, j->base + o, j->lazy, j->cw);
}

} // namespace

MergeStat merge_back_bytes(uint64_t addr, uint64_t size, const uint8_t* s, const uint8_t* base, LazyBase* lazy, int cw)
{
    MergeStat st{UINT64_MAX, 0, 0, 0};
    RunOut out{addr, 0, 0, 0, 0, s};
    if (!lazy)
        bytes_stretch(out, st, 0, size, base, cw);
    else
        lazy_walk(out, size, base, lazy,
                  [&](uint64_t o, uint64_t n, const uint8_t* b) { bytes_stretch(out, st, o, n, b, cw); });
    st.copied = out.copied;
    return st;
}

// Finds the same bytes as merge_back_bytes, but holds runs back until they end; the thawing and
// copying therefore lag behind the scan, and the last run is copied by the closing flush.
MergeStat merge_back_runs(uint64_t addr, uint64_t size, const uint8_t* s, const uint8_t* base, LazyBase* lazy, int cw)
{
    MergeStat st{UINT64_MAX, 0, 0, 0};
    RunOut out{addr, 0, 0, 0, 0, s};
    alignas(32) uint8_t g[kPage];
    auto page = [&](uint64_t o, uint64_t n, const uint8_t* b) {
        if (memcmp(s + o, b, n) != 0)
            runs_page(out, st, o, n, b, cw, g);
    };
    if (lazy) {
        lazy_walk(out, size, base, lazy, page);
    } else {
        for (uint64_t o = 0; o < size;) {
            uint64_t e = o + (kPage - ((addr + o) & (kPage - 1)));
            if (e > size)
                e = size;
            page(o, e - o, base + o);
            o = e;
        }
    }
    flush(out);
    st.copied = out.copied;
    return st;
}

// Cuts at 128 KiB boundaries of the guest address, so two slices do not share a guest page and its
// thaw. For addr 0x10000 and size 0x60000 the offsets are 0, 0x10000, 0x30000, 0x50000 and
// 0x60000, four slices. off needs kMaxSlices + 1 entries; size 0 gives no slice.
int merge_slices(uint64_t addr, uint64_t size, uint64_t* off)
{
    int n = 0;
    off[0] = 0;
    while (off[n] < size) {
        uint64_t next = ((addr + off[n]) | (kSlice - 1)) + 1 - addr;
        off[n + 1] = next < size && n + 1 < kMaxSlices ? next : size;
        n++;
    }
    return n;
}

MergeStat merge_back_split(uint64_t addr, uint64_t size, const uint8_t* s, const uint8_t* base, LazyBase* lazy, int cw)
{
    SliceJob* j = &slice_job;
    j->addr = addr;
    j->size = size;
    j->s = s;
    j->base = base;
    j->lazy = lazy;
    j->cw = cw;
    int n = merge_slices(addr, size, j->off);
    vk_wb_par(n, slice_one, j);
    MergeStat st{UINT64_MAX, 0, 0, 0};
    for (int i = 0; i < n; i++) {
        const MergeStat& t = j->st[i];
        st.copied += t.copied;
        // A slice without changes still has lo at UINT64_MAX; adding its offset would wrap and
        // ruin the span.
        if (!t.gpu)
            continue;
        note_gpu(st, j->off[i] + t.lo, j->off[i] + t.hi, t.gpu);
    }
    return st;
}

// Copies the shadow's present bytes as a base for a later merge. The caller owns the malloc'd
// copy; null means no shadow, a range that is empty, outside the import or above 4 MiB, or no
// memory.
uint8_t* merge_base(const PoolRec* r, uint64_t lo, uint64_t hi)
{
    if (!r || !r->smap || lo < r->import_lo || hi > r->import_hi || hi <= lo || hi - lo > kBaseMax)
        return nullptr;
    uint8_t* b = (uint8_t*)malloc(hi - lo);
    if (b)
        memcpy(b, r->smap + (lo - r->import_lo), hi - lo);
    return b;
}

// Each of the n bases must cover a to b, with blo[k] the guest address of its first byte; nothing
// here checks that. With src the CPU's bytes come from there, src[0] standing for address a, and
// read traps are not consulted. Returns the number of shadow bytes written.
uint64_t merge_in(PoolRec* r, uint64_t a, uint64_t b, uint8_t* const* bases, const uint64_t* blo, int n,
                  const uint8_t* src)
{
    if (!r || !r->smap || a >= b || a < r->import_lo || b > r->import_hi)
        return 0;
    int cw = n ? cpu_wins() : 0;
    uint64_t wrote = 0, over = 0;
    alignas(32) uint8_t pg[kPage];
    for (uint64_t x = a, e; x < b; x = e) {
        e = (x & ~(kPage - 1)) + kPage;
        if (e > b)
            e = b;
        uint64_t len = e - x;
        const uint8_t* cpu = pg;
        if (src) {
            cpu = src + (x - a);
        } else {
            // A read trap holds GPU bytes guest memory has not received yet.
            if (mem_trapped(x))
                continue;
            mem_copy_out(pg, x, len);
        }
        uint8_t* f = r->smap + (x - r->import_lo);
        if (memcmp(cpu, f, len) == 0)
            continue;
        for (uint64_t i = 0; i < len; i++) {
            uint8_t ev = cpu[i];
            if (ev == f[i])
                continue;
            if (n == 0) {
                f[i] = ev;
                wrote++;
                continue;
            }
            uint64_t at = x + i;
            // gpu: the shadow differs from some pending base. later: the CPU's byte differs from
            // every base. With base 5 and shadow 7, a CPU byte of 5 is merely old and 7 stays; a
            // CPU byte of 9 replaces it under the CPU rule.
            bool gpu = false, later = true;
            for (int k = 0; k < n; k++) {
                uint8_t bk = bases[k][at - blo[k]];
                gpu |= f[i] != bk;
                later &= ev != bk;
            }
            if (gpu && (!later || !cw))
                continue;
            f[i] = ev;
            wrote++;
            over += gpu;
            // The bases take the new byte too. Otherwise the pending write-backs would see shadow
            // and base differ and take the CPU's own byte for a GPU change.
            for (int k = 0; k < n; k++)
                bases[k][at - blo[k]] = ev;
        }
    }
    if (over)
        std::atomic_ref(merge_over).fetch_add(over, std::memory_order_relaxed);
    return wrote;
}

// Resolves the knob on first use; a negative setting follows mem_early_waits(). The exchange lets
// one thread set the mode and log it, and a thread that loses the race takes the winner's value.
int cpu_wins(void)
{
    int m = cw_mode.load(std::memory_order_acquire);
    if (m < 0) {
        int v = vk_mem_knobs().shadow_cpu_wins;
        if (v < 0)
            v = mem_early_waits() ? 1 : 0;
        int old = -1;
        if (cw_mode.compare_exchange_strong(old, v, std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (v)
                rt_log("mem: a byte the CPU and the GPU both wrote goes to the later writer%s (QELT_SHADOW_CPU_WINS)",
                       v == 2 ? " in the B blocks" : "");
            m = v;
        } else {
            m = old;
        }
    }
    return on_in_block(m);
}

uint64_t merge_back(uint64_t addr, uint64_t size, const uint8_t* s, const uint8_t* base, LazyBase* lazy)
{
    read_knobs();
    int census = wbc_on.load(std::memory_order_relaxed) == 1;
    uint64_t t0 = census ? plat_now_ns() : 0;
    int cw = cpu_wins();
    int mode = simd_mode.load(std::memory_order_relaxed);
    MergeStat st;
    if (!mode) {
        st = merge_back_bytes(addr, size, s, base, lazy, cw);
    } else {
        bool simd = on_in_block(mode);
        // Splitting needs 512 KiB to 8 MiB, at least one worker thread, and a caller that
        // vk_wb_par_inside() does not report as inside. The upper limit keeps the slice count
        // within kMaxSlices.
        if (!simd || size < kSplitMin || size > kSplitMax || vk_wb_par_inside() || vk_wb_par_threads() < 1)
            st = simd ? merge_back_runs(addr, size, s, base, lazy, cw) : merge_back_bytes(addr, size, s, base, lazy, cw);
        else
            st = merge_back_split(addr, size, s, base, lazy, cw);
    }
    if (census)
        census_note(addr, size, st, plat_now_ns() - t0);
    return st.copied;
}

// Runs one chosen scanner directly, past the knobs, the census and the slices, so both can be
// compared on the same input. gpu may be null.
uint64_t vk_merge_back_probe(int runs, int cw, uint64_t addr, uint64_t size, const uint8_t* s, const uint8_t* base,
                             uint64_t* gpu)
{
    MergeStat st = runs ? merge_back_runs(addr, size, s, base, nullptr, cw)
                        : merge_back_bytes(addr, size, s, base, nullptr, cw);
    if (gpu)
        *gpu = st.gpu;
    return st.copied;
}

void merge_census_log(void)
{
    if (wbc_on.load(std::memory_order_relaxed) != 1)
        return;
    uint64_t w[5][C_N];
    // The figures are copied and cleared under the lock and logged after it, so merges do not wait
    // for the log. Clearing the seen ranges makes "again" mean again since the last line.
    plat_mutex_lock(&wbc_lock);
    memcpy(w, wbc, sizeof w);
    memset(wbc, 0, sizeof wbc);
    memset(wbc_seen, 0, sizeof wbc_seen);
    plat_mutex_unlock(&wbc_lock);
    for (int c = 0; c < 5; c++) {
        const uint64_t* v = w[c];
        if (!v[C_MERGES])
            continue;
        rt_log("mem: merged write-backs up to %d KiB since the last line: %llu (%llu nothing changed, %llu the same "
               "range again), %.1f MiB, GPU span %.1f MiB, GPU changed %.1f KiB, CPU changed %.1f KiB, %.2f ms",
               kLabels[c], (unsigned long long)v[C_MERGES], (unsigned long long)v[C_NONE],
               (unsigned long long)v[C_AGAIN], v[C_BYTES] / 1048576.0, v[C_SPAN] / 1048576.0, v[C_GPU] / 1024.0,
               v[C_CPU] / 1024.0, v[C_NS] / 1e6);
    }
}

void merge_test_reset(void)
{
    plat_mutex_lock(&wbc_lock);
    memset(wbc, 0, sizeof wbc);
    memset(wbc_seen, 0, sizeof wbc_seen);
    plat_mutex_unlock(&wbc_lock);
    // Back to -1, so the next merge reads the knobs anew.
    cw_mode.store(-1, std::memory_order_release);
    simd_mode.store(-1, std::memory_order_release);
    wbc_on.store(-1, std::memory_order_release);
    std::atomic_ref(merge_over).store(0, std::memory_order_relaxed);
}
