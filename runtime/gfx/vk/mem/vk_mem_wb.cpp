// Stands in for the write-back workers until write-back lands: no "vk wb par" threads, so every parallel call runs its items on the caller, in order.
#include "vk_mem_internal.h"

void vk_wb_par(int n, void (*fn)(void* ctx, int i), void* ctx)
{
    for (int i = 0; i < n; i++)
        fn(ctx, i);
}

int vk_wb_par_threads(void) { return 0; }

int vk_wb_par_inside(void) { return 0; }
