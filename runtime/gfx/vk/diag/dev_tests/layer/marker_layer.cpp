// A test-only explicit Vulkan layer (VK_LAYER_QELT_test_markers) that gives a
// driver without them two diagnostics extensions, so that the breadcrumbs and
// the driver memory report can be tested on lavapipe:
//   VK_AMD_buffer_marker: vkCmdWriteBufferMarkerAMD becomes a 4-byte
//     vkCmdFillBuffer of the marker value (the driver runs commands in order,
//     so the value lands when the GPU reaches it);
//   VK_EXT_device_memory_report: memory allocations and frees, buffer and
//     image creation and destruction are reported to the callbacks the device
//     was made with (ids: the handles; buffers and images as 4 KiB records of
//     heap 0).
// Enabled by a test through VK_LAYER_PATH and VK_INSTANCE_LAYERS, placed below
// the validation layer so that validation sees the extensions' own calls.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

// The loader looks the entry point up by its plain C name, so it must be neither mangled nor
// hidden. The other functions stay in the unnamed namespace and are handed out as pointers.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char* const kLayer = "VK_LAYER_QELT_test_markers";
// The order does not matter, but the count does: EnumerateDeviceExtensionProperties and
// CreateDevice have the two entries written out.
const VkExtensionProperties kExts[2] = {
    {VK_AMD_BUFFER_MARKER_EXTENSION_NAME, 1},
    {VK_EXT_DEVICE_MEMORY_REPORT_EXTENSION_NAME, 2},
};

// The first word of a dispatchable handle points to the loader's dispatch table. An instance
// shares it with its physical devices, and a device with its queues and command buffers, so one
// map entry serves them all. Buffers, images and memory are not dispatchable and must not be
// passed here.
void* key_of(const void* dispatchable) { return *(void**)dispatchable; }

// The next layer's entry points for one instance, fetched once in CreateInstance. g_insts holds
// the object until DestroyInstance deletes it.
struct Inst {
    VkInstance inst;
    PFN_vkGetInstanceProcAddr gipa;
    PFN_vkDestroyInstance destroy;
    PFN_vkEnumerateDeviceExtensionProperties enum_exts;
    PFN_vkGetPhysicalDeviceFeatures2 feats2;
    // May be null; GetPhysicalDeviceFeatures2KHR then uses feats2.
    PFN_vkGetPhysicalDeviceFeatures2 feats2_khr;
    PFN_vkGetPhysicalDeviceMemoryProperties mem_props;
};

struct Report {
    PFN_vkDeviceMemoryReportCallbackEXT fn;
    void* user;
};

// The state of one device. Everything except sizes is filled before the device enters g_devs and
// does not change afterwards, so it is read without a lock.
struct Dev {
    VkDevice dev;
    PFN_vkGetDeviceProcAddr gdpa;
    PFN_vkDestroyDevice destroy;
    PFN_vkCmdFillBuffer fill;
    PFN_vkAllocateMemory alloc;
    PFN_vkFreeMemory free_mem;
    PFN_vkCreateBuffer create_buffer;
    PFN_vkDestroyBuffer destroy_buffer;
    PFN_vkCreateImage create_image;
    PFN_vkDestroyImage destroy_image;
    VkPhysicalDeviceMemoryProperties mp;
    std::vector<Report> reports;
    std::mutex mem_lock;
    // vkFreeMemory is given only the handle, so the size has to be kept here for the report of the
    // free. Guarded by mem_lock.
    std::unordered_map<uint64_t, uint64_t> sizes;   // memory handle -> bytes
};

// Guards both maps. It is held only around a lookup, an insert or an erase, never during a call to
// the next layer or to a callback.
std::mutex g_lock;
std::unordered_map<void*, Inst*> g_insts;
std::unordered_map<void*, Dev*> g_devs;

// Takes an instance or a physical device; null if it is not known. The lock does not protect the
// object after the return: it lives until DestroyInstance, which must not run beside other uses.
Inst* inst_of(const void* h)
{
    std::lock_guard<std::mutex> l(g_lock);
    auto it = g_insts.find(key_of(h));
    return it == g_insts.end() ? nullptr : it->second;
}

Dev* dev_of(const void* h)
{
    std::lock_guard<std::mutex> l(g_lock);
    auto it = g_devs.find(key_of(h));
    return it == g_devs.end() ? nullptr : it->second;
}

// Calls every registered callback in turn on the calling thread. Callers must not hold mem_lock
// here, since a callback that allocates or frees memory would come back to it and block.
void report(Dev* d, VkDeviceMemoryReportEventTypeEXT type, uint64_t id, uint64_t size, VkObjectType obj,
            uint64_t handle, uint32_t heap)
{
    VkDeviceMemoryReportCallbackDataEXT e{};
    e.sType = VK_STRUCTURE_TYPE_DEVICE_MEMORY_REPORT_CALLBACK_DATA_EXT;
    e.type = type;
    e.memoryObjectId = id;
    e.size = size;
    e.objectType = obj;
    e.objectHandle = handle;
    e.heapIndex = heap;
    for (const Report& r : d->reports)
        r.fn(&e, r.user);
}

// ---- Instance ------------------------------------------------------------------------
VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* ci, const VkAllocationCallbacks* a,
                                             VkInstance* out)
{
    // The loader chains more than one structure of this type, so the function field has to match
    // too. The const is cast away because the link is moved on below.
    VkLayerInstanceCreateInfo* link = (VkLayerInstanceCreateInfo*)ci->pNext;
    while (link && !(link->sType == VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO && link->function == VK_LAYER_LINK_INFO))
        link = (VkLayerInstanceCreateInfo*)link->pNext;
    if (!link)
        return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    // The next layer looks for its own link in the same chain. Without this step it would find
    // this layer's link and take the wrong next function.
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    // There is no instance yet, and vkCreateInstance is one of the commands that can be asked for
    // with a null one.
    auto create = (PFN_vkCreateInstance)gipa(VK_NULL_HANDLE, "vkCreateInstance");
    VkResult r = create(ci, a, out);
    if (r != VK_SUCCESS)
        return r;
    Inst* in = new Inst{};
    in->inst = *out;
    in->gipa = gipa;
    in->destroy = (PFN_vkDestroyInstance)gipa(*out, "vkDestroyInstance");
    in->enum_exts = (PFN_vkEnumerateDeviceExtensionProperties)gipa(*out, "vkEnumerateDeviceExtensionProperties");
    in->feats2 = (PFN_vkGetPhysicalDeviceFeatures2)gipa(*out, "vkGetPhysicalDeviceFeatures2");
    in->feats2_khr = (PFN_vkGetPhysicalDeviceFeatures2)gipa(*out, "vkGetPhysicalDeviceFeatures2KHR");
    in->mem_props = (PFN_vkGetPhysicalDeviceMemoryProperties)gipa(*out, "vkGetPhysicalDeviceMemoryProperties");
    std::lock_guard<std::mutex> l(g_lock);
    g_insts[key_of(*out)] = in;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance i, const VkAllocationCallbacks* a)
{
    Inst* in = inst_of(i);
    if (!in)
        return;
    {
        // The entry goes before the instance is destroyed: key_of() reads through the handle,
        // which is invalid afterwards, and a new instance could get the same key. The braces
        // release the lock before the call down.
        std::lock_guard<std::mutex> l(g_lock);
        g_insts.erase(key_of(i));
    }
    in->destroy(i, a);
    delete in;
}

// Asked for this layer by name, it lists the two extensions alone; for another layer it passes the
// call on; with no name it gives the driver's list plus the two. Each list follows Vulkan's
// two-call pattern: a null out gives the count, otherwise at most *n entries are written.
VKAPI_ATTR VkResult VKAPI_CALL EnumerateDeviceExtensionProperties(VkPhysicalDevice pd, const char* layer,
                                                                  uint32_t* n, VkExtensionProperties* out)
{
    if (layer && strcmp(layer, kLayer) == 0) {
        if (!out) {
            *n = 2;
            return VK_SUCCESS;
        }
        // Room for one entry gives one entry and VK_INCOMPLETE.
        uint32_t k = *n < 2 ? *n : 2;
        memcpy(out, kExts, k * sizeof *out);
        *n = k;
        return k < 2 ? VK_INCOMPLETE : VK_SUCCESS;
    }
    Inst* in = inst_of(pd);
    if (layer)
        return in->enum_exts(pd, layer, n, out);
    uint32_t below = 0;
    VkResult r = in->enum_exts(pd, nullptr, &below, nullptr);
    if (r != VK_SUCCESS)
        return r;
    std::vector<VkExtensionProperties> all(below);
    in->enum_exts(pd, nullptr, &below, all.data());
    // The second call stores how many entries it really wrote, which may be fewer than the first
    // one said.
    all.resize(below);
    for (const VkExtensionProperties& e : kExts) {
        // Only names the driver lacks are added, so no extension is listed twice.
        bool have = false;
        for (const VkExtensionProperties& b : all)
            have = have || strcmp(b.extensionName, e.extensionName) == 0;
        if (!have)
            all.push_back(e);
    }
    if (!out) {
        *n = (uint32_t)all.size();
        return VK_SUCCESS;
    }
    uint32_t k = *n < all.size() ? *n : (uint32_t)all.size();
    memcpy(out, all.data(), k * sizeof *out);
    *n = k;
    return k < all.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

// Walks the caller's chain and sets the feature where its structure is present. It has to run
// after the call down, so that nothing below overwrites the value.
void set_report_feature(VkPhysicalDeviceFeatures2* f)
{
    for (VkBaseOutStructure* s = (VkBaseOutStructure*)f->pNext; s; s = s->pNext)
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEVICE_MEMORY_REPORT_FEATURES_EXT)
            ((VkPhysicalDeviceDeviceMemoryReportFeaturesEXT*)s)->deviceMemoryReport = VK_TRUE;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFeatures2(VkPhysicalDevice pd, VkPhysicalDeviceFeatures2* f)
{
    inst_of(pd)->feats2(pd, f);
    set_report_feature(f);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFeatures2KHR(VkPhysicalDevice pd, VkPhysicalDeviceFeatures2* f)
{
    Inst* in = inst_of(pd);
    (in->feats2_khr ? in->feats2_khr : in->feats2)(pd, f);
    set_report_feature(f);
}

// ---- Device --------------------------------------------------------------------------
VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice pd, const VkDeviceCreateInfo* ci,
                                           const VkAllocationCallbacks* a, VkDevice* out)
{
    // The same search and the same step to the next link as in CreateInstance, with the device's
    // structure type.
    VkLayerDeviceCreateInfo* link = (VkLayerDeviceCreateInfo*)ci->pNext;
    while (link && !(link->sType == VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO && link->function == VK_LAYER_LINK_INFO))
        link = (VkLayerDeviceCreateInfo*)link->pNext;
    if (!link)
        return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr gdpa = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    Inst* in = inst_of(pd);
    auto create = (PFN_vkCreateDevice)gipa(in->inst, "vkCreateDevice");
    // The driver below does not know the two names: they are taken out. Their
    // structures stay in the chain (a driver skips what it does not know).
    std::vector<const char*> names;
    // Both names are dropped whatever the driver supports, because this layer answers for them
    // itself.
    for (uint32_t i = 0; i < ci->enabledExtensionCount; i++)
        if (strcmp(ci->ppEnabledExtensionNames[i], kExts[0].extensionName) != 0 &&
            strcmp(ci->ppEnabledExtensionNames[i], kExts[1].extensionName) != 0)
            names.push_back(ci->ppEnabledExtensionNames[i]);
    // A shallow copy: the chain and the name strings still belong to the caller, and names has to
    // live until create() returns. The caller's own structure stays as it was.
    VkDeviceCreateInfo mine = *ci;
    mine.enabledExtensionCount = (uint32_t)names.size();
    mine.ppEnabledExtensionNames = names.data();
    VkResult r = create(pd, &mine, a, out);
    if (r != VK_SUCCESS)
        return r;
    Dev* d = new Dev{};
    d->dev = *out;
    d->gdpa = gdpa;
    // These come from the next layer's lookup, so a call through them does not enter this layer
    // again.
    d->destroy = (PFN_vkDestroyDevice)gdpa(*out, "vkDestroyDevice");
    d->fill = (PFN_vkCmdFillBuffer)gdpa(*out, "vkCmdFillBuffer");
    d->alloc = (PFN_vkAllocateMemory)gdpa(*out, "vkAllocateMemory");
    d->free_mem = (PFN_vkFreeMemory)gdpa(*out, "vkFreeMemory");
    d->create_buffer = (PFN_vkCreateBuffer)gdpa(*out, "vkCreateBuffer");
    d->destroy_buffer = (PFN_vkDestroyBuffer)gdpa(*out, "vkDestroyBuffer");
    d->create_image = (PFN_vkCreateImage)gdpa(*out, "vkCreateImage");
    d->destroy_image = (PFN_vkDestroyImage)gdpa(*out, "vkDestroyImage");
    in->mem_props(pd, &d->mp);
    // The function and the user pointer are copied out, because the create info need not outlive
    // this call. A chain with several such structures registers several callbacks.
    for (const VkBaseInStructure* s = (const VkBaseInStructure*)ci->pNext; s; s = s->pNext)
        if (s->sType == VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT) {
            auto* rc = (const VkDeviceDeviceMemoryReportCreateInfoEXT*)s;
            d->reports.push_back(Report{rc->pfnUserCallback, rc->pUserData});
        }
    std::lock_guard<std::mutex> l(g_lock);
    g_devs[key_of(*out)] = d;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice dev, const VkAllocationCallbacks* a)
{
    Dev* d = dev_of(dev);
    if (!d)
        return;
    {
        // Erased before the device is destroyed for the same reason as in DestroyInstance: the key
        // is read through the handle and may be used again.
        std::lock_guard<std::mutex> l(g_lock);
        g_devs.erase(key_of(dev));
    }
    d->destroy(dev, a);
    delete d;
}

// The pipeline stage is ignored. The rules of a fill apply: the offset is a multiple of 4, the
// buffer has transfer destination usage, and the command is recorded outside a render pass.
VKAPI_ATTR void VKAPI_CALL CmdWriteBufferMarkerAMD(VkCommandBuffer cb, VkPipelineStageFlagBits, VkBuffer b,
                                                  VkDeviceSize off, uint32_t marker)
{
    dev_of(cb)->fill(cb, b, off, 4, marker);
}

VKAPI_ATTR VkResult VKAPI_CALL AllocateMemory(VkDevice dev, const VkMemoryAllocateInfo* ai,
                                             const VkAllocationCallbacks* a, VkDeviceMemory* out)
{
    Dev* d = dev_of(dev);
    VkResult r = d->alloc(dev, ai, a, out);
    // A type index outside the table counts as heap 0, so the array is not read past its valid
    // entries.
    const uint32_t heap = ai->memoryTypeIndex < d->mp.memoryTypeCount ? d->mp.memoryTypes[ai->memoryTypeIndex].heapIndex : 0;
    // A failed allocation has no handle, so the id and the handle are 0; the requested size and
    // the heap are still reported. The driver's error goes back unchanged.
    if (r != VK_SUCCESS) {
        report(d, VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATION_FAILED_EXT, 0, ai->allocationSize,
               VK_OBJECT_TYPE_DEVICE_MEMORY, 0, heap);
        return r;
    }
    {
        // The size is stored before the report, and the scope ends first so that the callback runs
        // without the lock.
        std::lock_guard<std::mutex> l(d->mem_lock);
        d->sizes[(uint64_t)*out] = ai->allocationSize;
    }
    report(d, VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT, (uint64_t)*out, ai->allocationSize,
           VK_OBJECT_TYPE_DEVICE_MEMORY, (uint64_t)*out, heap);
    return r;
}

// The size is taken out and reported before the memory is really freed. The other way round,
// another thread could be given the same handle in between and lose its new entry. A null handle
// is not reported but still passed down.
VKAPI_ATTR void VKAPI_CALL FreeMemory(VkDevice dev, VkDeviceMemory m, const VkAllocationCallbacks* a)
{
    Dev* d = dev_of(dev);
    if (m) {
        // Stays 0 for memory whose allocation was not seen here.
        uint64_t size = 0;
        {
            std::lock_guard<std::mutex> l(d->mem_lock);
            auto it = d->sizes.find((uint64_t)m);
            if (it != d->sizes.end()) {
                size = it->second;
                d->sizes.erase(it);
            }
        }
        report(d, VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_FREE_EXT, (uint64_t)m, size, VK_OBJECT_TYPE_DEVICE_MEMORY,
               (uint64_t)m, 0);
    }
    d->free_mem(dev, m, a);
}

// The size reported for each buffer or image, whatever its real size. Creation and destruction use
// the same figure, so the sums cancel: two buffers and an image add 12288 bytes, and destroying
// them brings that back to 0.
constexpr uint64_t kRecord = 4096;

// Reports only a buffer that was made; unlike AllocateMemory, a failure is returned without an
// event.
VKAPI_ATTR VkResult VKAPI_CALL CreateBuffer(VkDevice dev, const VkBufferCreateInfo* ci, const VkAllocationCallbacks* a,
                                           VkBuffer* out)
{
    Dev* d = dev_of(dev);
    VkResult r = d->create_buffer(dev, ci, a, out);
    if (r == VK_SUCCESS)
        report(d, VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT, (uint64_t)*out, kRecord, VK_OBJECT_TYPE_BUFFER,
               (uint64_t)*out, 0);
    return r;
}

// Reported before the call down, while the handle cannot yet belong to a new buffer. Null is
// passed on without a report.
VKAPI_ATTR void VKAPI_CALL DestroyBuffer(VkDevice dev, VkBuffer b, const VkAllocationCallbacks* a)
{
    Dev* d = dev_of(dev);
    if (b)
        report(d, VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_FREE_EXT, (uint64_t)b, kRecord, VK_OBJECT_TYPE_BUFFER,
               (uint64_t)b, 0);
    d->destroy_buffer(dev, b, a);
}

// Works as CreateBuffer does, with the image object type. The memory bound to the image is
// reported apart from it, by AllocateMemory.
VKAPI_ATTR VkResult VKAPI_CALL CreateImage(VkDevice dev, const VkImageCreateInfo* ci, const VkAllocationCallbacks* a,
                                          VkImage* out)
{
    Dev* d = dev_of(dev);
    VkResult r = d->create_image(dev, ci, a, out);
    if (r == VK_SUCCESS)
        report(d, VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT, (uint64_t)*out, kRecord, VK_OBJECT_TYPE_IMAGE,
               (uint64_t)*out, 0);
    return r;
}

// The same order as in DestroyBuffer: the report first, then the call down, and no report for
// null.
VKAPI_ATTR void VKAPI_CALL DestroyImage(VkDevice dev, VkImage i, const VkAllocationCallbacks* a)
{
    Dev* d = dev_of(dev);
    if (i)
        report(d, VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_FREE_EXT, (uint64_t)i, kRecord, VK_OBJECT_TYPE_IMAGE,
               (uint64_t)i, 0);
    d->destroy_image(dev, i, a);
}

// Declared ahead because device_entry() returns its address while its own body calls
// device_entry().
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice dev, const char* name);

// The list of device commands this layer takes over; null means that the call belongs to the next
// layer. A new one needs a line here, or applications go straight past it.
PFN_vkVoidFunction device_entry(const char* name)
{
// E(FreeMemory) compares name with "vkFreeMemory" and returns FreeMemory, so a function must be
// named exactly like its command without the vk.
#define E(n) \
    if (strcmp(name, "vk" #n) == 0) \
        return (PFN_vkVoidFunction)n;
    E(GetDeviceProcAddr) E(DestroyDevice) E(CmdWriteBufferMarkerAMD) E(AllocateMemory) E(FreeMemory)
    E(CreateBuffer) E(DestroyBuffer) E(CreateImage) E(DestroyImage)
#undef E
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice dev, const char* name)
{
    // This layer's own functions come first. Names such as vkCmdFillBuffer fall through to the
    // next layer and cost nothing more per call.
    if (PFN_vkVoidFunction f = device_entry(name))
        return f;
    return dev_of(dev)->gdpa(dev, name);
}

// Device commands are answered here too, since an application may fetch them through the instance;
// without that, such calls would miss the layer.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance inst, const char* name)
{
#define E(n) \
    if (strcmp(name, "vk" #n) == 0) \
        return (PFN_vkVoidFunction)n;
    E(GetInstanceProcAddr) E(CreateInstance) E(DestroyInstance) E(EnumerateDeviceExtensionProperties)
    E(GetPhysicalDeviceFeatures2) E(GetPhysicalDeviceFeatures2KHR) E(CreateDevice)
#undef E
    if (PFN_vkVoidFunction f = device_entry(name))
        return f;
    // Without an instance there is no next layer to ask, so only the names above are answered and
    // the rest give null.
    Inst* in = inst ? inst_of(inst) : nullptr;
    return in ? in->gipa(inst, name) : nullptr;
}

}  // namespace

// The one symbol the loader needs from the library. A loader older than interface version 2 does
// not take the entry points from this structure, so it is refused.
EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* v)
{
    if (v->loaderLayerInterfaceVersion < 2)
        return VK_ERROR_INITIALIZATION_FAILED;
    // Written back as the version agreed on, even when the loader offers a higher one.
    v->loaderLayerInterfaceVersion = 2;
    v->pfnGetInstanceProcAddr = GetInstanceProcAddr;
    v->pfnGetDeviceProcAddr = GetDeviceProcAddr;
    // Null tells the loader that the layer adds no physical device commands of its own.
    v->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}
