// Stands in for the write-back workers until write-back lands: no "vk wb par" threads, so every parallel call runs its items on the caller, in order.
#include "vk_mem_internal.h"

void vk_wb_par(int n, void (*fn)(void* ctx, int i), void* ctx)
{
    for (int i = 0; i < n; i++)
        fn(ctx, i);
}

int vk_wb_par_threads(void) { return 0; }

int vk_wb_par_inside(void) { return 0; }

// The pending GPU writes: none until write-back lands.
SRange* spend;
int nspend;
uint64_t s_part;
int n_want;
int n_mbase;
volatile int want_new;

void spend_take_locked(void) {}
void spend_take(void) {}
void sdone_drain(void) {}
void wback_reset(void) {}
int wb_merge_on(void) { return 0; }
