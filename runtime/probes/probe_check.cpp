#include "probes/probe_check.h"

#include <stdio.h>

#include "gfx/vk/device/vk.h"

void probe_check(int* checks, int* failures, bool ok, const char* fmt, va_list ap)
{
    ++*checks;
    if (ok)
        return;
    ++*failures;
    printf("  FAIL: ");
    vprintf(fmt, ap);
    printf("\n");
}

void probe_to_general(VkCommandBuffer cb, VkImage img, VkImageLayout from)
{
    vk_cmd_image_barrier_general(cb, img, from, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                 from == VK_IMAGE_LAYOUT_UNDEFINED ? 0 : VK_ACCESS_2_MEMORY_WRITE_BIT,
                                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                 VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}
