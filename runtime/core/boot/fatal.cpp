// The one fatal exit of the runtime: a message naming the cause, the memory
// state for the report, exit code 70; with a message box for the user where
// the cause is one the user can act on.
#include <stdio.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/modes.h"
#include "input/input.h"
#include "platform/platform.h"

namespace {

// Whether the system lets commits pass their limit: Linux's
// vm.overcommit_memory 0 and 1 do, 2 refuses them.
bool overcommit_allowed(void)
{
    FILE* f = fopen("/proc/sys/vm/overcommit_memory", "re");
    int mode = 0;
    if (f) {
        if (fscanf(f, "%d", &mode) != 1)
            mode = 0;
        fclose(f);
    }
    return mode != 2;
}

// One write, so that no other thread's line lands inside it.
void fatal_line(const char* fmt, va_list ap)
{
    char buf[7 + 2040 + 1];
    memcpy(buf, "FATAL: ", 7);
    int n = vsnprintf(buf + 7, sizeof buf - 8, fmt, ap);
    if (n < 0)
        n = 0;
    size_t len = 7 + ((size_t)n < sizeof buf - 9 ? (size_t)n : sizeof buf - 9);
    buf[len++] = '\n';
    rt_log_raw(buf, len);
}

[[noreturn]] void fatal_end(void)
{
    uint64_t resident = 0, priv = 0;
    plat_process_memory(&resident, &priv);
    float used = -1, total = -1, proc = -1;
    plat_mem_info(&used, &total, &proc);
    uint64_t commit = 0, limit = 0;
    plat_commit_info(&commit, &limit);
    // The run ends in _exit: the input recording is written out here or never.
    rec_flush_all();
    // The state the run ended in, for the report: not a second error.
    rt_log("memory at the end: process %.0f MiB resident, %.0f MiB private; system %.0f of %.0f MiB in use; "
           "commit %llu MiB, commit limit %llu MiB (%s)",
           resident / 1048576.0, priv / 1048576.0, (double)used, (double)total, (unsigned long long)commit,
           (unsigned long long)limit, overcommit_allowed() ? "overcommit allowed" : "enforced");
    plat_exit_now(70);
}

} // namespace

void rt_fatal(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fatal_line(fmt, ap);
    va_end(ap);
    fatal_end();
}

void rt_fatal_box(const char* plain, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fatal_line(fmt, ap);
    va_end(ap);
    rt_message_box(plain);
    fatal_end();
}
