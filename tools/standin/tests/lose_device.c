/* A stand-in for a device loss: preloaded into a run, it passes the first
 * STANDIN_LOSE_AT - 1 calls of vkQueueSubmit2 to the Vulkan loader and
 * answers every later call with VK_ERROR_DEVICE_LOST, submitting nothing.
 * Without STANDIN_LOSE_AT every call goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <vulkan/vulkan.h>

static long calls;

VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit2(VkQueue queue, uint32_t count, const VkSubmitInfo2* submits,
                                              VkFence fence)
{
    static PFN_vkQueueSubmit2 next;
    if (!next)
        next = (PFN_vkQueueSubmit2)dlsym(RTLD_NEXT, "vkQueueSubmit2");
    const char* at = getenv("STANDIN_LOSE_AT");
    long n = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
    if ((at && n >= atol(at)) || !next)
        return VK_ERROR_DEVICE_LOST;
    return next(queue, count, submits, fence);
}
