// Stands in for lazy merge bases until they land: nothing takes one yet, and the page answer reads a base record as its fields say (no locks, no check copy).
#include <stdlib.h>
#include <string.h>

#include "core/memory/mem.h"
#include "vk_mem_internal.h"

int lazy_page_base(LazyBase* b, uint64_t x, const uint8_t* s, uint64_t n, uint8_t* tmp)
{
    uint64_t p = x & ~(uint64_t)4095;
    if (p < b->plo || p >= b->phi)
        return 1;
    uint64_t k = (p - b->plo) >> 12;
    if (b->inbuf[k >> 6] >> (k & 63) & 1)
        return 1;
    mem_copy_out(tmp, x, n);
    return memcmp(tmp, s, n) == 0 ? 0 : 2;
}

int lazy_base_on(void) { return 0; }
LazyBase* lazy_take(PoolRec*, uint64_t, uint64_t) { return nullptr; }
void lazy_materialize(LazyBase*, uint64_t, uint64_t) {}
void lazy_free(LazyBase* b)
{
    if (!b)
        return;
    free(b->buf);
    free(b->check);
    free(b->inbuf);
    free(b);
}
void lazy_log(void) {}
