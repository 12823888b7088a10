// The pool-label census: stand-ins until it is built.
#include "vk_mem_internal.h"

int vk_pool_diag_on(void) { return 0; }
void vk_pool_diag_note(uint32_t, int, uint64_t) {}
void vk_pool_diag_log(uint64_t) {}
