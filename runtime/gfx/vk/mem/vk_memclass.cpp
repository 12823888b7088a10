// The memory class (discrete or uma) and the memory mode (import, mirror,
// verify) with the settings of GPU memory read at the same time, the device
// record the memory threads use, and the "VRAM in use" query.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/mem/vk_mem_knobs.h"
#include "platform/platform.h"
#include "vk_mem_internal.h"

// Turns what Vulkan reports about a device, together with the text settings, into the memory class
// and mode that the rest of the folder works from. vk_mem_class_log rereads the settings, lets
// vk_mem_decide fill a VkMemDecision and log it, then copies that into these globals;
// vk_mem_decide itself writes only its out struct and the log. Separately, vk_mem_attach publishes
// a copy of the device record through g_attached, and vk_mem_vram sums the device-local heaps of
// that record. Its first query may settle the source from g_discrete, so the class has to be
// decided before it.
int g_discrete;
// Set for both the mirror and the verify mode; mirror_verify is set on top of it for verify.
int vk_mirror_on;
int mirror_verify;
// The nonzero starting values of these settings are the same as the defaults in vk_mem_decide, so
// a default has to be changed in both places.
int mirror_gap = 2;
int presnap_period_mode = 1;
int mirror_cpu_gen = 1;
int shadow_on;
// A plain int that is written and read through std::atomic_ref, because the resolve path loads it
// without a lock.
int shadow_live;
int shadow_cpu_gen = 1;
int freeze_idle = 60;
int ww_vol_mode;
int ww_vol_run = 4;
int ww_vol_reset = 30;
int vk_dirty_census;
int read_traps = 1;
int wb_defer = 1;

namespace {

// ---- The attached device --------------------------------------------------------

VkMemDev g_dev;
// The release store of 1 pairs with the acquire load in vk_mem_attached: a thread that reads 1
// also sees the g_dev copy made before it.
std::atomic<int> g_attached{0};

constexpr uint64_t kGiB = 1ull << 30;
constexpr double kMiB = 1048576.0;

const char* device_type_name(int t)
{
    // The order follows the VkPhysicalDeviceType values 0 to 4; a later value gives "unknown".
    static const char* const kNames[] = {"other", "integrated", "discrete", "virtual", "cpu"};
    return t >= 0 && t <= 4 ? kNames[t] : "unknown";
}

// ---- Settings as read, and the lines --------------------------------------------

struct Reader {
    // Borrowed, like ctx: both must outlive the Reader, which vk_mem_decide keeps on its stack.
    const VkMemClassSettings* set;
    VkMemLogFn log;
    void* ctx;

    // rt_knob's rule over the text: "0" off, "ab" 2, "ba" 3, other text on.
    static int knob(const char* v, const char* def) { return rt_knob_of(v, def); }
    // The format attribute counts the hidden this pointer as argument 1, hence 2 and 3.
    void line(const char* fmt, ...) const __attribute__((format(printf, 2, 3)))
    {
        if (!log)
            return;
        // Longer lines are cut at 2047 characters and still end in a zero.
        char buf[2048];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        log(ctx, buf);
    }
};

// A whole decimal number (optional sign); 0 when v is not one.
int whole(const char* v, long* out)
{
    if (!v || !*v)
        return 0;
    char* end = nullptr;
    // strtol saturates on overflow, so a huge number arrives as LONG_MAX and count_setting cuts it
    // down.
    long n = strtol(v, &end, 10);
    // Trailing text makes the whole value invalid: "12x" gives 0 and leaves *out untouched, so
    // callers must test the result before they read the number.
    if (end == v || *end)
        return 0;
    *out = n;
    return 1;
}

// A number setting with a default and "negative = 0".
int count_setting(const char* v, int def)
{
    long n;
    if (!whole(v, &n))
        return def;
    // "-5" gives 0, not the default; only text that is no number gives the default.
    if (n < 0)
        return 0;
    // The cap keeps the cast to int in range: 3000000000 becomes 1000000000.
    return n > 1000000000 ? 1000000000 : (int)n;
}

void class_lines(const Reader& r, const VkPhysicalDeviceProperties* p, const VkPhysicalDeviceMemoryProperties* m,
                 int discrete, const char* reason)
{
    char buf[2048];
    size_t n = 0;
    // Appends to buf at n. snprintf returns the length it wanted, so n can pass the end: at n =
    // 2040 a piece of 30 characters sets n to 2070. The test on n then turns later calls into
    // no-ops and keeps sizeof buf - n from wrapping.
    auto add = [&](const char* fmt, auto... a) {
        if (n < sizeof buf) {
            int k = snprintf(buf + n, sizeof buf - n, fmt, a...);
            if (k > 0)
                n += (size_t)k;
        }
    };
    add("mem: class %s (%s; device type %d %s, %s)", discrete ? "discrete" : "uma", reason, (int)p->deviceType,
        device_type_name((int)p->deviceType), p->deviceName);
    // The count is held to the size of the Vulkan array that the loop indexes.
    uint32_t nh = m->memoryHeapCount < VK_MAX_MEMORY_HEAPS ? m->memoryHeapCount : VK_MAX_MEMORY_HEAPS;
    for (uint32_t i = 0; i < nh; i++) {
        uint32_t f = m->memoryHeaps[i].flags;
        add("; heap %u %.0f MiB flags %#x%s%s", i, (double)m->memoryHeaps[i].size / kMiB, f,
            (f & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) ? " DEVICE_LOCAL" : "",
            (f & VK_MEMORY_HEAP_MULTI_INSTANCE_BIT) ? " MULTI_INSTANCE" : "");
    }
    // Passed through "%s" because buf holds the device's own name, in which a percent sign would
    // otherwise be read as a format.
    r.line("%s", buf);
    // The same buffer is written again from its start for the second line.
    n = 0;
    add("mem: types");
    uint32_t nt = m->memoryTypeCount < VK_MAX_MEMORY_TYPES ? m->memoryTypeCount : VK_MAX_MEMORY_TYPES;
    for (uint32_t i = 0; i < nt; i++) {
        uint32_t f = m->memoryTypes[i].propertyFlags;
        add("; %u heap %u flags %#x%s%s%s%s%s", i, m->memoryTypes[i].heapIndex, f,
            (f & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) ? " DEVICE_LOCAL" : "",
            (f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) ? " HOST_VISIBLE" : "",
            (f & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) ? " HOST_COHERENT" : "",
            (f & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) ? " HOST_CACHED" : "",
            (f & VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT) ? " LAZY" : "");
    }
    r.line("%s", buf);
}

void rt_sink(void*, const char* line) { rt_log("%s", line); }

// The VRAM source: -1 until decided.
std::atomic<int> g_vram_source{-1};

} // namespace

// ---- Device record ------------------------------------------------------------------

void vk_mem_attach(const VkMemDev* d)
{
    if (!d) {
        // A null record means detach.
        vk_mem_detach();
        return;
    }
    g_attached.store(0, std::memory_order_release);
    // Copied by value, so the caller's struct may go away afterwards. vk_mem_dev hands out a
    // pointer to this one copy, which the next attach overwrites in place.
    g_dev = *d;
    g_attached.store(1, std::memory_order_release);
}

void vk_mem_detach(void)
{
    // The record's content stays; only the flag makes vk_mem_dev return null.
    g_attached.store(0, std::memory_order_release);
}

int vk_mem_attached(void) { return g_attached.load(std::memory_order_acquire); }

const VkMemDev* vk_mem_dev(void) { return vk_mem_attached() ? &g_dev : nullptr; }

void vk_mem_budget_query(VkPhysicalDevice phys, VkPhysicalDeviceMemoryProperties2* mp,
                         VkPhysicalDeviceMemoryBudgetPropertiesEXT* mb)
{
    *mb = {};
    mb->sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    *mp = {};
    mp->sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    // Chaining mb lets one call fill both structs. The caller needs the memory budget extension on
    // the device, which vk_mem_vram checks through has_memory_budget, and mp keeps pointing at mb
    // after the return.
    mp->pNext = mb;
    vkGetPhysicalDeviceMemoryProperties2(phys, mp);
}

// ---- Class and mode -------------------------------------------------------------------

int vk_mem_class_of(const VkPhysicalDeviceProperties* p, const VkPhysicalDeviceMemoryProperties* m,
                    const char** reason)
{
    // Discrete needs three things: the device type, a device-local heap of at least 1 GiB and some
    // heap that is not device-local. A discrete type with an 8 GiB local and a 16 GiB host heap
    // gives 1; with only 256 MiB local it gives 0.
    int big_local = 0, host = 0;
    uint32_t nh = m->memoryHeapCount < VK_MAX_MEMORY_HEAPS ? m->memoryHeapCount : VK_MAX_MEMORY_HEAPS;
    for (uint32_t i = 0; i < nh; i++) {
        int local = (m->memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0;
        if (local && m->memoryHeaps[i].size >= kGiB)
            big_local = 1;
        if (!local)
            host = 1;
    }
    const char* why;
    int discrete = 0;
    // The first test that fails names the reason, so the order of the branches decides what the
    // log says.
    if (p->deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU)
        why = "integrated gpu";
    else if (p->deviceType != VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)
        why = "not a discrete gpu";
    else if (!big_local)
        why = "no device-local heap of 1 GiB or more";
    else if (!host)
        why = "every heap is device-local";
    else {
        why = "device-local heap separate from host memory";
        discrete = 1;
    }
    // The reason is optional, and it is a string literal, so it stays valid after the return.
    if (reason)
        *reason = why;
    return discrete;
}

void vk_mem_decide(const VkMemInputs* in, VkMemDecision* out, VkMemLogFn log, void* log_ctx)
{
    // Without settings from the caller the folder's last read settings are used; vk_mem_class_log
    // relies on that.
    Reader r{in->set ? in->set : &vk_mem_knobs().cls, log, log_ctx};
    const VkMemClassSettings& st = *r.set;
    memset(out, 0, sizeof *out);
    out->discrete = vk_mem_class_of(in->props, in->mem, &out->class_reason);
    class_lines(r, in->props, in->mem, out->discrete, out->class_reason);

    // The mode.
    const char* mv = st.memory.get();
    // An empty setting counts as unset.
    if (!mv || !*mv)
        mv = "auto";
    if (strcmp(mv, "import") == 0) {
        out->mode = VK_MEM_IMPORT;
        out->mode_reason = "QELT_MEMORY=import";
    } else if (strcmp(mv, "mirror") == 0) {
        out->mode = VK_MEM_MIRROR;
        out->mode_reason = "QELT_MEMORY=mirror";
    } else if (strcmp(mv, "verify") == 0) {
        out->mode = VK_MEM_VERIFY;
        out->mode_reason = "QELT_MEMORY=verify";
    } else {
        // Unknown text is reported and then handled as auto: mirror on a discrete device, import
        // on uma.
        if (strcmp(mv, "auto") != 0)
            r.line("mem: QELT_MEMORY=%s is not import, mirror, verify or auto: auto", mv);
        out->mode = out->discrete ? VK_MEM_MIRROR : VK_MEM_IMPORT;
        out->mode_reason = out->discrete ? "auto, discrete gpu" : "auto, uma";
    }

    // The other settings, in the order they are read.
    out->mirror_gap = count_setting(st.mirror_gap.get(), 2);
    // Any value but 1 is logged. 0 takes the first behaviour in the line throughout, while 2 and 3
    // switch between the two by A and B block.
    out->presnap_period_mode = r.knob(st.presnap_period.get(), "1");
    if (out->presnap_period_mode != 1)
        r.line("mem: mirror pre-snap: the pools synced in the submission before%s (QELT_PRESNAP_PERIOD)",
               out->presnap_period_mode == 2   ? " in the A blocks, each pool's own sync period in the B blocks"
               : out->presnap_period_mode == 3 ? " in the B blocks, each pool's own sync period in the A blocks"
                                               : "");
    out->mirror_cpu_gen = r.knob(st.mirror_cpu_gen.get(), "1");
    out->shadow_cpu_gen = r.knob(st.shadow_cpu_gen.get(), "1");
    out->freeze_idle = count_setting(st.freeze_idle.get(), 60);
    out->ww_vol_mode = r.knob(st.ww_volatile.get(), "0");
    const char* v = st.ww_volatile_run.get();
    long n;
    out->ww_vol_run = 4;
    if (v && *v) {
        // n is set only when whole succeeds, so the order of these tests matters. "0" and "256"
        // both keep 4 and log a line.
        if (whole(v, &n) && n >= 1 && n <= 255)
            out->ww_vol_run = (int)n;
        else
            r.line("mem: QELT_WW_VOLATILE_RUN=%s is not 1-255: 4", v);
    }
    v = st.ww_volatile_reset.get();
    out->ww_vol_reset = 30;
    if (v && *v) {
        // Unlike count_setting, zero and negative numbers are refused here and leave 30.
        if (whole(v, &n) && n >= 1)
            out->ww_vol_reset = n > 1000000000 ? 1000000000 : (int)n;
        else
            r.line("mem: QELT_WW_VOLATILE_RESET=%s is not 1 or more: 30", v);
    }
    // Silent at the defaults. With only the run changed, say to 7, the mode is still 0 and the
    // line says the feature is off.
    if (out->ww_vol_mode != 0 || out->ww_vol_run != 4 || out->ww_vol_reset != 30) {
        if (out->ww_vol_mode)
            r.line("mem: volatile write-watch regions%s: peeked after %d snapshots in a row that found pages, a "
                   "reset every %d submissions (QELT_WW_VOLATILE)",
                   out->ww_vol_mode == 2 ? " in the B blocks" : out->ww_vol_mode == 3 ? " in the A blocks" : "",
                   out->ww_vol_run, out->ww_vol_reset);
        else
            r.line("mem: volatile write-watch regions off (QELT_WW_VOLATILE)");
    }

    // Shadow storage.
    int def_on = !(out->discrete && in->driver_id == VK_DRIVER_ID_NVIDIA_PROPRIETARY);
    // Unset or empty takes def_on, which is 0 only for that one driver on a discrete device. "0"
    // turns shadows off without a line, and other text turns them on whatever the driver.
    const char* sv = st.shadow.get();
    static const char kShadowLine[] =
        "mem: shadow storage: CPU-visible pools are host-visible copies of guest memory, not imports";
    if (!sv || !*sv) {
        out->shadow_on = def_on;
        out->shadow_live = def_on;
        if (def_on)
            r.line("%s", kShadowLine);
        else
            r.line("mem: shadow storage off: NVIDIA's driver on a discrete GPU imports the CPU-visible pools "
                   "(QELT_SHADOW=1 turns it on)");
    } else if (strcmp(sv, "0") == 0) {
        out->shadow_on = 0;
        out->shadow_live = 0;
    } else {
        out->shadow_on = 1;
        out->shadow_live = 1;
        r.line("%s (QELT_SHADOW)", kShadowLine);
    }

    // Census, read traps, write-back deferral.
    const char* dc = st.dirty_census.get();
    // Needs both a setting other than "0" and the performance trace; one alone leaves it off.
    out->dirty_census = dc && *dc && strcmp(dc, "0") != 0 && in->trace_perf;
    const char* rt = st.read_traps.get();
    // On unless the text is exactly "0", so unset and empty mean on.
    out->read_traps = !(rt && strcmp(rt, "0") == 0);
    out->wb_defer = r.knob(st.shadow_wb_defer.get(), "1");
    // wb_defer is read in any case, but its line is logged only when there are shadows to write
    // back.
    if (out->shadow_on)
        r.line("mem: fence write-backs %s shadow_lock (QELT_SHADOW_WB_DEFER)",
               out->wb_defer == 2   ? "queued while another thread holds it in the B blocks; else wait for"
               : out->wb_defer != 0 ? "queued while another thread holds"
                                    : "wait for");

    // Indexed by the mode value, so the names must keep the order of the mode constants.
    static const char* const kModeName[] = {"import", "mirror", "verify"};
    r.line("mem: mode %s (%s): %s", kModeName[out->mode], out->mode_reason,
           out->mode == VK_MEM_IMPORT ? "every CPU-visible pool is imported host memory"
                                      : "pools used as buffers get a device-local mirror");
}

void vk_mem_class_log(const VkPhysicalDeviceProperties* p, const VkPhysicalDeviceMemoryProperties* m,
                      uint32_t driver_id)
{
    // Each device reads the folder's settings afresh: this is the folder's
    // first call of a device creation.
    vk_mem_knobs_read();
    back_device_reset();
    zc_device_reset();
    VkMemInputs in{p, m, driver_id, (rt_trace & RT_TRACE_PERF) != 0, nullptr};
    VkMemDecision d;
    vk_mem_decide(&in, &d, rt_sink, nullptr);
    g_discrete = d.discrete;
    vk_mirror_on = d.mode != VK_MEM_IMPORT;
    mirror_verify = d.mode == VK_MEM_VERIFY;
    mirror_gap = d.mirror_gap;
    presnap_period_mode = d.presnap_period_mode;
    mirror_cpu_gen = d.mirror_cpu_gen;
    shadow_on = d.shadow_on;
    // A failed import of an earlier device does not make this one's shadows live.
    std::atomic_ref(shadow_live).store(d.shadow_live ? 1 : 0, std::memory_order_release);
    shadow_cpu_gen = d.shadow_cpu_gen;
    freeze_idle = d.freeze_idle;
    ww_vol_mode = d.ww_vol_mode;
    ww_vol_run = d.ww_vol_run;
    ww_vol_reset = d.ww_vol_reset;
    vk_dirty_census = d.dirty_census;
    read_traps = d.read_traps;
    wb_defer = d.wb_defer;
}

int vk_mem_shadow_on(void) { return shadow_on; }

// ---- VRAM in use ---------------------------------------------------------------------

int vk_mem_vram_source_of(const char* v, int discrete)
{
    // Returns 0 for the driver's count, 1 for VMA's and 2 for a switch by A/B block. Null or other
    // text goes by class: VMA on a discrete device, the driver on uma.
    if (v && strcmp(v, "driver") == 0)
        return 0;
    if (v && strcmp(v, "vma") == 0)
        return 1;
    if (v && strcmp(v, "ab") == 0)
        return 2;
    return discrete ? 1 : 0;
}

int vk_mem_vram_of(const VkPhysicalDeviceMemoryProperties* m, const VkPhysicalDeviceMemoryBudgetPropertiesEXT* drv,
                   const VmaBudget* vma, int use_vma, uint64_t* used, uint64_t* budget)
{
    *used = 0;
    *budget = 0;
    // drv and vma are indexed by heap number, so each needs an entry for every heap counted here.
    uint32_t nh = m->memoryHeapCount < VK_MAX_MEMORY_HEAPS ? m->memoryHeapCount : VK_MAX_MEMORY_HEAPS;
    for (uint32_t i = 0; i < nh; i++) {
        if (!(m->memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT))
            continue;
        // Take one local heap of 8 GiB with a driver budget of 7, driver usage of 2 and VMA blocks
        // of 1.5. With drv the answer is 2 of 7, or 1.5 of 7 with use_vma; without drv it is 1.5
        // of 8.
        if (drv) {
            *budget += drv->heapBudget[i];
            *used += use_vma ? (vma ? vma[i].statistics.blockBytes : 0) : drv->heapUsage[i];
        } else {
            *budget += m->memoryHeaps[i].size;
            *used += vma ? vma[i].statistics.blockBytes : 0;
        }
    }
    // Becomes the caller's "exact" flag: it tells that the driver's budget was used, whichever
    // source counted the usage.
    return drv ? 1 : 0;
}

int vk_mem_vram(uint64_t* used, uint64_t* budget, int* exact)
{
    // Without an attached device and allocator these zeros are the answer and the function returns
    // 0.
    uint64_t u = 0, b = 0;
    int e = 0;
    const VkMemDev* d = vk_mem_dev();
    if (d && d->vma) {
        VmaBudget vb[VK_MAX_MEMORY_HEAPS] = {};
        vmaGetHeapBudgets(d->vma, vb);
        if (d->has_memory_budget) {
            int src = g_vram_source.load(std::memory_order_acquire);
            if (src < 0) {
                int want = vk_mem_vram_source_of(vk_mem_knobs().vram_used.get(), g_discrete);
                int expected = -1;
                // Several threads may get here at once; the exchange lets one of them set the
                // source and log it. The others load the winner's choice below. It is never set
                // back to -1 here, so later devices keep it.
                if (g_vram_source.compare_exchange_strong(expected, want))
                    rt_log("mem: VRAM in use counted from %s (QELT_VRAM_USED)",
                           want == 0   ? "the driver's heap usage"
                           : want == 1 ? "VMA's device-local blocks"
                                       : "VMA in the B blocks, the driver in the A blocks");
                src = g_vram_source.load(std::memory_order_acquire);
            }
            VkPhysicalDeviceMemoryBudgetPropertiesEXT mb;
            VkPhysicalDeviceMemoryProperties2 mp;
            vk_mem_budget_query(d->phys, &mp, &mb);
            // Source 2 is settled again at each query by the block running at that moment.
            int use_vma = src == 1 || (src == 2 && rt_ab());
            e = vk_mem_vram_of(&d->mem_props, &mb, vb, use_vma, &u, &b);
        } else {
            // Without the budget extension the heap size stands in for the budget and VMA's blocks
            // for the usage.
            e = vk_mem_vram_of(&d->mem_props, nullptr, vb, 1, &u, &b);
        }
    }
    // Each of the three outputs may be null.
    if (used)
        *used = u;
    if (budget)
        *budget = b;
    if (exact)
        *exact = e;
    return b != 0;
}
