// "--probe-vkdevice": the device self-test, then the chosen device, its queue
// families and the optional features it enabled; passes when the self-test
// passed and validation reported no error. Leaves no device behind.
#include <stdio.h>

#include "gfx/vk/device/vk.h"
#include "probes/probes.h"

// Returns 1 when the self-test fails or validation counted errors, else 0. Both paths call
// vk_shutdown before the verdict is printed and flush standard output before returning.
int probe_vkdevice(void)
{
    int st = vk_selftest();
    // A nonzero result ends the probe before the context is read, so the device lines appear only
    // after a good self-test.
    if (st) {
        vk_shutdown();
        printf("probe-vkdevice: FAILED (selftest %d)\n", st);
        fflush(stdout);
        return 1;
    }
    VkCtx* c = vk_ctx();
    const VkPhysicalDeviceProperties& p = c->props;
    printf("probe-vkdevice: device %d \"%s\" api %u.%u.%u, gfx queue family %u, transfer family %u%s, host import "
           "alignment %#x\n",
           c->device_index, p.deviceName, VK_API_VERSION_MAJOR(p.apiVersion), VK_API_VERSION_MINOR(p.apiVersion),
           VK_API_VERSION_PATCH(p.apiVersion), c->gfx_family, c->xfer_family, c->xfer_shared ? " (shared queue)" : "",
           c->min_imported_host_alignment);
    printf("probe-vkdevice: optional: custom_border=%d eds=%d eds2=%d eds3=%d vertex_input=%d cond_render=%d xfb=%d "
           "provoking=%d robustness2=%d fault=%d budget=%d bda=%d interlock=%d validation=%d\n",
           c->has_custom_border_color, c->has_eds, c->has_eds2, c->has_eds3, c->has_vertex_input_dynamic_state,
           c->has_conditional_rendering, c->has_transform_feedback, c->has_provoking_vertex, c->has_robustness2,
           c->has_device_fault, c->has_memory_budget, c->has_buffer_device_address, c->has_fragment_shader_interlock,
           c->validation);
    // c and p refer to the device context, so all printing from them has to come before this call.
    vk_shutdown();
    // Read after the shutdown so that errors reported during teardown count too. A single error
    // turns the verdict to FAILED.
    long errors = vk_validation_errors_total();
    printf("probe-vkdevice: %s (validation errors %ld)\n", errors ? "FAILED" : "passed", errors);
    fflush(stdout);
    return errors ? 1 : 0;
}
