// The executable's entry. Everything happens in rt_main().
#include "core/boot/modes.h"
#include "gfx/nvn/procs/nvn.h"

// Before main: the NVN entry-point table exists before any mode seals the host
// functions, so the game's first nvnBootstrapLoader call finds it.
__attribute__((constructor)) static void nvn_table_early(void) { nvn_procs_register(); }

int main(int argc, char** argv)
{
    return rt_main(argc, argv);
}
