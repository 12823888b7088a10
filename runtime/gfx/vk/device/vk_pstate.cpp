// AMD GPU clocks. The frame chain keeps an AMD GPU about half busy, and
// amdgpu then tends to leave it at its lowest clock. An amdgpu context of our
// own (libdrm_amdgpu, loaded at run time) holds a stable power state: the
// peak on discrete GPUs, the standard state on the Steam Deck, per A/B block,
// or adaptively between the two. The GPU's power caps are reported from sysfs
// whenever they change.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/device/vk_pstate_int.h"
#include "platform/platform.h"

// At init the GPU's render node is looked up in sysfs, a level or policy is chosen from the knob,
// and an amdgpu context is opened to hold it. A fixed level is set once, the A/B policy switches
// in vk_pstate_frame, and the adaptive one runs on a thread of its own that samples the GPU wait
// twice a second. All of them go through set_level, and the context pointer is the shared switch:
// once it is null, no level is set any more. The power caps are watched separately, even when the
// clocks are left alone.
const char* vk_pstate_drm_root = "/sys/class/drm";
const char* vk_pstate_dev_root = "/dev/dri";
const char* vk_pstate_lib = "libdrm_amdgpu.so.1";

namespace {

// The amdgpu context interface: the stable pstate levels and the operation
// that sets one.
constexpr uint32_t PSTATE_NONE = 0, PSTATE_STANDARD = 1, PSTATE_PEAK = 4;
constexpr uint32_t OP_SET_STABLE_PSTATE = 6;
constexpr uint64_t SEC = 1000000000ull;

typedef int (*DevInitFn)(int fd, uint32_t* major, uint32_t* minor, void** dev);
typedef int (*CtxCreateFn)(void* dev, void** ctx);
typedef int (*StablePstateFn)(void* ctx, uint32_t op, uint32_t flags, uint32_t* out_flags);

// mode is the policy: 1 or 4 a fixed level, 0 off, -1 by A/B block, -2 adaptive. set is the last
// level accepted. set and ctx are atomic because the adaptive thread uses them beside the frame's;
// op is filled in before ctx is stored, so a non-null ctx implies a usable op.
struct {
    int mode;
    std::atomic<int> set;
    std::atomic<void*> ctx;
    StablePstateFn op;
} g_pstate;

// An empty dir means no hwmon folder was found and turns the cap reports off; a cap of -1 means
// its file is absent or unreadable.
struct {
    char dir[300];
    long cap[2];
    uint32_t frames;
} P = {"", {-1, -1}, 0};

// Sets a level on the context; a refusal is logged and drops the context.
int set_level(int level)
{
    void* ctx = g_pstate.ctx.load();
    if (!ctx)
        return 0;
    uint32_t out = 0;
    int r = g_pstate.op(ctx, OP_SET_STABLE_PSTATE, (uint32_t)level, &out);
    if (r != 0) {
        rt_log("vk: GPU clocks: the stable pstate %d was refused (%d%s); amdgpu chooses them", level, r,
               r == -16 ? ": another process holds one" : "");
        // Dropping the context makes the refusal final: later calls return 0 at once, the adaptive
        // thread leaves its loop, and the failure is logged once instead of at each try.
        g_pstate.ctx.store(nullptr);
        return 0;
    }
    g_pstate.set.store(level);
    return 1;
}

// The first line of a file without its newline; empty when unreadable.
void read_line(const char* path, char* out, size_t n)
{
    out[0] = 0;
    FILE* f = fopen(path, "re");
    if (!f)
        return;
    if (!fgets(out, (int)n, f))
        out[0] = 0;
    fclose(f);
    // Cuts at the newline, or at the terminator when there is none, so the result compares
    // directly with words such as "auto".
    out[strcspn(out, "\n")] = 0;
}

// hwmon gives power in microwatts: "15000000" is 15 W. A missing file or text that does not begin
// with a digit gives -1, which keeps it apart from a real cap of 0.
long read_cap(const char* name)
{
    char path[400], line[64];
    snprintf(path, sizeof path, "%s/%s", P.dir, name);
    read_line(path, line, sizeof line);
    if (line[0] < '0' || line[0] > '9')
        return -1;
    return strtol(line, nullptr, 10);
}

void caps_check(void)
{
    long cap[2] = {read_cap("power1_cap"), read_cap("power2_cap")};
    if (cap[0] == P.cap[0] && cap[1] == P.cap[1])
        return;
    // Stored before the test for absent caps, so caps that vanish are noted silently and are
    // logged again if they come back.
    P.cap[0] = cap[0];
    P.cap[1] = cap[1];
    if (cap[0] < 0 && cap[1] < 0)
        return;
    char line[200] = "";
    size_t len = 0;
    int lowered = 0, any = 0;
    for (int i = 0; i < 2; i++) {
        if (cap[i] < 0)
            continue;
        char name[32];
        snprintf(name, sizeof name, "power%d_cap_default", i + 1);
        long def = read_cap(name);
        int n = def > 0 ? snprintf(line + len, sizeof line - len, "%spower%d %.1f W (default %.1f W)", any ? ", " : "",
                                   i + 1, cap[i] / 1e6, def / 1e6)
                        : snprintf(line + len, sizeof line - len, "%spower%d %.1f W", any ? ", " : "", i + 1,
                                   cap[i] / 1e6);
        // snprintf returns the length it wanted, not what it wrote. Without the clamp a cut-off
        // line would push len past the buffer and make the next size wrap around; at 190 + 30 it
        // stops at 199.
        if (n > 0)
            len = len + (size_t)n < sizeof line ? len + (size_t)n : sizeof line - 1;
        any = 1;
        // Needs a known default: 12 W against a default of 15 W counts as lowered, while a cap
        // without a default file is only printed.
        if (def > 0 && cap[i] < def)
            lowered = 1;
    }
    rt_log("vk: GPU power caps: %s%s", line,
           lowered ? ": below the default, the GPU and the CPU run slower (a TDP limit such as Steam's)" : "");
}

// The render node whose uevent names this GPU (and its slot when known).
int find_node(const PstateGpu* g, char* node, size_t n)
{
    // The entry's name serves twice: here for the sysfs paths and later for the device node to
    // open. Entries other than renderD are skipped.
    DIR* d = opendir(vk_pstate_drm_root);
    if (!d)
        return 0;
    int found = 0;
    struct dirent* de;
    while (!found && (de = readdir(d)) != nullptr) {
        if (strncmp(de->d_name, "renderD", 7) != 0)
            continue;
        char path[600], line[128];
        snprintf(path, sizeof path, "%s/%s/device/uevent", vk_pstate_drm_root, de->d_name);
        FILE* f = fopen(path, "re");
        if (!f)
            continue;
        unsigned vendor = 0, device = 0;
        int ids = 0, slot = 0;
        while (fgets(line, sizeof line, f)) {
            line[strcspn(line, "\n")] = 0;
            // Both IDs are read as hexadecimal, as sysfs writes them.
            if (sscanf(line, "PCI_ID=%x:%x", &vendor, &device) == 2)
                ids = 1;
            else if (!strncmp(line, "PCI_SLOT_NAME=", 14) && g->pci[0] && !strcmp(line + 14, g->pci))
                slot = 1;
        }
        fclose(f);
        // With a known slot the slot must match too, which tells two identical cards apart;
        // without one, the first node with the right IDs wins.
        if (ids && vendor == g->vendor && device == g->device && (slot || !g->pci[0])) {
            snprintf(node, n, "%s", de->d_name);
            found = 1;
        }
    }
    closedir(d);
    return found;
}

// The hwmon number is not fixed, so the folder is scanned and its first hwmon entry taken. The
// caps are then logged at once, since the stored ones still stand at -1.
void find_hwmon(const char* node)
{
    char path[600];
    snprintf(path, sizeof path, "%s/%s/device/hwmon", vk_pstate_drm_root, node);
    DIR* d = opendir(path);
    if (!d)
        return;
    struct dirent* de;
    while ((de = readdir(d)) != nullptr)
        if (!strncmp(de->d_name, "hwmon", 5)) {
            size_t a = strlen(path), b = strlen(de->d_name);
            // The strict comparison leaves room for the terminator copied with the name; a path
            // that does not fit leaves dir empty, and with it the reports off.
            if (a + 1 + b < sizeof P.dir) {
                memcpy(P.dir, path, a);
                P.dir[a] = '/';
                memcpy(P.dir + a + 1, de->d_name, b + 1);
            }
            break;
        }
    closedir(d);
    if (P.dir[0])
        caps_check();
}

// The context of our own, or the reason there is none.
const char* open_context(const char* node)
{
    // Returns null on success, otherwise the text for the log. The library stays loaded because op
    // points into it for as long as levels are set.
    void* lib = dlopen(vk_pstate_lib, RTLD_NOW);
    if (!lib)
        return "no libdrm_amdgpu.so.1";
    DevInitFn dev_init = (DevInitFn)dlsym(lib, "amdgpu_device_initialize");
    CtxCreateFn ctx_create = (CtxCreateFn)dlsym(lib, "amdgpu_cs_ctx_create");
    g_pstate.op = (StablePstateFn)dlsym(lib, "amdgpu_cs_ctx_stable_pstate");
    if (!dev_init || !ctx_create || !g_pstate.op)
        return "libdrm_amdgpu without stable pstates (before 2.4.110)";
    char path[400];
    snprintf(path, sizeof path, "%s/%s", vk_pstate_dev_root, node);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return "the render node did not open";
    uint32_t major = 0, minor = 0;
    void* dev = nullptr;
    int r = dev_init(fd, &major, &minor, &dev);
    close(fd);   // the device keeps its own descriptor
    if (r != 0 || !dev)
        return "amdgpu_device_initialize failed";
    void* ctx = nullptr;
    if (ctx_create(dev, &ctx) != 0 || !ctx)
        return "amdgpu_cs_ctx_create failed";
    // Stored last, when the device, the context and op are all ready, because other threads take a
    // non-null ctx as leave to call op.
    g_pstate.ctx.store(ctx);
    return nullptr;
}

// Set up by init before the adaptive thread starts and used only by that thread afterwards, so it
// needs no lock.
PstateAdapt g_adapt;

void adapt_worker(void*)
{
    uint64_t last = plat_now_ns(), fence = perf_fence_total();
    while (g_pstate.ctx.load()) {
        plat_wait_ns(SEC / 2);
        uint64_t now = plat_now_ns(), f = perf_fence_total();
        // The share is the growth of the fence wait over the time passed: 60 ms in 500 ms give
        // 0.12. The test avoids a division by zero when the clock did not advance.
        double share = now > last ? (double)(f - fence) / (double)(now - last) : 0.0;
        last = now;
        fence = f;
        int level = pstate_adapt_sample(&g_adapt, now, share);
        if (level)
            set_level(level);
    }
}

} // namespace

void pstate_adapt_start(PstateAdapt* a, uint64_t now)
{
    *a = PstateAdapt{};
    a->level = PSTATE_STANDARD;
    a->changed = now;
    a->hold = 30 * SEC;
}

// At the standard level four samples make a look, and two looks in a row above 10% lead to the
// peak. At the peak the samples are ignored until the hold runs out, then the standard is tried
// again.
int pstate_adapt_sample(PstateAdapt* a, uint64_t now, double share)
{
    // A sample this close to a change would mostly measure the level before it.
    if (now < a->changed + SEC / 2)
        return 0;
    if (a->level == PSTATE_PEAK) {
        if (now - a->changed < a->hold)
            return 0;
        rt_log("vk: GPU clocks: adaptive: standard (tried after %.0f s at the peak)", a->hold / 1e9);
        a->level = PSTATE_STANDARD;
        a->changed = now;
        a->back = 1;
        a->sum = 0;
        a->n = 0;
        a->strikes = 0;
        return PSTATE_STANDARD;
    }
    // The cap keeps one spike from deciding a look: 0.05 three times and 0.9 once average 0.075,
    // where the raw values would give 0.26.
    a->sum += share < 0.15 ? share : 0.15;
    if (++a->n < 4)
        return 0;
    double mean = a->sum / 4;
    a->sum = 0;
    a->n = 0;
    // The small margin makes an average of exactly 10% count as not above it in spite of rounding.
    if (mean <= 0.100000001) {
        a->strikes = 0;
        return 0;
    }
    if (++a->strikes < 2)
        return 0;
    uint64_t prev = a->hold < 120 * SEC ? a->hold : 120 * SEC;
    // If the standard level lasted at most 6 s after a peak, the next hold doubles: 30, 60, 120,
    // then 240 s, where the limit on prev keeps it. A longer stay, or the first peak, starts at 30
    // s. Two bad looks take about 4 s, so a GPU that needs the peak straight away falls within the
    // window.
    a->hold = a->back && now - a->changed < 6000000001ull ? 2 * prev : 30 * SEC;
    rt_log("vk: GPU clocks: adaptive: peak (the render thread waited for the GPU %.1f%% of the last look; held %.0f s "
           "before the standard is tried again)",
           mean * 100, a->hold / 1e9);
    a->level = PSTATE_PEAK;
    a->changed = now;
    a->strikes = 0;
    return PSTATE_PEAK;
}

int vk_pstate_has_context(void) { return g_pstate.ctx.load() != nullptr; }

void vk_pstate_init_gpu(const PstateGpu* g)
{
    if (g->vendor != 0x1002)
        return;
    const char* v = vk_device_knobs().gpu_clocks.get();
    const char* shown = v && *v ? v : "auto";
    // Automatic choice: the peak on a discrete GPU, the standard level on an integrated one whose
    // name contains VANGOGH, otherwise off. A word the knob does not know also ends up off.
    if (!v || !*v || !strcmp(v, "auto"))
        g_pstate.mode = g->discrete ? 4 : g->name && strstr(g->name, "VANGOGH") ? 1 : 0;
    else if (!strcmp(v, "peak") || !strcmp(v, "1"))
        g_pstate.mode = 4;
    else if (!strcmp(v, "standard"))
        g_pstate.mode = 1;
    else if (!strcmp(v, "adaptive"))
        g_pstate.mode = -2;
    else if (!strcmp(v, "ab"))
        g_pstate.mode = -1;
    else
        g_pstate.mode = 0;

    char node[256] = "";
    // Done before the test for mode 0, so the power caps are reported even when the clocks are
    // left to amdgpu.
    int have_node = find_node(g, node, sizeof node);
    if (have_node)
        find_hwmon(node);
    if (g_pstate.mode == 0) {
        rt_log("vk: GPU clocks chosen by amdgpu (QELT_GPU_CLOCKS=%s%s)", shown,
               g->discrete ? "" : ": off on an integrated GPU, whose CPU loses power to it");
        return;
    }
    if (!have_node) {
        rt_log("vk: GPU clocks: no render node for this GPU; amdgpu chooses them");
        return;
    }
    char path[600], level[64];
    snprintf(path, sizeof path, "%s/%s/device/power_dpm_force_performance_level", vk_pstate_drm_root, node);
    read_line(path, level, sizeof level);
    // Any level but "auto" was set by someone else and is respected. An unreadable file gives an
    // empty text and does not stop the hold.
    if (level[0] && strcmp(level, "auto") != 0) {
        rt_log("vk: GPU clocks left at the level set on this PC (%s: LACT, CoreCtrl, SteamOS or by hand), not held",
               level);
        return;
    }
    if (const char* why = open_context(node)) {
        rt_log("vk: GPU clocks: no amdgpu context of our own (%s); amdgpu chooses them", why);
        return;
    }
    if (g_pstate.mode == -2) {
        // The adaptive rule assumes that the standard level is in force when it starts, so that is
        // set first; if the thread cannot be started, this level simply stays.
        if (!set_level(PSTATE_STANDARD))
            return;
        pstate_adapt_start(&g_adapt, plat_now_ns());
        if (!plat_thread_spawn(adapt_worker, nullptr, "gpu clocks", 0))
            rt_log("vk: GPU clocks: no thread for QELT_GPU_CLOCKS=adaptive; held at the standard stable pstate");
        else
            rt_log("vk: GPU clocks: adaptive: the standard stable pstate, the peak while the render thread waits "
                   "for the GPU more than %.0f%% of the time (QELT_GPU_CLOCKS=adaptive)",
                   10.0);
        return;
    }
    // Only a fixed mode sets its level here; in A/B mode the first level comes from
    // vk_pstate_frame.
    if (g_pstate.mode > 0 && g_pstate.set.load() != g_pstate.mode)
        set_level(g_pstate.mode);
    // Checked again because a refusal in set_level drops the context, and then nothing is held to
    // report.
    if (g_pstate.ctx.load())
        rt_log("vk: GPU clocks held at the %s stable pstate%s (QELT_GPU_CLOCKS: amdgpu left a GPU this frame chain "
               "keeps half busy at its lowest clock)",
               g_pstate.mode == 1 ? "standard" : "peak", g_pstate.mode == -1 ? " in the B blocks" : "");
}

void vk_pstate_init(VkPhysicalDevice phys)
{
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(phys, &props);
    if (props.vendorID != 0x1002)
        return;
    PstateGpu g{};
    g.vendor = props.vendorID;
    g.device = props.deviceID;
    g.discrete = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    // Points into props, which outlives the call to vk_pstate_init_gpu below; the name must not be
    // kept beyond it.
    g.name = props.deviceName;
    uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, nullptr);
    VkExtensionProperties* ext = n ? (VkExtensionProperties*)calloc(n, sizeof *ext) : nullptr;
    int pci = 0;
    // Errors are negative, so this also accepts VK_INCOMPLETE; n then holds the number of entries
    // written, which bounds the loop.
    if (ext && vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, ext) >= 0)
        for (uint32_t i = 0; i < n && !pci; i++)
            pci = !strcmp(ext[i].extensionName, VK_EXT_PCI_BUS_INFO_EXTENSION_NAME);
    free(ext);
    if (pci) {
        VkPhysicalDevicePCIBusInfoPropertiesEXT bus{};
        bus.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PCI_BUS_INFO_PROPERTIES_EXT;
        VkPhysicalDeviceProperties2 p2{};
        p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        p2.pNext = &bus;
        vkGetPhysicalDeviceProperties2(phys, &p2);
        // Written the way sysfs spells a slot, such as 0000:03:00.0, because find_node compares
        // the strings exactly. The masks hold the text to 12 characters, which fit in pci with the
        // terminator.
        snprintf(g.pci, sizeof g.pci, "%04x:%02x:%02x.%x", bus.pciDomain & 0xFFFF, bus.pciBus & 0xFF,
                 bus.pciDevice & 0xFF, bus.pciFunction & 0xF);
    }
    vk_pstate_init_gpu(&g);
}

void vk_pstate_frame(void)
{
    if (g_pstate.mode == -1 && g_pstate.ctx.load()) {
        int level = rt_ab() ? (int)PSTATE_PEAK : (int)PSTATE_NONE;
        // The driver is called only at a block's edge; set starts at 0, the level of the A blocks,
        // so a run that begins in one makes no call.
        if (level != g_pstate.set.load())
            set_level(level);
    }
    // The cap files are read on every 300th frame only, which keeps the file access off the other
    // frames.
    if (P.dir[0] && ++P.frames % 300 == 0)
        caps_check();
}

void vk_pstate_shutdown(void) {}
void vk_pstate_activity(void) {}
