// Entry points of subsystems that this build does not contain yet. Each says
// so plainly and fails; none pretends to have run. The subsystem that builds
// one removes it from here.
#include <stdio.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/modes.h"

namespace {

[[maybe_unused]] int not_built(const char* what)
{
    fprintf(stderr, "%s: not built yet\n", what);
    return 1;
}

} // namespace

#define QELT_PENDING_MODE(fn, word) \
    int fn(void) { return not_built(word); }
