// Guest memory for the NVN cases that need it: the guest address space is
// reserved once per process, with the early-read watch in its waiting mode,
// before any case runs. Also a child process with its standard error kept.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "run.h"

namespace guest {

inline void init()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    static const RtLoaded mods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};
    setenv("QELT_EARLY_READ", "2", 1);
    rt_config()->gpu = "null";
    mem_test_modules(mods, 1);
    mem_test_spill_dir("/tmp");
    mem_init();
}

// Runs fn in a forked child with standard error captured.
inline int child(const std::function<int()>& fn, std::string* err) { return run_child(fn, err); }

inline size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

inline std::string hex(uint64_t v)
{
    char b[32];
    snprintf(b, sizeof b, "%#llx", (unsigned long long)v);
    return b;
}

}  // namespace guest
