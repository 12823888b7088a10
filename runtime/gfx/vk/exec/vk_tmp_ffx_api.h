// The records and entry points of AMD's FidelityFX API as the upscaler drives
// them: typed description records chained by their headers, handed to the five
// entry points the library exports. Shared by vk_tmp_ffx*.cpp and the test
// tree's stand-in library; the rest of the replay goes through vk_tmp.h.
//
// The layouts are this program's own, written from the names and fields of the
// published interface; the numbers below are the record types and flags the
// library expects.
#pragma once

#include <stdint.h>
#include <wchar.h>

#include <vulkan/vulkan.h>

// Record types (FfxHeader::type).
constexpr uint64_t FFX_T_BACKEND_VK_OLD = 3;  // the device context, older form
constexpr uint64_t FFX_T_QUERY_VERSIONS = 4;  // the versions a create type offers
constexpr uint64_t FFX_T_OVERRIDE_VERSION = 5;  // create this version, not the default
constexpr uint64_t FFX_T_QUERY_PROVIDER = 6;  // the provider behind a context
constexpr uint64_t FFX_T_CREATE_UPSCALE = 0x10000;  // an upscaling context
constexpr uint64_t FFX_T_DISPATCH_UPSCALE = 0x10001;  // one upscale
constexpr uint64_t FFX_T_QUERY_UPSCALE_MEM = 0x10008;  // an upscaling context's GPU memory
constexpr uint64_t FFX_T_BACKEND_VK = 0x1000003;  // the device context

// Context creation flags, dispatch flags, message types.
constexpr uint32_t FFX_UPSCALE_ENABLE_HDR = 1;
constexpr uint32_t FFX_UPSCALE_ENABLE_DYNAMIC_RESOLUTION = 64;
constexpr uint32_t FFX_UPSCALE_ENABLE_DEBUG_CHECKING = 256;
constexpr uint32_t FFX_UPSCALE_FLAG_DRAW_DEBUG_VIEW = 1;
constexpr uint32_t FFX_UPSCALE_FLAG_NON_LINEAR_SRGB = 2;
constexpr uint32_t FFX_MESSAGE_ERROR = 0;
constexpr uint32_t FFX_MESSAGE_WARNING = 1;

// Resource states and usages.
constexpr uint32_t FFX_STATE_UNORDERED_ACCESS = 2;
constexpr uint32_t FFX_STATE_COMPUTE_READ = 4;
constexpr uint32_t FFX_USAGE_READ_ONLY = 0;
constexpr uint32_t FFX_USAGE_UAV = 2;
constexpr uint32_t FFX_RESOURCE_TEXTURE2D = 2;

// Surface formats (FfxResourceDesc::format).
constexpr uint32_t FFX_FMT_UNKNOWN = 0;
constexpr uint32_t FFX_FMT_RGBA16_FLOAT = 4;
constexpr uint32_t FFX_FMT_RGBA8_UNORM = 10;
constexpr uint32_t FFX_FMT_RGBA8_SRGB = 12;
constexpr uint32_t FFX_FMT_R11G11B10_FLOAT = 16;
constexpr uint32_t FFX_FMT_RGB10A2_UNORM = 17;
constexpr uint32_t FFX_FMT_RG16_FLOAT = 18;
constexpr uint32_t FFX_FMT_R32_FLOAT = 28;

constexpr uint32_t FFX_OK = 0;
constexpr uint32_t FFX_ERROR = 1;

struct FfxHeader {
    uint64_t type;
    FfxHeader* next;
};

struct FfxDim2 {
    uint32_t w, h;
};
struct FfxFloat2 {
    float x, y;
};

typedef void (*FfxMessageFn)(uint32_t type, const wchar_t* message);

struct FfxCreateUpscale {
    FfxHeader h;
    uint32_t flags;
    FfxDim2 max_render;
    FfxDim2 max_upscale;
    FfxMessageFn message;
};

// Both forms of the device context carry the same three values.
struct FfxCreateBackendVk {
    FfxHeader h;
    VkDevice device;
    VkPhysicalDevice phys;
    PFN_vkGetDeviceProcAddr proc;
};

struct FfxOverrideVersion {
    FfxHeader h;
    uint64_t id;
};

// Asked with ids and names null for the count; then with arrays of *count.
struct FfxQueryVersions {
    FfxHeader h;
    uint64_t create_type;
    VkDevice device;
    uint64_t* count;
    uint64_t* ids;
    const char** names;
};

struct FfxMemUsage {
    uint64_t total_bytes;
    uint64_t aliasable_bytes;
};
struct FfxQueryUpscaleMem {
    FfxHeader h;
    FfxMemUsage* usage;
};

struct FfxQueryProvider {
    FfxHeader h;
    uint64_t id;
    const char* name;
};

struct FfxResourceDesc {
    uint32_t type, format, width, height, depth, mips, flags, usage;
};
struct FfxResource {
    void* resource;   // the VkImage
    FfxResourceDesc desc;
    uint32_t state;
};

struct FfxDispatchUpscale {
    FfxHeader h;
    void* cmd;   // the VkCommandBuffer
    FfxResource color, depth, mv, exposure, reactive, tcm, output;
    FfxFloat2 jitter;
    FfxFloat2 mv_scale;
    FfxDim2 render;
    FfxDim2 upscale;
    uint32_t sharpen;
    float sharpness;
    float frame_ms;
    float pre_exposure;
    uint32_t reset;
    float znear, zfar, fov_y;
    float metres_per_unit;
    uint32_t flags;
};

typedef void* FfxContext;
typedef uint32_t (*PFN_ffxCreateContext)(FfxContext* ctx, FfxHeader* desc, const void* alloc);
typedef uint32_t (*PFN_ffxDestroyContext)(FfxContext* ctx, const void* alloc);
typedef uint32_t (*PFN_ffxConfigure)(FfxContext* ctx, const FfxHeader* desc);
typedef uint32_t (*PFN_ffxQuery)(FfxContext* ctx, FfxHeader* desc);
typedef uint32_t (*PFN_ffxDispatch)(FfxContext* ctx, const FfxHeader* desc);
