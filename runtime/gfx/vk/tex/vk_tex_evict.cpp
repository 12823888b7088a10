// Destroying texture records, the released list's count cap and trimming
// released textures for room. The byte cap, idle eviction and the VRAM
// pressure pass come later; until then memory pressure destroys nothing.
#include <stdlib.h>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/tex/vk_tex_internal.h"

// Command replay forgets its views of a destroyed image (not built yet).
void vk_exec_image_gone(VkImage img) __attribute__((weak));

void destroy_tex(Tex* e)
{
    tex_unindex(e);
    tex_twin_destroy(e);
    if (e->pub.image) {
        if (vk_exec_image_gone)
            vk_exec_image_gone(e->pub.image);
        vk_defer_image(e->pub.image, e->alloc);
    }
    free(e->gpu_base);
    delete e;
}

void destroy_idle(Tex* e)
{
    if (e->seen == tex_submit_epoch()) {
        destroy_tex(e);
        return;
    }
    // Not used by the submission being recorded: its destruction waits only
    // for what was issued before.
    vk_mem_defer_idle(1);
    destroy_tex(e);
    vk_mem_defer_idle(0);
}

// A released mirrored record the GPU wrote and nobody wrote back holds the
// only copy of its content: it stays until write-back exists.
static int only_copy(const Tex* e) { return e->pub.mirrored && e->gpu_dirty; }

void sweep_released(void)
{
    Tex* e = rel_head;
    while (nreleased > 2048 && e) {
        Tex* next = e->rel_next;
        if (!only_copy(e))
            destroy_idle(e);
        e = next;
    }
}

void tex_pressure(void) {}

uint64_t vk_texture_trim(uint64_t bytes)
{
    if (!vk_ctx() || !bytes)
        return 0;
    if (!tex_try_lock_excl())
        return 0;
    int had = rel_head != nullptr;
    uint64_t freed = 0;
    for (Tex *e = rel_head, *next; e && freed < bytes; e = next) {
        next = e->rel_next;
        if (only_copy(e))
            continue;
        freed += e->rel_bytes;
        destroy_idle(e);
    }
    tex_unlock_excl();
    return had || freed;
}
