// The one fatal exit of the runtime: a message naming the cause, a memory
// line for the report, exit code 70.
#include <stdio.h>

#include "core/base/host.h"
#include "input/input.h"
#include "platform/platform.h"

void rt_fatal(const char* fmt, ...)
{
    rt_log_raw("FATAL: ", 7);
    va_list ap;
    va_start(ap, fmt);
    rt_vlogf(fmt, ap);
    va_end(ap);
    rt_log_raw("\n", 1);

    uint64_t resident = 0, priv = 0;
    plat_process_memory(&resident, &priv);
    float used = -1, total = -1, proc = -1;
    plat_mem_info(&used, &total, &proc);
    uint64_t commit = 0, limit = 0;
    plat_commit_info(&commit, &limit);
    // The run ends in _exit: the input recording is written out here or never.
    rec_flush_all();
    rt_log("FATAL: memory: process %.0f MiB resident, %.0f MiB private; system %.0f of %.0f MiB in use, commit %llu of %llu MiB",
           resident / 1048576.0, priv / 1048576.0, (double)used, (double)total,
           (unsigned long long)commit, (unsigned long long)limit);
    plat_exit_now(70);
}
