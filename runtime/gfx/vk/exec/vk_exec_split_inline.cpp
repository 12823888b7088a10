// Inline recording: other subsystems record their own commands into the
// command buffer being replayed, at the current point. (A file of its own:
// nothing in the replay refers to it, so a test may put its own in place.)
#include <stdlib.h>

#include "gfx/vk/exec/vk_exec_internal.h"

VkCommandBuffer vk_exec_inline_begin(int* reopen)
{
    VkExec* ex = x_cur;
    if (!ex || !ex->cb) {
        *reopen = 0;
        return VK_NULL_HANDLE;
    }
    *reopen = ex->in_pass;
    vk_exec_barrier_split(ex);
    return ex->cb;
}

void vk_exec_inline_end(int reopen)
{
    VkExec* ex = x_cur;
    if (!ex)
        return;
    ex->recorded++;
    if (reopen)
        vk_exec_pass_begin(ex);
}

namespace {
struct InlineBuf {
    VkBuffer buf;
    VmaAllocation alloc;
};

void inline_buf_free(void* arg)
{
    InlineBuf* b = (InlineBuf*)arg;
    if (VkCtx* c = vk_ctx())
        vmaDestroyBuffer(c->vma, b->buf, b->alloc);
    free(b);
}
}  // namespace

VkBuffer vk_exec_inline_buffer(VkDeviceSize size)
{
    VkCtx* c = vk_ctx();
    if (!c || !size)
        return VK_NULL_HANDLE;
    InlineBuf* b = (InlineBuf*)calloc(1, sizeof *b);
    if (!b)
        return VK_NULL_HANDLE;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateBuffer(c->vma, &bi, &ai, &b->buf, &b->alloc, nullptr) != VK_SUCCESS) {
        free(b);
        return VK_NULL_HANDLE;
    }
    const VkExec* ex = x_cur ? x_cur : &exec_serial;
    vk_completion_add(ex->fence, inline_buf_free, b);
    return b->buf;
}

