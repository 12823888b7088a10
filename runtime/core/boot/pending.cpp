// Entry points of subsystems that this build does not contain yet. Each says
// so plainly and fails; none pretends to have run. The subsystem that builds
// one removes it from here.
#include <stdio.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/modes.h"
#include "platform/platform.h"

namespace {

int not_built(const char* what)
{
    fprintf(stderr, "%s: not built yet\n", what);
    return 1;
}

} // namespace

// Whether a folder "setup" lies beside the executable ("." when its path is
// unknown). The setup window itself is not in this build.
int setup_window_wanted(void)
{
    char exe[2048], dir[2100];
    const char* cut = plat_exe_path(exe, sizeof exe) ? strrchr(exe, '/') : nullptr;
    if (cut)
        snprintf(dir, sizeof dir, "%.*s/setup", (int)(cut - exe), exe);
    else
        snprintf(dir, sizeof dir, "./setup");
    return plat_dir_exists(dir);
}

int setup_window_run(void) { return not_built("setup window"); }
int cap_replay_main(int, char**) { return not_built("replay"); }

#define QELT_PENDING_MODE(fn, word) \
    int fn(void) { return not_built(word); }
QELT_PENDING_MODE(probe_framegen, "probe-framegen")
QELT_PENDING_MODE(probe_gpu_clocks, "probe-gpu-clocks")
QELT_PENDING_MODE(probe_oflow, "probe-oflow")
QELT_PENDING_MODE(probe_fsr_fg, "probe-fsr-fg")
QELT_PENDING_MODE(probe_fsr4, "probe-fsr4")
