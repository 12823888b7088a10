// Linked into every test binary that a helgrind row runs (qelt_helgrind_test).
//
// The binaries are built with UBSan. Its vptr check keeps a cache of checked
// dynamic types, __ubsan_vptr_type_cache: 128 words that every instrumented
// virtual call reads inline and the sanitizer's runtime writes on a miss,
// without a lock, by design. Two threads that make such calls at once (two
// std::thread states destroyed together, say) race on it outside the code
// under test, and helgrind reports the read in the caller's frame, where no
// suppression can tell it from a race of ours. So the cache is taken out of
// helgrind's checking here, before main; the runtime's own side of it
// (frames inside the sanitizer) is suppressed by cmake/helgrind.supp. Without
// valgrind, or in a binary without UBSan (the weak symbol is null), nothing.
#if __has_include(<valgrind/helgrind.h>)
#include <stdint.h>
#include <valgrind/helgrind.h>

extern "C" __attribute__((weak)) uintptr_t __ubsan_vptr_type_cache[];

namespace {

struct UbsanTypeCacheUnchecked {
    UbsanTypeCacheUnchecked()
    {
        // The compiler indexes the cache with a 7-bit hash: 128 words.
        if (RUNNING_ON_VALGRIND && __ubsan_vptr_type_cache)
            VALGRIND_HG_DISABLE_CHECKING(__ubsan_vptr_type_cache, 128 * sizeof(uintptr_t));
    }
} ubsan_type_cache_unchecked;

}  // namespace
#endif
