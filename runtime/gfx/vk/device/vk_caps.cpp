// Device capabilities the shader and pipeline code adapts to.
// Vulkan records are written {sType} with the rest zeroed.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_int.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/tex/vk_tex.h"

// Filled in stages: float64 and gpl while the device's features are being chosen, the rest by
// vk_caps_init once the device exists.
VkCaps vk_caps;
int vk_radv_gfx9;

namespace {
// What the device itself offers, kept from before the settings are applied so that the log can
// show both.
int f64_supported;
VkBool32 gpl_lib, gpl_fast;
} // namespace

// The record passed in is the one the device is created with, so clearing shaderFloat64 here also
// keeps the feature from being enabled. The device's own answer must be saved before that.
void vk_caps_features(VkPhysicalDeviceFeatures* f)
{
    f64_supported = f->shaderFloat64 ? 1 : 0;
    if (vk_device_knobs().no_float64)
        f->shaderFloat64 = VK_FALSE;
    vk_caps.float64 = f->shaderFloat64 ? 1 : 0;
}

// Libraries are used only with the feature, fast linking and the setting all present. Zeroed
// records give 0, which is how a caller clears the answer of an earlier device.
int vk_caps_gpl(const VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT* f,
                const VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT* p)
{
    gpl_lib = f->graphicsPipelineLibrary;
    gpl_fast = p->graphicsPipelineLibraryFastLinking;
    vk_caps.gpl = gpl_lib && gpl_fast && vk_device_knobs().gpl;
    return vk_caps.gpl;
}

// The setting can only raise the alignment, since a smaller one would break the device's minimum.
// With a device value of 16, "64" gives 64, while "8", "48" (not a power of two) and "64k"
// (trailing text) all give 16.
uint32_t vk_caps_ssbo_align(uint32_t device_align, const char* setting)
{
    if (!setting || !*setting)
        return device_align;
    char* end = nullptr;
    unsigned long v = strtoul(setting, &end, 10);
    if (end == setting || *end || v == 0 || (v & (v - 1)) || v <= device_align || v > UINT32_MAX)
        return device_align;
    return (uint32_t)v;
}

// The packing of the version depends on the vendor: 18 and 14 bits, or 10, 8, 8 and 6 bits, or
// Vulkan's own layout. In the second form (535 << 22) + (54 << 14) + (3 << 6) prints as
// 535.54.3.0.
void vk_caps_driver_version(uint32_t vendor, uint32_t v, char* out, size_t cap)
{
    if (vendor == 0x8086)
        snprintf(out, cap, "%u.%u", v >> 14, v & 0x3fff);
    else if (vendor == 0x10de)
        snprintf(out, cap, "%u.%u.%u.%u", v >> 22, (v >> 14) & 0xff, (v >> 6) & 0xff, v & 0x3f);
    else
        snprintf(out, cap, "%u.%u.%u", VK_API_VERSION_MAJOR(v), VK_API_VERSION_MINOR(v), VK_API_VERSION_PATCH(v));
}

void vk_caps_init(VkCtx* c)
{
    // The records are chained back to front, each naming the one before it, so the single query
    // through p2 fills them all.
    VkPhysicalDeviceSubgroupProperties sg{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
    VkPhysicalDeviceVulkan13Properties p13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES, &sg};
    VkPhysicalDevicePushDescriptorPropertiesKHR pd{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR,
                                                   &p13};
    VkPhysicalDeviceSamplerFilterMinmaxProperties mm{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_FILTER_MINMAX_PROPERTIES,
                                                     &pd};
    VkPhysicalDeviceDriverProperties drv{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES, &mm};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &drv};
    vkGetPhysicalDeviceProperties2(c->phys, &p2);
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceProvokingVertexFeaturesEXT pv{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT};
    // The record is chained only when the device was made with its extension; otherwise it stays
    // zero.
    if (c->has_provoking_vertex)
        f13.pNext = &pv;
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f13};
    vkGetPhysicalDeviceFeatures2(c->phys, &f2);
    uint32_t ne = 0;
    vkEnumerateDeviceExtensionProperties(c->phys, nullptr, &ne, nullptr);
    // At least one entry is asked for, so a null result can only mean that memory ran out.
    VkExtensionProperties* e = (VkExtensionProperties*)calloc(ne ? ne : 1, sizeof *e);
    if (!e)
        rt_fatal("vk: out of memory for the device extension list");
    // Only negative results are errors. VK_INCOMPLETE is positive and keeps the entries that were
    // written.
    if (vkEnumerateDeviceExtensionProperties(c->phys, nullptr, &ne, e) < 0)
        ne = 0;
    auto offered = [&](const char* n) {
        for (uint32_t i = 0; i < ne; i++)
            if (!strcmp(e[i].extensionName, n))
                return 1;
        return 0;
    };

    const VkDeviceKnobs& k = vk_device_knobs();
    // Storage-buffer alignment.
    uint32_t dev_align = (uint32_t)c->props.limits.minStorageBufferOffsetAlignment;
    uint32_t align = vk_caps_ssbo_align(dev_align, k.ssbo_align.get());
    // Written back into the context, so later readers of the limit see the raised value; dev_align
    // keeps the device's own for the log.
    c->props.limits.minStorageBufferOffsetAlignment = align;
    // Alignments are powers of two, so 5 and up means 8 or more. At 4 or less the field is 0,
    // which the log calls exact: offsets need no rounding down.
    vk_caps.sbuf_align = align >= 5 ? align : 0;
    gfx_frontend()->storage_align(vk_caps.sbuf_align);

    // Subgroups.
    uint32_t want = k.subgroup;
    vk_caps.sg_size = want;
    vk_caps.sg_pin_stages = 0;
    // A size is pinned only inside the device's range. A wanted size of 32 passes on a device of
    // 32-64 but not on one of 8-16, where the stage mask stays 0.
    if (f13.subgroupSizeControl && k.subgroup_pin && want >= p13.minSubgroupSize && want <= p13.maxSubgroupSize)
        vk_caps.sg_pin_stages = p13.requiredSubgroupSizeStages & k.subgroup_pin_stages;
    uint32_t cs = c->props.vendorID == 0x5143 ? p13.maxSubgroupSize : 0;
    // A given setting replaces the vendor default even when it is 0, which leaves cs_wide at 0.
    if (k.cs_subgroup_set)
        cs = k.cs_subgroup;
    vk_caps.cs_wide = 0;
    if (cs && f13.subgroupSizeControl && (p13.requiredSubgroupSizeStages & VK_SHADER_STAGE_COMPUTE_BIT) &&
        cs >= p13.minSubgroupSize && cs <= p13.maxSubgroupSize) {
        vk_caps.cs_wide = cs;
        rt_log("vk caps: compute shaders at subgroup size %u (QELT_VK_CS_SUBGROUP)", cs);
    }

    // Driver.
    vk_caps.driver_id = drv.driverID;
    int radv = drv.driverID == VK_DRIVER_ID_MESA_RADV;
    vk_radv_gfx9 = vk_hook(vk_device_hooks.tex_radv_gfx9, radv, c->props.vendorID, p13.minSubgroupSize,
                           (int)mm.filterMinmaxImageComponentMapping);
    if (vk_radv_gfx9)
        rt_log("vk caps: RADV on GFX9 (minimum subgroup size 64, min/max filter component mapping)");
    char ver[48];
    vk_caps_driver_version(c->props.vendorID, c->props.driverVersion, ver, sizeof ver);

    const VkPhysicalDeviceProperties& p = c->props;
    rt_log("vk caps: %s, vendor %#06x device %#06x, driver %s \"%s\" (id %d, version %s, raw %#x), api %u.%u.%u",
           p.deviceName, p.vendorID, p.deviceID, drv.driverName, drv.driverInfo, (int)drv.driverID, ver,
           p.driverVersion, VK_API_VERSION_MAJOR(p.apiVersion), VK_API_VERSION_MINOR(p.apiVersion),
           VK_API_VERSION_PATCH(p.apiVersion));
    rt_log("vk caps: subgroup size %u, stages %#x, ops %#x; size control %d (%u-%u, required stages %#x)",
           sg.subgroupSize, sg.supportedStages, sg.supportedOperations, (int)f13.subgroupSizeControl,
           p13.minSubgroupSize, p13.maxSubgroupSize, p13.requiredSubgroupSizeStages);
    rt_log("vk caps: shaderFloat64 %d (enabled %d), storage buffer offset alignment %u (device %u), uniform %llu, "
           "maxPushDescriptors %u, provoking vertex ext %d last %d",
           f64_supported, vk_caps.float64, align, dev_align,
           (unsigned long long)p.limits.minUniformBufferOffsetAlignment, pd.maxPushDescriptors, c->has_provoking_vertex,
           c->has_provoking_vertex ? (int)pv.provokingVertexLast : 0);
    auto depth = [&](VkFormat f) {
        VkFormatProperties fp;
        vkGetPhysicalDeviceFormatProperties(c->phys, f, &fp);
        return (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) ? 'y' : 'n';
    };
    rt_log("vk caps: ext index_type_uint8 khr %d ext %d, attachment_feedback_loop_layout %d dynamic_state %d, "
           "graphics_pipeline_library %d; depth attachment D16 %c D24S8 %c X8D24 %c D32 %c D32S8 %c",
           offered("VK_KHR_index_type_uint8"), offered("VK_EXT_index_type_uint8"),
           offered("VK_EXT_attachment_feedback_loop_layout"), offered("VK_EXT_attachment_feedback_loop_dynamic_state"),
           offered("VK_EXT_graphics_pipeline_library"), depth(VK_FORMAT_D16_UNORM), depth(VK_FORMAT_D24_UNORM_S8_UINT),
           depth(VK_FORMAT_X8_D24_UNORM_PACK32), depth(VK_FORMAT_D32_SFLOAT), depth(VK_FORMAT_D32_SFLOAT_S8_UINT));
    // With both device answers true, the setting is the only thing left that can have refused the
    // libraries.
    int off_by_setting = gpl_lib && gpl_fast && !vk_caps.gpl;
    rt_log("vk caps: gpl %s fast-link %s (graphicsPipelineLibrary %u%s)", vk_caps.gpl ? "yes" : "no",
           gpl_fast ? "yes" : "no", (unsigned)gpl_lib, off_by_setting ? ", off by QELT_GPL=0" : "");
    rt_log("vk caps: fallbacks: float64 %s, storage buffers %s %u, subgroup pin %u on stages %#x, device subgroup %u",
           vk_caps.float64 ? "native" : "softfloat64", vk_caps.sbuf_align ? "rounded down to" : "exact, alignment",
           align, want, vk_caps.sg_pin_stages, sg.subgroupSize);
    // The offered lambda reads this list by reference, so it is freed after the last log line that
    // calls it.
    free(e);
}
