// NVIDIA NGX as the temporal upscaler drives it: the entry points it looks up
// by name in the NGX core library and the parameter object's table of 17
// slots, declared here from NGX's published calling convention. Shared by
// vk_tmp_ngx.cpp and the fake NGX core of the tests (tests/fixtures/ngx/).
#pragma once

#include <stdint.h>
#include <wchar.h>

#include <vulkan/vulkan.h>

typedef uint32_t NgxResult;
// A result whose top 12 bits are 0xBAD is a failure.
inline bool ngx_failed(NgxResult r)
{
    return (r & 0xfff00000u) == 0xbad00000u;
}
constexpr NgxResult NGX_OK = 1;
constexpr NgxResult NGX_FAIL = 0xbad00000u;

struct NgxParam;
struct NgxParamVtbl {
    NgxResult (*S_U64)(NgxParam*, const char*, unsigned long long);
    NgxResult (*S_F)(NgxParam*, const char*, float);
    NgxResult (*S_D)(NgxParam*, const char*, double);
    NgxResult (*S_U32)(NgxParam*, const char*, unsigned int);
    NgxResult (*S_I)(NgxParam*, const char*, int);
    NgxResult (*S_D11)(NgxParam*, const char*, void*);
    NgxResult (*S_D12)(NgxParam*, const char*, void*);
    NgxResult (*S_P)(NgxParam*, const char*, void*);
    NgxResult (*G_U64)(NgxParam*, const char*, unsigned long long*);
    NgxResult (*G_F)(NgxParam*, const char*, float*);
    NgxResult (*G_D)(NgxParam*, const char*, double*);
    NgxResult (*G_U32)(NgxParam*, const char*, unsigned int*);
    NgxResult (*G_I)(NgxParam*, const char*, int*);
    NgxResult (*G_D11)(NgxParam*, const char*, void**);
    NgxResult (*G_D12)(NgxParam*, const char*, void**);
    NgxResult (*G_P)(NgxParam*, const char*, void**);
    void (*reserved)(NgxParam*);
};
struct NgxParam {
    const NgxParamVtbl* vt;
};

// The logging set-up handed to NGX at start.
typedef void (*NgxLogFn)(const char* message, int level, int feature);
struct NgxCommonInfo {
    const wchar_t* const* paths;
    unsigned int npaths;
    void* reserved;
    NgxLogFn log;
    int min_level;
    bool others_off;
};

typedef NgxResult (*PFN_NgxInitExt2)(unsigned long long app_id, const wchar_t* data_path, VkInstance inst,
                                      VkPhysicalDevice pd, VkDevice dev, PFN_vkGetInstanceProcAddr gipa,
                                      PFN_vkGetDeviceProcAddr gdpa, unsigned int sdk_version,
                                      const NgxCommonInfo* info);
typedef NgxResult (*PFN_NgxRequiredExtensions)(unsigned int* n_inst, const char*** inst, unsigned int* n_dev,
                                                const char*** dev);
typedef NgxResult (*PFN_NgxGetCapabilityParameters)(NgxParam** out);
typedef NgxResult (*PFN_NgxAllocateParameters)(NgxParam** out);
typedef NgxResult (*PFN_NgxDestroyParameters)(NgxParam* p);
typedef NgxResult (*PFN_NgxCreateFeature)(VkCommandBuffer cb, int feature, NgxParam* p, void** handle);
typedef NgxResult (*PFN_NgxEvaluateFeature)(VkCommandBuffer cb, void* handle, NgxParam* p, void* progress);
typedef NgxResult (*PFN_NgxReleaseFeature)(void* handle);
typedef NgxResult (*PFN_NgxShutdown1)(VkDevice dev);

constexpr unsigned long long NGX_APP_ID = 650782976ull;
constexpr unsigned int NGX_SDK_VERSION = 0x15;
constexpr int NGX_FEATURE_SR = 1;

// An image or buffer handed to NGX in a pointer slot of the parameters.
struct NgxImageView {
    VkImageView view;
    VkImage image;
    VkImageSubresourceRange range;
    VkFormat format;
    unsigned int width, height;
};
struct NgxBufferInfo {
    VkBuffer buffer;
    unsigned int size;
};
struct NgxResourceVK {
    union {
        NgxImageView image;
        NgxBufferInfo buffer;
    } res;
    int type;   // 0 image, 1 buffer
    bool rw;    // written by NGX
};
static_assert(sizeof(NgxResourceVK) == 56, "NGX's resource record is 56 bytes");
