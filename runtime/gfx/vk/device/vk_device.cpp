// The Vulkan context: instance, GPU choice, device with its optional
// extensions, allocator, timeline; its destruction; the validation messages
// and the device self-test.
// Vulkan records are written {sType} with the rest zeroed.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "core/base/host.h"
#include "core/boot/modes.h"
#include "core/diag/diag.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_int.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/device/vk_ext_local.h"
#include "gfx/vk/device/vk_gpu_check.h"
#include "platform/platform.h"

// ---- Parts of the program this file calls that may not be in the build ---------------
// Each answers "off" while absent (see the report of the weak references).
// The window (instance extensions and presentation support).
// The swapchain and present: the window's Vulkan objects.
// Upscaling, frame generation and latency.
// Diagnostics and capture.

std::atomic<uint64_t> vk_destroy_gen{0};

VkDeviceHooks vk_device_hooks;

namespace {

// The one context. It is zeroed before each build and after each destruction, and handles are
// tested against null during teardown, so a half-built context can be destroyed too.
VkCtx g_vk;
// Set to 1 only after device, allocator and timeline exist. vk_ctx tests it without the lock, so
// its release store is what makes the filled g_vk visible to other threads.
std::atomic<int> g_ready{0};
// Serialises building and destroying the context, the offscreen switch and reads of g_failure.
// Functions whose names end in _locked expect the caller to hold it.
PlatMutex g_lock;
// Errors counted on contexts already destroyed; the live context keeps its own count, which is
// added here before g_vk is zeroed.
std::atomic<long> g_errors_total{0};
VkMsgTable g_msgs;

// The order matters: choose_gpu and create_device use index 0 as the swapchain, which is waived
// offscreen, and index 1 as push descriptors, which are required either way.
constexpr const char* k_required_ext[2] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};
constexpr const char* k_layer = "VK_LAYER_KHRONOS_validation";

int fg_wanted(void) { return vk_fg_wanted(); }

// ---- Timed allocation ---------------------------------------------------------------
std::atomic<uint64_t> g_alloc_ns, g_alloc_bytes, g_alloc_slow;

// Stands in for vkAllocateMemory inside the memory allocator, so the allocations it makes are
// timed here. The result is handed back unchanged.
VKAPI_ATTR VkResult VKAPI_CALL timed_alloc(VkDevice dev, const VkMemoryAllocateInfo* info,
                                           const VkAllocationCallbacks* cb, VkDeviceMemory* mem)
{
    if (g_vk.has_memory_priority)
        for (const VkBaseInStructure* s = (const VkBaseInStructure*)info->pNext; s; s = s->pNext)
            if (s->sType == VK_STRUCTURE_TYPE_MEMORY_PRIORITY_ALLOCATE_INFO_EXT) {
                // A zeroed VmaAllocationCreateInfo carries priority 0, the lowest there is. Such
                // requests are moved to 0.5, Vulkan's default, by writing into the caller's record
                // before the call.
                auto* p = (VkMemoryPriorityAllocateInfoEXT*)s;
                if (p->priority <= 0.0f)
                    p->priority = 0.5f;
            }
    uint64_t t0 = plat_now_ns();
    VkResult r = vkAllocateMemory(dev, info, cb, mem);
    uint64_t dt = plat_now_ns() - t0;
    // fetch_add returns the value from before the addition, so dt is added again to get the total
    // including this call.
    uint64_t ns = g_alloc_ns.fetch_add(dt) + dt;
    uint64_t bytes = g_alloc_bytes.fetch_add(info->allocationSize) + info->allocationSize;
    // Five milliseconds or more counts as slow.
    if (dt >= 5000000) {
        uint64_t slow = g_alloc_slow.fetch_add(1) + 1;
        // The first eight slow calls are logged, then only those whose number is a power of two
        // (16, 32, 64 and so on), so that a long run does not flood the log.
        if (slow <= 8 || (slow & (slow - 1)) == 0) {
            char name[32] = "";
            pthread_getname_np(pthread_self(), name, sizeof name);
            rt_log("vk: vkAllocateMemory of %.1f MiB (type %u) took %.1f ms on thread %u %s (%lld slow; %.0f ms for "
                   "%.0f MiB in all so far)",
                   info->allocationSize / 1048576.0, info->memoryTypeIndex, dt / 1e6, plat_thread_id(), name,
                   (long long)slow, ns / 1e6, bytes / 1048576.0);
        }
    }
    return r;
}

// The hook is told the handle before the buffer is destroyed. Afterwards the driver may give the
// same handle value to a new buffer, and a note made then could hit the wrong one.
VKAPI_ATTR void VKAPI_CALL vk_destroy_counted_buffer(VkDevice dev, VkBuffer b, const VkAllocationCallbacks* cb)
{
    vk_hook(vk_device_hooks.destroy_note, (uint64_t)b);
    vkDestroyBuffer(dev, b, cb);
}

// ---- Extension lists ----------------------------------------------------------------
struct Offered {
    VkExtensionProperties* e = nullptr;
    uint32_t n = 0;
    // The list is owned here and freed once, so an Offered is passed by pointer or reference; a
    // copy would free the same list twice.
    ~Offered() { free(e); }
    int has(const char* name) const
    {
        for (uint32_t i = 0; i < n; i++)
            if (!strcmp(e[i].extensionName, name))
                return 1;
        return 0;
    }
    // Returns 0 when the extension is not offered.
    uint32_t spec(const char* name) const
    {
        for (uint32_t i = 0; i < n; i++)
            if (!strcmp(e[i].extensionName, name))
                return e[i].specVersion;
        return 0;
    }
};

// Expects an empty Offered, since a list already held would be overwritten without being freed. A
// failed second query leaves a list of no entries, and has() then answers 0 for every name.
void device_exts(VkPhysicalDevice pd, Offered* o)
{
    uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, nullptr);
    o->e = (VkExtensionProperties*)calloc(n ? n : 1, sizeof *o->e);
    if (!o->e)
        rt_fatal("vk: out of memory for the device extension list");
    if (vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, o->e) < 0)
        n = 0;
    o->n = n;
}

// 1 once vk_set_offscreen was called: the context is made without the window.
int g_offscreen;

// A family with the graphics and compute bits that can present (offscreen:
// any such family).
int gfx_present_family(VkInstance inst, VkPhysicalDevice pd, uint32_t* out)
{
    // Up to 16 families are looked at. nq goes in as the room in q and comes back as the number
    // written.
    VkQueueFamilyProperties q[16];
    uint32_t nq = 16;
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &nq, q);
    for (uint32_t i = 0; i < nq; i++) {
        const VkQueueFlags gc = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
        if ((q[i].queueFlags & gc) != gc)
            continue;
        if (g_offscreen || gfx_window_vk_presentable(inst, pd, i)) {
            // choose_gpu passes null because it needs only the yes or no; choose_families asks
            // again for the index.
            if (out)
                *out = i;
            return 1;
        }
    }
    return 0;
}

// ---- The feature records of one query ------------------------------------------------
struct FeatureChain {
    // The records point at each other once init and link have run, so the struct must stay where
    // it is: a copy would still point into the old one.
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceVulkan11Features v11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceDepthClipControlFeaturesEXT depth_clip{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT};
    VkPhysicalDeviceComputeShaderDerivativesFeaturesKHR derivs{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_KHR};
    VkPhysicalDeviceDescriptorBufferFeaturesEXT desc_buf{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_FEATURES_EXT};
    VkPhysicalDeviceCustomBorderColorFeaturesEXT border{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
    VkPhysicalDeviceExtendedDynamicStateFeaturesEXT eds{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT};
    VkPhysicalDeviceExtendedDynamicState2FeaturesEXT eds2{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT};
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT eds3{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT};
    VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT vin{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT};
    VkPhysicalDeviceConditionalRenderingFeaturesEXT cond{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONDITIONAL_RENDERING_FEATURES_EXT};
    VkPhysicalDeviceTransformFeedbackFeaturesEXT xfb{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT};
    VkPhysicalDeviceProvokingVertexFeaturesEXT provoking{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT};
    VkPhysicalDeviceRobustness2FeaturesEXT robust2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
    VkPhysicalDeviceFaultFeaturesEXT fault{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT};
    VkPhysicalDeviceOpticalFlowFeaturesNV oflow{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_OPTICAL_FLOW_FEATURES_NV};
    VkPhysicalDeviceMeshShaderFeaturesEXT mesh{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_FEATURES_EXT};
    VkPhysicalDeviceDynamicRenderingUnusedAttachmentsFeaturesEXT unused{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_UNUSED_ATTACHMENTS_FEATURES_EXT};
    VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT interlock{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT};
    VkPhysicalDeviceUnifiedImageLayoutsFeaturesKHR unified{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_UNIFIED_IMAGE_LAYOUTS_FEATURES_KHR};
    VkPhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT fb_layout{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_FEATURES_EXT};
    VkPhysicalDeviceDynamicRenderingLocalReadFeaturesKHR local_read{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_LOCAL_READ_FEATURES_KHR};
    VkPhysicalDeviceMapMemoryPlacedFeaturesEXT placed{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAP_MEMORY_PLACED_FEATURES_EXT};
    VkPhysicalDeviceMaintenance6FeaturesKHR maint6{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_6_FEATURES_KHR};
    VkPhysicalDeviceShaderMaximalReconvergenceFeaturesKHR reconv{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_MAXIMAL_RECONVERGENCE_FEATURES_KHR};
    VkPhysicalDeviceMemoryPriorityFeaturesEXT prio{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PRIORITY_FEATURES_EXT};
    VkPhysicalDevicePageableDeviceLocalMemoryFeaturesEXT pageable{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PAGEABLE_DEVICE_LOCAL_MEMORY_FEATURES_EXT};
    VkPhysicalDevicePipelineExecutablePropertiesFeaturesKHR exec{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR};
    VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT gpl{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT};
    VkPhysicalDeviceAntiLagFeaturesAMD antilag{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ANTI_LAG_FEATURES_AMD};
    VkPhysicalDevicePresentIdFeaturesKHR present_id{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR};
    VkPhysicalDevicePresentWaitFeaturesKHR present_wait{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR};
    VkPhysicalDeviceComputeOccupancyPriorityFeaturesNV occupancy{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_OCCUPANCY_PRIORITY_FEATURES_NV};
    // The tail of the chain, to which link appends.
    void* last = nullptr;

    void init()
    {
        // The core records are chained whatever the device offers, as Vulkan 1.3 is the lowest
        // version accepted. Extension records follow from v13 on. init must run before the first
        // link.
        f2.pNext = &v11;
        v11.pNext = &v12;
        v12.pNext = &v13;
        last = &v13;
    }
    // The new record's pNext is cleared, so the chain stays ended after each append. A record may
    // be linked only once: a second time would cut off or loop what follows it.
    void link(void* rec)
    {
        ((VkBaseOutStructure*)last)->pNext = (VkBaseOutStructure*)rec;
        ((VkBaseOutStructure*)rec)->pNext = nullptr;
        last = rec;
    }
};

// ---- Destruction ----------------------------------------------------------------------
void destroy_locked(void)
{
    // The recorder thread replays into this device's command buffers: it
    // ends with it, and a device made after this one reads its settings anew.
    rec_shutdown();
    // The users of the device are stopped first, while its handles still exist; vk_al_shutdown,
    // for one, waits until no admitted call can still be in the driver.
    gfx_window_release_vk();
    vk_rfx_shutdown();
    vk_al_shutdown();
    vk_pstate_shutdown();
    if (g_vk.device) {
        // The GPU must be done with its work before the objects released below are destroyed.
        vkDeviceWaitIdle(g_vk.device);
        vk_of_release();
        vk_hook(vk_device_hooks.astc_release);
        vk_hook(vk_device_hooks.crumbs_release);
        vk_hook(vk_device_hooks.tmp_shutdown);
    }
    // From here on things go in the reverse order of their making: timeline, allocator, device,
    // messenger, instance. Each step is tested, since fail() can arrive with only the first few
    // made.
    if (g_vk.timeline)
        vkDestroySemaphore(g_vk.device, g_vk.timeline, nullptr);
    if (g_vk.vma) {
        // The services that work on the allocator are stopped before it goes away.
        vk_hook(vk_device_hooks.mem_prio_stop);
        vk_hook(vk_device_hooks.headroom_stop);
        vk_hook(vk_device_hooks.mem_detach);
        vk_hook(vk_device_hooks.sparse_shutdown);
        vk_hook(vk_device_hooks.tex_pool_stop);
        vmaDestroyAllocator(g_vk.vma);
    }
    if (g_vk.device)
        vkDestroyDevice(g_vk.device, nullptr);
    // The messenger belongs to the instance, so it outlives the device and can still report errors
    // from its destruction.
    if (g_vk.messenger) {
        auto destroy = (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(
            g_vk.instance, "vkDestroyDebugUtilsMessengerEXT");
        if (destroy)
            destroy(g_vk.instance, g_vk.messenger, nullptr);
    }
    if (g_vk.instance)
        vkDestroyInstance(g_vk.instance, nullptr);
    // Must come before the memset, which wipes the live count. The field is a plain integer that
    // the message callback raises through atomic_ref, so it is read the same way.
    g_errors_total.fetch_add((long)std::atomic_ref<int32_t>(g_vk.validation_errors).load(std::memory_order_seq_cst),
                             std::memory_order_seq_cst);
    memset(&g_vk, 0, sizeof g_vk);
    g_ready.store(0, std::memory_order_release);
}

// Tears down whatever was built so far and gives the 0 that init_locked returns. g_failure lies
// outside g_vk, so the reason survives the memset.
int fail(void)
{
    destroy_locked();
    return 0;
}

// The reason of the last failed start, for the user's message box.
char g_failure[512];

// Why none of the GPUs can run the game, one clause per GPU by the same
// judgement the choice made.
void explain_no_gpu(const VkGpuCand* c, uint32_t n)
{
    // snprintf returns the length it wanted, so at can pass the end of the buffer. Both the loop
    // and the closing dot test for that first, because sizeof g_failure - at would otherwise wrap
    // to a huge size.
    size_t at = (size_t)snprintf(g_failure, sizeof g_failure, "No GPU can run Qelt:");
    for (uint32_t i = 0; i < n && at < sizeof g_failure; i++) {
        // The names of the missing extensions, written by vk_gpu_judge and used by the VK_GPU_EXT
        // clause.
        char ext[160];
        VkGpuWhy why = vk_gpu_judge(&c[i], (int)i, vk_gpu_want_index(), vk_gpu_want_name(), ext, sizeof ext, 0);
        char clause[320];
        switch (why) {
        case VK_GPU_OLD:
            snprintf(clause, sizeof clause, "%.200s supports Vulkan %u.%u, and Qelt needs Vulkan 1.3", c[i].name,
                     VK_API_VERSION_MAJOR(c[i].api), VK_API_VERSION_MINOR(c[i].api));
            break;
        case VK_GPU_EXT: snprintf(clause, sizeof clause, "%.150s lacks %.160s", c[i].name, ext); break;
        case VK_GPU_QUEUE:
            snprintf(clause, sizeof clause, "%.200s has no queue that draws, computes and shows the window", c[i].name);
            break;
        case VK_GPU_SKIPPED:
            snprintf(clause, sizeof clause, "%.200s is not the GPU that QELT_GPU_INDEX or QELT_GPU_NAME names",
                     c[i].name);
            break;
        default: clause[0] = 0; break;
        }
        // Clauses after the first are joined by a semicolon. With two GPUs the text reads "No GPU
        // can run Qelt: first; second."
        int w = snprintf(g_failure + at, sizeof g_failure - at, "%s %s", i ? ";" : "", clause);
        at = w < 0 ? sizeof g_failure : at + (size_t)w;
    }
    if (at < sizeof g_failure)
        snprintf(g_failure + at, sizeof g_failure - at, ".");
}

// ---- Creation ---------------------------------------------------------------------------
int create_instance(void)
{
    const char* ext[24];
    uint32_t n = 0;
    // Offscreen: no surface extensions, and SDL's video is never started.
    if (!g_offscreen)
        n = (uint32_t)gfx_window_vk_extensions(ext, 7);
    uint32_t ni = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &ni, nullptr);
    VkExtensionProperties* ie = (VkExtensionProperties*)calloc(ni ? ni : 1, sizeof *ie);
    if (!ie)
        rt_fatal("vk: out of memory for the instance extension list");
    if (vkEnumerateInstanceExtensionProperties(nullptr, &ni, ie) < 0)
        ni = 0;
    // The colour space extension is taken only with a window. has_colorspace later decides whether
    // the device asks for HDR metadata.
    for (uint32_t i = 0; i < ni; i++)
        if (!g_offscreen && !strcmp(ie[i].extensionName, VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME)) {
            ext[n++] = VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME;
            g_vk.has_colorspace = 1;
        }
    free(ie);

    const char* layers[1];
    uint32_t nl = 0;
    // A missing layer is not an error: the start goes on without validation, and g_vk.validation
    // stays 0, so no messenger is made either.
    if (vk_device_knobs().validation) {
        uint32_t np = 0;
        vkEnumerateInstanceLayerProperties(&np, nullptr);
        VkLayerProperties* lp = (VkLayerProperties*)calloc(np ? np : 1, sizeof *lp);
        if (!lp)
            rt_fatal("vk: out of memory for the layer list");
        int found = 0;
        if (vkEnumerateInstanceLayerProperties(&np, lp) >= 0)
            for (uint32_t i = 0; i < np; i++)
                found |= !strcmp(lp[i].layerName, k_layer);
        free(lp);
        if (found) {
            layers[nl++] = k_layer;
            // The messenger and the object names below both come from this extension, so it is
            // asked for only together with the layer.
            ext[n++] = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
            g_vk.validation = 1;
        } else
            rt_log("vk: QELT_VK_VALIDATION set but %s is not installed; continuing without", k_layer);
    }
    // The hook gets the count by address and the array's size of 24, so it can append names before
    // the instance is made.
    vk_hook(vk_device_hooks.tmp_instance_exts, ext, &n, 24u);
    rdoc_init();

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Qelt";
    app.pEngineName = "Qelt";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = n;
    ci.ppEnabledExtensionNames = ext;
    ci.enabledLayerCount = nl;
    ci.ppEnabledLayerNames = layers;
    VkResult r = vkCreateInstance(&ci, nullptr, &g_vk.instance);
    if (r != VK_SUCCESS) {
        // A null instance makes destroy_locked skip vkDestroyInstance for something that was never
        // made.
        g_vk.instance = VK_NULL_HANDLE;
        rt_log("vk: vkCreateInstance failed (%d); is a Vulkan 1.3 driver installed?", (int)r);
        snprintf(g_failure, sizeof g_failure, "%s",
                 r == VK_ERROR_INCOMPATIBLE_DRIVER || r == VK_ERROR_INITIALIZATION_FAILED
                     ? "No Vulkan driver is installed, or none supports Vulkan 1.3. Install your GPU's Vulkan driver."
                     : "The Vulkan driver did not start.");
        return 0;
    }
    // Extension functions are not exported by the loader as a rule, so they are fetched through
    // the instance. A messenger that cannot be made is left null and the start still succeeds.
    if (g_vk.validation) {
        auto mk = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(g_vk.instance,
                                                                             "vkCreateDebugUtilsMessengerEXT");
        VkDebugUtilsMessengerCreateInfoEXT mi{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        mi.messageSeverity =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
        mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        mi.pfnUserCallback = debug_cb;
        // debug_cb gets this pointer back and counts errors in it, which works because g_vk is
        // static and never moves.
        mi.pUserData = &g_vk;
        if (!mk || mk(g_vk.instance, &mi, nullptr, &g_vk.messenger) != VK_SUCCESS)
            g_vk.messenger = VK_NULL_HANDLE;
        g_vk.set_name =
            (PFN_vkSetDebugUtilsObjectNameEXT)vkGetInstanceProcAddr(g_vk.instance, "vkSetDebugUtilsObjectNameEXT");
    }
    return 1;
}

// Gathers the facts of each GPU, lets vk_gpu_choose pick one, and copies the winner's handle,
// index and properties into g_vk. Returns 0 with g_failure filled when none will do.
int choose_gpu(void)
{
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(g_vk.instance, &n, nullptr);
    if (!n) {
        rt_log("vk: no Vulkan device");
        snprintf(g_failure, sizeof g_failure, "The Vulkan driver offers no GPU.");
        return 0;
    }
    VkPhysicalDevice* pd = (VkPhysicalDevice*)calloc(n, sizeof *pd);
    VkPhysicalDeviceProperties* props = (VkPhysicalDeviceProperties*)calloc(n, sizeof *props);
    VkGpuCand* c = (VkGpuCand*)calloc(n, sizeof *c);
    if (!pd || !props || !c)
        rt_fatal("vk: out of memory for the GPU list");
    // The GPU count can change between the two calls. n is written again here, and an error makes
    // it 0, which leads to the "no GPU" path below.
    if (vkEnumeratePhysicalDevices(g_vk.instance, &n, pd) < 0)
        n = 0;
    for (uint32_t i = 0; i < n; i++) {
        vkGetPhysicalDeviceProperties(pd[i], &props[i]);
        Offered o;
        device_exts(pd[i], &o);
        // The candidate points at the name inside props[i], so props must live until the choice
        // and explain_no_gpu are done. Offscreen, the swapchain counts as present.
        c[i] = VkGpuCand{props[i].deviceName, props[i].apiVersion, props[i].deviceType,
                         g_offscreen || o.has(k_required_ext[0]), o.has(k_required_ext[1]),
                         gfx_present_family(g_vk.instance, pd[i], nullptr)};
    }
    int best = n ? vk_gpu_choose(c, (int)n, vk_gpu_want_index(), vk_gpu_want_name()) : -1;
    if (best < 0)
        explain_no_gpu(c, n);
    if (best >= 0) {
        g_vk.phys = pd[best];
        g_vk.device_index = best;
        g_vk.props = props[best];
    }
    free(pd);
    free(props);
    free(c);
    return best >= 0;
}

// The families: graphics+compute+present, a transfer-only one or the graphics one.
void choose_families(void)
{
    // The same search as in choose_gpu, now to get the index. The first family that fits wins.
    gfx_present_family(g_vk.instance, g_vk.phys, &g_vk.gfx_family);
    VkQueueFamilyProperties q[16];
    uint32_t nq = 16;
    vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &nq, q);
    // The graphics family is the fallback. Only a family with transfer and neither graphics nor
    // compute replaces it: with families of graphics+compute+transfer, compute+transfer and
    // transfer alone, index 2 is taken.
    g_vk.xfer_family = g_vk.gfx_family;
    for (uint32_t i = 0; i < nq; i++)
        if ((q[i].queueFlags & VK_QUEUE_TRANSFER_BIT) &&
            !(q[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT))) {
            g_vk.xfer_family = i;
            break;
        }
    // UINT32_MAX means no optical-flow family, because 0 is a valid index.
    g_vk.of_family = UINT32_MAX;
}

// Indexed by the context's depth_layout, so that value must stay within 0 to 3.
const char* const k_depth_layout_name[4] = {"GENERAL", "DEPTH_STENCIL_ATTACHMENT_OPTIMAL while their passes last",
                                            "optimal in the B blocks", "optimal in the A blocks"};

// One device creation's working state: the offered and chosen extensions,
// the feature records chained in the order their extensions are added, and
// the queues asked for. Lives on create_device's stack (the chain points into
// it).
struct DeviceBuild {
    Offered o;
    VkExtList l{};
    FeatureChain fc;
    int want_dcc = 0, ffx = 0, fsr4 = 0, derivs = 0, desc_buf = 0;
    int unified = 0, fb_exts = 0, placed = 0, gpl_exts = 0;
    int two = 0;   // frame generation's second queue of the graphics family
    // The queue record of the graphics family points at this array. The second entry is replaced
    // by the setting in choose_queues and is read only when two queues are asked for.
    float prio[2] = {1.0f, 0.0f};
    // Room for the largest case: graphics, transfer and optical flow in three different families.
    VkDeviceQueueCreateInfo qi[3]{};
    uint32_t nqi = 0;

    // Adds an offered extension, its record chained.
    int add(const char* name, void* rec)
    {
        // The record is chained only after the name went into the list, so the chain holds no
        // features of an extension the device is not made with. 0 means not offered or no room.
        if (!o.has(name) || !vk_ext_push(&l, name))
            return 0;
        if (rec)
            fc.link(rec);
        return 1;
    }
    // Adds two extensions that only work together, or neither.
    int add2(const char* a, const char* b, void* rec_a, void* rec_b)
    {
        // Room for both is checked up front, so the second add cannot fail on a full list after
        // the first has gone in.
        if (!o.has(a) || !o.has(b) || l.n + 2 > VK_EXT_LIST_MAX)
            return 0;
        add(a, rec_a);
        add(b, rec_b);
        return 1;
    }
};

// The optional extensions the settings and the offer allow, in the order the
// device is created with them.
void choose_extensions(VkCtx& c, const VkDeviceKnobs& k, DeviceBuild& b)
{
    FeatureChain& fc = b.fc;
    const VkKnobText& dcc = k.depth_clip_control;
    // A value other than 0 or 1 only earns this line; the test below treats it like an unset one.
    if (dcc.given() && !dcc.is("0") && !dcc.is("1"))
        rt_log("vk: QELT_DEPTH_CLIP_CONTROL=%s is not 0 or 1: ignored, the extension is used where offered",
               dcc.get());
    // The setting is tested first: with "0" the extension is not even enabled, and its record
    // stays zero.
    b.want_dcc = !dcc.is("0") && b.add(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME, &fc.depth_clip);
    b.ffx = k.ffx_library;
    b.fsr4 = vk_hook(vk_device_hooks.tmp_fsr4_wants_device_exts);
    // Only the two upscaler paths need derivatives in compute shaders, so without them the
    // extension is left out.
    if (!k.ffx_compute_deriv_off && (b.ffx || b.fsr4))
        b.derivs = b.add(VK_KHR_COMPUTE_SHADER_DERIVATIVES_EXTENSION_NAME, &fc.derivs);
    if (b.fsr4)
        b.desc_buf = b.add(VK_EXT_DESCRIPTOR_BUFFER_EXTENSION_NAME, &fc.desc_buf);
    // From here on most has_ fields only say that the extension was added. note_features later
    // narrows several of them by the feature bit the device reports, so they are not final until
    // then.
    c.has_custom_border_color = b.add(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME, &fc.border);
    c.has_eds = b.add(VK_EXT_EXTENDED_DYNAMIC_STATE_EXTENSION_NAME, &fc.eds);
    c.has_eds2 = b.add(VK_EXT_EXTENDED_DYNAMIC_STATE_2_EXTENSION_NAME, &fc.eds2);
    c.has_eds3 = b.add(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME, &fc.eds3);
    c.has_vertex_input_dynamic_state = b.add(VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME, &fc.vin);
    c.has_conditional_rendering = b.add(VK_EXT_CONDITIONAL_RENDERING_EXTENSION_NAME, &fc.cond);
    c.has_transform_feedback = b.add(VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME, &fc.xfb);
    c.has_provoking_vertex = b.add(VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME, &fc.provoking);
    c.has_robustness2 = b.add(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME, &fc.robust2);
    c.has_device_fault = b.add(VK_EXT_DEVICE_FAULT_EXTENSION_NAME, &fc.fault);
    // fg_nvof must be on in either case; fg_nvof_forced only replaces the wish for frame
    // generation.
    if ((fg_wanted() || k.fg_nvof_forced) && k.fg_nvof)
        c.has_oflow = b.add(VK_NV_OPTICAL_FLOW_EXTENSION_NAME, &fc.oflow);
    c.has_mesh = b.add(VK_EXT_MESH_SHADER_EXTENSION_NAME, &fc.mesh);
    b.add(VK_EXT_DYNAMIC_RENDERING_UNUSED_ATTACHMENTS_EXTENSION_NAME, &fc.unused);
    c.has_fragment_shader_interlock = b.add(VK_EXT_FRAGMENT_SHADER_INTERLOCK_EXTENSION_NAME, &fc.interlock);
    b.unified = b.add(VK_KHR_UNIFIED_IMAGE_LAYOUTS_EXTENSION_NAME, &fc.unified);
    // Layout 2 of the feedback loops needs both extensions, so one without the other is of no use.
    b.fb_exts = b.add2(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME,
                       VK_KHR_DYNAMIC_RENDERING_LOCAL_READ_EXTENSION_NAME, &fc.fb_layout, &fc.local_read);
    if (b.o.has(VK_EXT_MAP_MEMORY_PLACED_EXTENSION_NAME) && b.o.has(VK_KHR_MAP_MEMORY_2_EXTENSION_NAME) &&
        k.placed) {
        // Placed maps are taken only on hosts with 4096-byte pages. With 16384-byte pages the log
        // says 16 KiB and the extension stays off.
        long page = sysconf(_SC_PAGESIZE);
        if (page == 4096)
            b.placed = b.add2(VK_EXT_MAP_MEMORY_PLACED_EXTENSION_NAME, VK_KHR_MAP_MEMORY_2_EXTENSION_NAME,
                              &fc.placed, nullptr);
        else
            rt_log("vk: QELT_VK_PLACED off: host pages of %llu KiB (placed maps need 4)",
                   (unsigned long long)(page / 1024));
    }
    c.has_dma_buf = b.add2(VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME, VK_EXT_EXTERNAL_MEMORY_DMA_BUF_EXTENSION_NAME,
                           nullptr, nullptr);
    c.has_emh = b.add(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME, nullptr);
    if (!b.o.has(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME))
        rt_log("vk: no VK_EXT_external_memory_host: a pool whose shadow does not fit cannot be imported");
    c.has_maint6 = b.add(VK_KHR_MAINTENANCE_6_EXTENSION_NAME, &fc.maint6);
    if (k.maximal_reconvergence_off)
        rt_log("vk: maximal reconvergence off (QELT_VK_MAXIMAL_RECONVERGENCE=0)");
    else
        c.has_maximal_reconvergence = b.add(VK_KHR_SHADER_MAXIMAL_RECONVERGENCE_EXTENSION_NAME, &fc.reconv);
    c.has_memory_budget = b.add(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME, nullptr);
    // Pageable memory builds on memory priority, so it is asked for only when that was really
    // added. Setting the priority to "0" therefore turns off both.
    int prio_added = 0;
    if (!k.mem_priority.is("0"))
        prio_added = c.has_memory_priority = b.add(VK_EXT_MEMORY_PRIORITY_EXTENSION_NAME, &fc.prio);
    if (prio_added)
        c.has_pageable = b.add(VK_EXT_PAGEABLE_DEVICE_LOCAL_MEMORY_EXTENSION_NAME, &fc.pageable);
    // HDR metadata is of use only when the instance got the colour space extension.
    if (c.has_colorspace)
        c.has_hdr_metadata = b.add(VK_EXT_HDR_METADATA_EXTENSION_NAME, nullptr);
    c.has_buffer_marker = b.add(VK_AMD_BUFFER_MARKER_EXTENSION_NAME, nullptr);
    // The checkpoints are a substitute, taken only when buffer markers are not offered and the
    // crumbs are switched on.
    if (!b.o.has(VK_AMD_BUFFER_MARKER_EXTENSION_NAME) && k.gpu_crumbs)
        c.has_checkpoints = b.add(VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME, nullptr);
    if (vk_hook(vk_device_hooks.tl_on)) {
        // calibrated also tells which flavour was enabled: 1 for KHR, 2 for EXT, 0 for neither.
        // KHR is preferred.
        if (b.add(VK_KHR_CALIBRATED_TIMESTAMPS_EXTENSION_NAME, nullptr))
            c.calibrated = 1;
        else if (b.add(VK_EXT_CALIBRATED_TIMESTAMPS_EXTENSION_NAME, nullptr))
            c.calibrated = 2;
    }
    if (k.spec_stats)
        c.has_exec_stats = b.add(VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME, &fc.exec);
    // The graphics pipeline library extension depends on the plain pipeline library one, so they
    // go in as a pair. Only the second has a feature record.
    b.gpl_exts = b.add2(VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME, VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME,
                        nullptr, &fc.gpl);
    if (vk_device_hooks.tmp_device_exts) {
        // The list counts in int and the hook in uint32_t, so the count goes through a local and
        // is written back. Names the hook adds get no record in the chain.
        uint32_t n = (uint32_t)b.l.n;
        vk_device_hooks.tmp_device_exts(c.instance, c.phys, b.o.e, b.o.n, b.l.name, &n, VK_EXT_LIST_MAX);
        b.l.n = (int)n;
    }
    int ll2 = 0;
    // Latency extensions serve presents only, so they are left out offscreen. The assignment
    // inside the condition also keeps ll2 for the present ids below, and the spec version goes to
    // vk_rfx_init later.
    if (!g_offscreen && b.l.n < 46 && k.reflex && (ll2 = b.add(VK_NV_LOW_LATENCY_2_EXTENSION_NAME, nullptr)))
        c.low_latency2_spec = b.o.spec(VK_NV_LOW_LATENCY_2_EXTENSION_NAME);
    if (!g_offscreen && b.l.n < 46 && k.antilag)
        c.has_anti_lag = b.add(VK_AMD_ANTI_LAG_EXTENSION_NAME, &fc.antilag);
    const VkKnobText& phase = k.phase_lock;
    // Ids for pacing are wanted when vk_lat_on() says so, when the phase lock is set to something
    // other than "0", or when frame generation is wanted and the phase lock is not "0".
    int pacing_ids = vk_lat_on() || (phase.given() && !phase.is("0")) ||
                     (fg_wanted() && !phase.is("0"));
    pacing_ids = pacing_ids && !g_offscreen;
    // Low latency 2 needs the present ids as well, but not the wait. The wait works on ids, so it
    // is added only after they were.
    if (pacing_ids || ll2)
        c.has_present_id = b.add(VK_KHR_PRESENT_ID_EXTENSION_NAME, &fc.present_id);
    if (pacing_ids && c.has_present_id)
        c.has_present_wait = b.add(VK_KHR_PRESENT_WAIT_EXTENSION_NAME, &fc.present_wait);
    if (fg_wanted())
        c.has_occupancy = b.add(VK_NV_COMPUTE_OCCUPANCY_PRIORITY_EXTENSION_NAME, &fc.occupancy);
}

// Reads the chained features and turns off the parts of them the device is
// not made with (descriptor buffers without device addresses, pipeline
// libraries the capabilities refuse, mesh extras, placed range maps).
void trim_features(VkCtx& c, DeviceBuild& b)
{
    FeatureChain& fc = b.fc;
    // This fills the same records that go to vkCreateDevice later, so each feature reported as
    // true will be enabled unless it is cleared before then.
    vkGetPhysicalDeviceFeatures2(c.phys, &fc.f2);
    if (b.ffx)
        rt_log("vk: source FSR provider compute-quad derivatives: extension %d, linear %d, quads %d", b.derivs,
               b.derivs ? (int)fc.derivs.computeDerivativeGroupLinear : 0,
               b.derivs ? (int)fc.derivs.computeDerivativeGroupQuads : 0);
    vk_caps_features(&fc.f2.features);
    if (b.desc_buf) {
        // Descriptor buffers are bound by device address, so without that feature they are turned
        // off. The optional parts are cleared either way, and b.desc_buf is narrowed to the answer
        // finish_device passes on.
        int keep = fc.desc_buf.descriptorBuffer && fc.v12.bufferDeviceAddress;
        fc.desc_buf.descriptorBufferCaptureReplay = VK_FALSE;
        fc.desc_buf.descriptorBufferImageLayoutIgnored = VK_FALSE;
        fc.desc_buf.descriptorBufferPushDescriptors = VK_FALSE;
        fc.desc_buf.descriptorBuffer = keep ? VK_TRUE : VK_FALSE;
        b.desc_buf = keep;
    }
    if (b.gpl_exts) {
        VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT gp{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT};
        VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &gp};
        vkGetPhysicalDeviceProperties2(c.phys, &p2);
        // When the libraries are refused, both names and the record must go together. The record
        // may have been the tail that last points to, which does no harm because link is not
        // called after choose_extensions.
        if (!vk_caps_gpl(&fc.gpl, &gp)) {
            vk_ext_remove(&b.l, VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME);
            vk_ext_remove(&b.l, VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME);
            vk_chain_unlink(&fc.f2, &fc.gpl);
        }
    } else {
        // vk_caps outlives a device, so zeroed records are passed to clear the answer an earlier
        // device may have left.
        VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT none{};
        VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT nonep{};
        vk_caps_gpl(&none, &nonep);
    }
    if (c.has_mesh) {
        // The first two bits may only be enabled along with multiview and fragment shading rate
        // features, and the second of those is not in this chain.
        fc.mesh.multiviewMeshShader = VK_FALSE;
        fc.mesh.primitiveFragmentShadingRateMeshShader = VK_FALSE;
        fc.mesh.meshShaderQueries = VK_FALSE;
        // Both stages are required: a GPU with mesh but no task shaders counts as having none.
        c.has_mesh = fc.mesh.taskShader && fc.mesh.meshShader;
    }
    rt_log("vk: mesh shaders: %s", c.has_mesh ? "task and mesh" : "not supported, task/mesh draws are skipped");
    if (b.placed)
        fc.placed.memoryMapRangePlaced = VK_FALSE;
}

// The context's answers from the features the device offers: what the added
// extensions bring, feedback loops and the depth targets' layout.
void note_features(VkCtx& c, const VkDeviceKnobs& k, DeviceBuild& b)
{
    FeatureChain& fc = b.fc;
    // An extension that was not added leaves its record out of the query, hence zero. The tests of
    // both extension and feature below rely on that.
    c.has_depth_clip_control = b.want_dcc && fc.depth_clip.depthClipControl;
    rt_log("vk: depth -1..1 (NVN NEAR_IS_MINUS_W): %s",
           c.has_depth_clip_control ? "by VK_EXT_depth_clip_control (negativeOneToOne)"
                                    : "converted in the vertex and mesh shaders, z = (z + w) / 2 (no "
                                      "VK_EXT_depth_clip_control, or QELT_DEPTH_CLIP_CONTROL=0)");
    c.has_present_id = c.has_present_id && fc.present_id.presentId;
    c.has_anti_lag = c.has_anti_lag && fc.antilag.antiLag;
    c.has_occupancy = c.has_occupancy && fc.occupancy.computeOccupancyPriority;
    // Must be narrowed before has_pageable, just as has_present_id is before has_present_wait,
    // since each of the later ones reads the final value of the earlier.
    c.has_memory_priority = c.has_memory_priority && fc.prio.memoryPriority;
    c.has_maint6 = c.has_maint6 && fc.maint6.maintenance6;
    c.has_maximal_reconvergence = c.has_maximal_reconvergence && fc.reconv.shaderMaximalReconvergence;
    rt_log("vk: shader maximal reconvergence %s", c.has_maximal_reconvergence ? "on" : "unavailable or off");
    if (c.has_maint6) {
        VkPhysicalDeviceMaintenance6PropertiesKHR m6{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_6_PROPERTIES_KHR};
        VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &m6};
        vkGetPhysicalDeviceProperties2(c.phys, &p2);
        // Set only in this branch; without maintenance6 the field keeps the 0 from the memset in
        // init_locked.
        c.has_block_view_layers = m6.blockTexelViewCompatibleMultipleLayers ? 1 : 0;
        rt_log("vk: maintenance6 %s, block-texel views over layers %s", "on", c.has_block_view_layers ? "yes" : "no");
    }
    c.has_pageable = c.has_pageable && c.has_memory_priority && fc.pageable.pageableDeviceLocalMemory;
    c.has_present_wait = c.has_present_wait && fc.present_wait.presentWait && c.has_present_id;
    c.has_buffer_device_address = fc.v12.bufferDeviceAddress ? 1 : 0;
    c.has_8bit_storage = fc.v12.storageBuffer8BitAccess ? 1 : 0;
    c.has_ssbo_nonuniform = fc.v12.shaderStorageBufferArrayNonUniformIndexing && fc.v12.descriptorBindingPartiallyBound;
    // Reserving the range on unmap is required too, so a device that offers only the placing
    // counts as having no placed maps.
    c.has_placed = b.placed && fc.placed.memoryMapPlaced && fc.placed.memoryUnmapReserve;
    c.has_astc_ldr = fc.f2.features.textureCompressionASTC_LDR ? 1 : 0;
    c.has_unified_layouts = b.unified && fc.unified.unifiedImageLayouts;

    int fb_possible =
        b.fb_exts && fc.fb_layout.attachmentFeedbackLoopLayout && fc.local_read.dynamicRenderingLocalRead;
    // 0 comes only from the setting. 1 is the restart with a full barrier, used when the device
    // lacks either feature or the setting is 1. Otherwise it is 2, the feedback layout.
    c.feedback = k.feedback == 0 ? 0 : !fb_possible ? 1 : k.feedback == 1 ? 1 : 2;
    rt_log("vk: feedback loops: %s (attachmentFeedbackLoopLayout %d, dynamicRenderingLocalRead %d)",
           c.feedback == 2   ? "feedback layout + by-region barrier"
           : c.feedback == 1 ? "pass restart + full barrier"
                             : "off (QELT_FEEDBACK=0)",
           b.fb_exts ? (int)fc.fb_layout.attachmentFeedbackLoopLayout : 0,
           b.fb_exts ? (int)fc.local_read.dynamicRenderingLocalRead : 0);
    const VkKnobText& dl = k.depth_layout;
    int dl_auto = !dl.given() || dl.is("auto");
    // Without feedback loops depth stays in GENERAL. On "auto" it is 0 where unified layouts exist
    // and 1 elsewhere; a given value other than "0" takes depth_layout_mode.
    if (c.feedback == 0)
        c.depth_layout = 0;
    else if (dl_auto)
        c.depth_layout = c.has_unified_layouts ? 0 : 1;
    else
        c.depth_layout = dl.is("0") ? 0 : k.depth_layout_mode;
    rt_log("vk: depth targets in %s (QELT_DEPTH_LAYOUT=%s; unified image layouts %d, feedback loops %s)",
           k_depth_layout_name[c.depth_layout], dl_auto ? "auto" : dl.get(), c.has_unified_layouts,
           c.feedback ? "on" : "off");
}

// The queues: the graphics family's (two for frame generation when it has
// them), a transfer-only family's, the optical-flow family's.
void choose_queues(VkCtx& c, const VkDeviceKnobs& k, DeviceBuild& b)
{
    // Static because the queue records keep its address until make_device, after this function has
    // returned.
    static const float one = 1.0f;
    VkQueueFamilyProperties q[16];
    uint32_t nq = 16;
    vkGetPhysicalDeviceQueueFamilyProperties(c.phys, &nq, q);
    const VkKnobText& fgq = k.fg_queue;
    // "0" forbids the second queue, another given value asks for it, and without the setting frame
    // generation decides. The family must have at least two queues, or the device could not be
    // made.
    b.two = (fg_wanted() || (fgq.given() && !fgq.is("0"))) && !fgq.is("0") && q[c.gfx_family].queueCount >= 2;
    b.prio[1] = k.fg_queue_prio;
    b.qi[b.nqi] = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, c.gfx_family, b.two ? 2u : 1u, b.prio};
    b.nqi++;
    if (c.xfer_family != c.gfx_family)
        b.qi[b.nqi++] = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, c.xfer_family, 1, &one};
    if (c.has_oflow && b.fc.oflow.opticalFlow) {
        for (uint32_t i = 0; i < nq; i++)
            if (q[i].queueCount && (q[i].queueFlags & VK_QUEUE_OPTICAL_FLOW_BIT_NV)) {
                c.of_family = i;
                break;
            }
        // The extension without a family that serves it is of no use, so has_oflow drops back to
        // 0.
        if (c.of_family == UINT32_MAX)
            c.has_oflow = 0;
        else if (c.of_family != c.gfx_family && c.of_family != c.xfer_family)
            b.qi[b.nqi++] = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, c.of_family, 1, &one};
    } else
        c.has_oflow = 0;
}

// vkCreateDevice with the memory report's records ahead of the features.
int make_device(VkCtx& c, DeviceBuild& b)
{
    // head is the start of the chain given to vkCreateDevice; it is f2 unless the report puts its
    // own records in front.
    void* head = &b.fc.f2;
    // The report's hook appends its name without a bound: only with room.
    if (vk_device_hooks.memreport_setup && b.l.n < VK_EXT_LIST_MAX) {
        uint32_t n = (uint32_t)b.l.n;
        void** tail = nullptr;
        void* mr = vk_device_hooks.memreport_setup(b.o.has("VK_EXT_device_memory_report"), b.l.name, &n, &tail);
        b.l.n = (int)n;
        if (mr) {
            // tail is where the report's last pNext lives; f2 is hooked on there so the whole
            // feature chain follows.
            if (tail)
                *tail = &b.fc.f2;
            head = mr;
        }
    }
    vk_guard_gpu_ok();
    VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    di.pNext = head;
    di.queueCreateInfoCount = b.nqi;
    di.pQueueCreateInfos = b.qi;
    di.enabledExtensionCount = (uint32_t)b.l.n;
    di.ppEnabledExtensionNames = b.l.name;
    VkResult r = vkCreateDevice(c.phys, &di, nullptr, &c.device);
    if (r != VK_SUCCESS) {
        // As with the instance, the null handle keeps destroy_locked from waiting on and
        // destroying a device that was never made.
        c.device = VK_NULL_HANDLE;
        rt_log("vk: vkCreateDevice failed (%d)", (int)r);
        snprintf(g_failure, sizeof g_failure, "The GPU %.200s could not start: its driver refused the device.",
                 c.props.deviceName);
        return 0;
    }
    return 1;
}

// After vkCreateDevice: the upscaler's answers, the device functions, the
// queues and the capabilities.
void finish_device(VkCtx& c, const VkDeviceKnobs& k, DeviceBuild& b)
{
    if (b.fsr4) {
        // b.derivs says that the extension was added, the feature bit that linear groups work;
        // both are needed.
        int linear = b.derivs && b.fc.derivs.computeDerivativeGroupLinear;
        vk_hook(vk_device_hooks.tmp_fsr4_device_caps, b.desc_buf, linear);
        rt_log("vk: FSR 4 asked for at the start, its library found: descriptor buffers %s, linear compute "
               "derivatives %s",
               b.desc_buf ? "on" : "off (the GPU lacks them)", linear ? "on" : "off");
    }
    if (c.has_pageable) {
        c.set_memory_priority =
            (PFN_vkSetDeviceMemoryPriorityEXT)vkGetDeviceProcAddr(c.device, "vkSetDeviceMemoryPriorityEXT");
        // If the driver gives no function, the feature is withdrawn, so that has_pageable implies
        // a callable pointer.
        if (!c.set_memory_priority)
            c.has_pageable = 0;
    }
    const char* mp = k.mem_priority.given() ? k.mem_priority.get() : nullptr;
    rt_log("vk: memory priority %s, pageable %s (QELT_VK_MEM_PRIORITY%s%s)", c.has_memory_priority ? "on" : "off",
           c.has_pageable ? "on" : "off", mp ? "=" : "", mp ? mp : "");
    vk_lat_device(c.device, c.has_present_wait);
    vkGetDeviceQueue(c.device, c.gfx_family, 0, &c.gfx_queue);
    // fg_queue is valid in any case. Without a second queue it is the same handle as gfx_queue,
    // and Vulkan requires submissions to one queue to be synchronised by the caller.
    c.fg_queue = c.gfx_queue;
    if (b.two)
        vkGetDeviceQueue(c.device, c.gfx_family, 1, &c.fg_queue);
    rt_log("vk: frame generation's queue: %s", b.two ? "the graphics family's second" : "the game's (one queue)");
    if (c.xfer_family == c.gfx_family) {
        // Marks that xfer_queue and gfx_queue are one handle, so transfers must keep out of the
        // way of graphics submissions.
        c.xfer_shared = 1;
        c.xfer_queue = c.gfx_queue;
    } else
        vkGetDeviceQueue(c.device, c.xfer_family, 0, &c.xfer_queue);
    if (c.has_oflow) {
        vkGetDeviceQueue(c.device, c.of_family, 0, &c.of_queue);
        rt_log("vk: hardware optical-flow queue family %u (QELT_FG_NVOF)", c.of_family);
    }
    if (c.has_emh) {
        VkPhysicalDeviceExternalMemoryHostPropertiesEXT hp{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
        VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &hp};
        vkGetPhysicalDeviceProperties2(c.phys, &p2);
        c.min_imported_host_alignment = (uint32_t)hp.minImportedHostPointerAlignment;
    }
    // Last, because it reads has_provoking_vertex, which is settled by now, and rewrites the
    // storage-buffer alignment in props.
    vk_caps_init(&c);
}

int create_device(void)
{
    // The steps depend on each other: the extensions decide which records are queried, the query
    // decides which features stay, and the queues need the has_oflow that came out of the first
    // step.
    VkCtx& c = g_vk;
    const VkDeviceKnobs& k = vk_device_knobs();
    DeviceBuild b;
    device_exts(c.phys, &b.o);
    if (!g_offscreen)
        vk_ext_push(&b.l, k_required_ext[0]);
    vk_ext_push(&b.l, k_required_ext[1]);
    b.fc.init();
    choose_extensions(c, k, b);
    trim_features(c, b);
    char missing[512];
    // Checked before vkCreateDevice, so the log can name what is missing. g_failure is not set
    // here, so vk_init_failure returns null for this case.
    if (vk_required_missing(&b.fc.f2.features, &b.fc.v12, &b.fc.v13, missing, sizeof missing)) {
        rt_log("vk: required features missing on %s: %s", c.props.deviceName, missing);
        return 0;
    }
    note_features(c, k, b);
    choose_queues(c, k, b);
    if (!make_device(c, b))
        return 0;
    finish_device(c, k, b);
    return 1;
}
int create_allocator(void)
{
    VkCtx& c = g_vk;
    // The inputs for vk_heap_limits: size, flags and budget of each heap, the kind of GPU and, for
    // an integrated one, the system's memory.
    VkHeapIn hi{};
    hi.n = c.mem_props.memoryHeapCount;
    VkPhysicalDeviceMemoryBudgetPropertiesEXT mb{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
    VkPhysicalDeviceMemoryProperties2 mp2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
    // The budget record may only be chained with its extension; otherwise each heap reports a
    // budget of 0 and has_budget is 0 as well.
    if (c.has_memory_budget) {
        mp2.pNext = &mb;
        vkGetPhysicalDeviceMemoryProperties2(c.phys, &mp2);
    }
    for (uint32_t i = 0; i < hi.n; i++) {
        hi.size[i] = c.mem_props.memoryHeaps[i].size;
        hi.flags[i] = c.mem_props.memoryHeaps[i].flags;
        hi.budget[i] = c.has_memory_budget ? mb.heapBudget[i] : 0;
    }
    hi.discrete = c.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    hi.integrated = c.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    hi.has_budget = c.has_memory_budget;
    if (hi.integrated) {
        // The values start at -1, so a figure that was not filled in ends up as 0 MiB.
        float used = -1, total = -1, proc = -1;
        plat_mem_info(&used, &total, &proc);
        hi.ram_mib = total > 0 ? (uint64_t)total : 0;
        VkPhysicalDeviceIDProperties idp{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
        VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &idp};
        vkGetPhysicalDeviceProperties2(c.phys, &p2);
        // The LUID is passed only when the driver marks it valid; null stands for no LUID.
        hi.carve_mib = plat_gpu_vram_mib(c.props.vendorID, c.props.deviceID, idp.deviceLUIDValid ? idp.deviceLUID : nullptr);
    }
    VkHeapOut ho{};
    vk_heap_limits(&hi, &ho);
    c.mem_cap_mib = ho.cap_mib;

    VmaVulkanFunctions fn{};
    // The allocator fetches the functions left null through these two, while the two given below
    // stay in place and route allocations and buffer destruction through this file.
    fn.vkGetInstanceProcAddr = vkGetInstanceProcAddr;
    fn.vkGetDeviceProcAddr = vkGetDeviceProcAddr;
    fn.vkAllocateMemory = timed_alloc;
    fn.vkDestroyBuffer = vk_destroy_counted_buffer;
    VmaAllocatorCreateInfo ai{};
    // Each flag may be set only when the device was made with the matching extension or feature,
    // so they follow the narrowed has_ fields.
    if (c.has_memory_budget)
        ai.flags |= VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT;
    if (c.has_buffer_device_address)
        ai.flags |= VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
    if (c.has_memory_priority)
        ai.flags |= VMA_ALLOCATOR_CREATE_EXT_MEMORY_PRIORITY_BIT;
    ai.vulkanApiVersion = VK_API_VERSION_1_3;
    ai.physicalDevice = c.phys;
    ai.device = c.device;
    ai.instance = c.instance;
    ai.pVulkanFunctions = &fn;
    ai.pDeviceMemoryCallbacks = vk_hook(vk_device_hooks.headroom_callbacks);
    // Null leaves the heaps unlimited. The array lives on this stack frame, which is enough
    // because the allocator copies the limits when it is created.
    ai.pHeapSizeLimit = ho.lowered ? ho.limit : nullptr;
    VkResult r = vmaCreateAllocator(&ai, &c.vma);
    if (r != VK_SUCCESS) {
        c.vma = VK_NULL_HANDLE;
        rt_log("vk: vmaCreateAllocator failed (%d)", (int)r);
        return 0;
    }
    return 1;
}

int create_timeline(void)
{
    VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    // The count starts at 0, and vk_selftest relies on that when it signals 1.
    ti.initialValue = 0;
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &ti};
    VkResult r = vkCreateSemaphore(g_vk.device, &si, nullptr, &g_vk.timeline);
    if (r != VK_SUCCESS) {
        g_vk.timeline = VK_NULL_HANDLE;
        rt_log("vk: timeline semaphore creation failed (%d)", (int)r);
        return 0;
    }
    return 1;
}

int init_locked(void)
{
    // A second start with the context already up is a success and changes nothing; the relaxed
    // load is enough since g_lock is held.
    if (g_ready.load(std::memory_order_relaxed))
        return 1;
    memset(&g_vk, 0, sizeof g_vk);
    g_failure[0] = 0;
    // The memset made this 0, which would name a real family, so "none" is set explicitly.
    g_vk.of_family = UINT32_MAX;
    // Each device is made with the settings of its creation.
    vk_device_knobs_read();
    if (!create_instance())
        return fail();
    if (!choose_gpu())
        return fail();
    vkGetPhysicalDeviceMemoryProperties(g_vk.phys, &g_vk.mem_props);
    choose_families();
    rt_log("vk: using gpu %d: %s", g_vk.device_index, g_vk.props.deviceName);
    VkPhysicalDeviceDriverProperties drv{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &drv};
    vkGetPhysicalDeviceProperties2(g_vk.phys, &p2);
    // Set ahead of create_device, because vk_caps_init fills the rest of vk_caps only at its end.
    vk_caps.driver_id = drv.driverID;
    vk_hook(vk_device_hooks.mem_class_log, &g_vk.props, &g_vk.mem_props, (uint32_t)drv.driverID);
    // The order is fixed: the allocator and the timeline are both made on the device. The first
    // failure stops the row, and fail() undoes what came before it.
    if (!create_device() || !create_allocator() || !create_timeline())
        return fail();
    VkMemDev md{g_vk.phys, g_vk.device, g_vk.vma, g_vk.props, g_vk.mem_props, g_vk.has_memory_budget,
                g_vk.has_memory_priority, g_vk.has_pageable, g_vk.set_memory_priority};
    vk_hook(vk_device_hooks.mem_attach, &md);
    // Publishes the context to vk_ctx's lock-free readers.
    g_ready.store(1, std::memory_order_release);
    // These run after the context is published: vk_al_init, for one, gets it through vk_ctx(),
    // which returns null until g_ready is 1.
    vk_hook(vk_device_hooks.crumbs_init);
    vk_hook(vk_device_hooks.headroom_start);
    vk_hook(vk_device_hooks.tex_pool_start);
    vk_hook(vk_device_hooks.mem_prio_start);
    vk_hook(vk_device_hooks.tmp_device_init);
    vk_rfx_init(g_vk.low_latency2_spec);
    vk_al_init();
    vk_pstate_init(g_vk.phys);
    return 1;
}

// The "GPU:" and "Driver:" lines of the system info report.
size_t gpu_lines(char* out, size_t n)
{
    // With no room not even the terminating zero can be written, so nothing is touched.
    if (!n)
        return 0;
    out[0] = 0;
    VkCtx* c = vk_ctx();
    if (!c)
        return (size_t)snprintf(out, n, "GPU: no Vulkan device yet\n");
    VkPhysicalDeviceDriverProperties drv{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &drv};
    vkGetPhysicalDeviceProperties2(c->phys, &p2);
    double local = 0;
    // Adds up the heaps marked device-local. On an integrated GPU that can include shared system
    // memory.
    for (uint32_t i = 0; i < c->mem_props.memoryHeapCount; i++)
        if (c->mem_props.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            local += (double)c->mem_props.memoryHeaps[i].size;
    const VkPhysicalDeviceProperties& p = p2.properties;
    int w = snprintf(out, n,
                     "GPU: %s (vendor 0x%04x, device 0x%04x), %.1f GB device-local memory\n"
                     "Driver: %s %s, driver version 0x%08x, Vulkan %u.%u.%u\n",
                     p.deviceName, p.vendorID, p.deviceID, local / (1024.0 * 1024.0 * 1024.0), drv.driverName,
                     drv.driverInfo, p.driverVersion, VK_API_VERSION_MAJOR(p.apiVersion),
                     VK_API_VERSION_MINOR(p.apiVersion), VK_API_VERSION_PATCH(p.apiVersion));
    // snprintf returns the length it wanted; the caller gets what was really written. With n = 100
    // and a text of 150 characters that is 99.
    return w < 0 ? 0 : (size_t)w < n ? (size_t)w : n - 1;
}

// The system info report asks the device for its lines once the device
// folder is in the build.
__attribute__((constructor)) void set_gpu_lines(void) { sysinfo_gpu_lines = gpu_lines; }

} // namespace

// Must be called before vk_init. Once a context is up the call does nothing, and there is no way
// back to a windowed one in this process.
void vk_set_offscreen(void)
{
    plat_mutex_lock(&g_lock);
    if (!g_ready.load(std::memory_order_relaxed))
        g_offscreen = 1;
    plat_mutex_unlock(&g_lock);
}

// Returns 1 when the context is up, also if it already was, and 0 on failure. A failed start
// leaves everything torn down, so it may be tried again.
int vk_init(void)
{
    plat_mutex_lock(&g_lock);
    int ok = init_locked();
    plat_mutex_unlock(&g_lock);
    return ok;
}

// Null when the context is up or the failed start left no text. The pointer is to a static buffer
// that the next start clears, so it is to be used or copied before then.
const char* vk_init_failure(void)
{
    plat_mutex_lock(&g_lock);
    const char* why = !g_ready.load(std::memory_order_relaxed) && g_failure[0] ? g_failure : nullptr;
    plat_mutex_unlock(&g_lock);
    return why;
}

// Takes no lock, so it can be called often. The pointer is good only until vk_shutdown, which does
// not wait for its holders.
VkCtx* vk_ctx(void) { return g_ready.load(std::memory_order_acquire) ? &g_vk : nullptr; }

void vk_shutdown(void)
{
    // Submission lives on the device: its completion thread waits on the
    // device's timeline, its command pool and part semaphore belong to it.
    // Stopped here (a no-op when already stopped), a later vk_sync_start
    // builds them afresh on the next device instead of using the old ones.
    vk_sync_shutdown();
    // The ASTC direct-store check thread uses the device until it finishes.
    vk_hook(vk_device_hooks.astc_store_check_wait);
    // Two shutdowns in a row are harmless: the second finds g_ready at 0 and destroys nothing.
    plat_mutex_lock(&g_lock);
    if (g_ready.load(std::memory_order_relaxed))
        destroy_locked();
    plat_mutex_unlock(&g_lock);
}

// Errors of past contexts plus those of the live one, so the number does not fall back when a
// device is made anew.
long vk_validation_errors_total(void)
{
    long n = g_errors_total.load(std::memory_order_seq_cst);
    if (vk_ctx())
        n += std::atomic_ref<int32_t>(g_vk.validation_errors).load(std::memory_order_seq_cst);
    return n;
}

// ---- Validation messages -------------------------------------------------------------
int vk_msg_note(VkMsgTable* t, const char* key)
{
    // Validation messages can arrive on several threads at once, so search, count and insert
    // happen under one lock.
    plat_mutex_lock(&t->lock);
    int log = 0;
    int i = 0;
    while (i < t->n && strcmp(t->key[i], key) != 0)
        i++;
    // A key is logged the first three times: the insert below counts 1 and logs, repeats bring 2
    // and 3, and from 4 on the answer is 0.
    if (i < t->n)
        log = ++t->count[i] <= 3;
    else if (t->n < VK_MSG_KEYS) {
        snprintf(t->key[t->n], VK_MSG_KEY_LEN, "%s", key);
        t->count[t->n++] = 1;
        log = 1;
    }
    plat_mutex_unlock(&t->lock);
    return log;
}

void vk_msg_test_reset(void)
{
    plat_mutex_lock(&g_msgs.lock);
    // Dropping the count is enough, since an insert writes both key and counter of its slot anew.
    g_msgs.n = 0;
    plat_mutex_unlock(&g_msgs.lock);
}

VKAPI_ATTR VkBool32 VKAPI_CALL debug_cb(VkDebugUtilsMessageSeverityFlagBitsEXT sev,
                                        VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT* d,
                                        void* user)
{
    int err = (sev & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0;
    // Errors are counted before the log filter below, so repeats that are no longer logged still
    // count.
    if (err && user)
        std::atomic_ref<int32_t>(((VkCtx*)user)->validation_errors).fetch_add(1, std::memory_order_seq_cst);
    // The names of the objects become part of the key, so the same message about another named
    // object gets its own three log lines.
    char objs[160] = "";
    size_t at = 0;
    for (uint32_t i = 0; d && i < d->objectCount && at + 1 < sizeof objs; i++)
        if (d->pObjects[i].pObjectName) {
            int w = snprintf(objs + at, sizeof objs - at, " [%s]", d->pObjects[i].pObjectName);
            if (w < 0)
                break;
            at += (size_t)w;
            // A cut-off name pushes at past the end; it is set back to the last byte, and the loop
            // then stops.
            if (at >= sizeof objs)
                at = sizeof objs - 1;
        }
    // The key is cut to the same length as the table's slots. A longer one would be stored
    // shortened and never match itself again.
    char key[VK_MSG_KEY_LEN];
    snprintf(key, sizeof key, "%s%s", d && d->pMessageIdName ? d->pMessageIdName : "?", objs);
    if (vk_msg_note(&g_msgs, key))
        rt_log("vk validation %s:%s %s", err ? "error" : "warning", objs, d && d->pMessage ? d->pMessage : "");
    // VK_TRUE would make the call that caused the message fail, so the program goes on as it would
    // without validation.
    return VK_FALSE;
}

// ---- Self-test and probe -------------------------------------------------------------
int vk_selftest(void)
{
    // Each step has its own result: 1 no context, 2 buffer, 3 signal, 4 wait, 5 wrong value, and 0
    // when all passed.
    if (!vk_init())
        return 1;
    VkCtx* c = vk_ctx();
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = 64 * 1024;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VmaAllocationCreateInfo ac{};
    ac.usage = VMA_MEMORY_USAGE_AUTO;
    // With the AUTO usage the allocator needs a host access flag to choose memory the CPU can map.
    ac.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    VkBuffer buf;
    VmaAllocation al;
    VkResult r = vmaCreateBuffer(c->vma, &bi, &ac, &buf, &al, nullptr);
    if (r != VK_SUCCESS) {
        rt_log("vk selftest: vmaCreateBuffer failed (%d)", (int)r);
        return 2;
    }
    vmaDestroyBuffer(c->vma, buf, al);
    VkSemaphoreSignalInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
    si.semaphore = c->timeline;
    // A timeline may only move forward, so this works only on a context whose timeline is still at
    // 0; a second run on the same context would signal 1 again.
    si.value = 1;
    if ((r = vkSignalSemaphore(c->device, &si)) != VK_SUCCESS) {
        rt_log("vk selftest: vkSignalSemaphore failed (%d)", (int)r);
        return 3;
    }
    uint64_t want = 1;
    VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &c->timeline;
    wi.pValues = &want;
    // Waits at most one second, so a timeline that does not advance ends in result 4 and not in a
    // hang.
    if ((r = vkWaitSemaphores(c->device, &wi, 1000000000ull)) != VK_SUCCESS) {
        rt_log("vk selftest: vkWaitSemaphores failed (%d)", (int)r);
        return 4;
    }
    uint64_t v = 0;
    vkGetSemaphoreCounterValue(c->device, c->timeline, &v);
    if (v != 1) {
        rt_log("vk selftest: timeline value %llu, expected 1", (unsigned long long)v);
        return 5;
    }
    return 0;
}
