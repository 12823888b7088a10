// An audit library for the dynamic linker (LD_AUDIT) that records the guest
// addresses a game-code library looks up through rt_dispatch, in call order,
// into the file QELT_DISPATCH_TRACE names: the calls are bound to a
// trampoline (dispatch_trace.S) that appends c->pc and jumps on to the
// runtime's rt_dispatch, so nothing else of the run changes. The file is
// mapped shared: what was recorded stays even when the process ends by _exit.
//
// File: "QDTRACE1", u64 count (entries recorded), u64 cap, then count u64
// guest addresses. Recording stops at cap (QELT_DISPATCH_TRACE_CAP, default
// 8 Mi entries). For the dispatch benchmark's game-pattern row; never part
// of the product.
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cpu/cpu.h"

static_assert(offsetof(Cpu, pc) == 264, "dispatch_trace.S reads Cpu.pc at 264");

struct TraceHead {
    char magic[8];
    u64 count;
    u64 cap;
};

// Read by the trampoline; field order is fixed there.
extern "C" {
struct TraceHot {
    u64* entries;
    TraceHead* head;
    u64 real;  // the runtime's rt_dispatch
} trace_hot;
void trace_dispatch(Cpu* c);
}

namespace {

bool open_trace()
{
    static int state;  // 0 not tried, 1 open, -1 failed
    if (state)
        return state > 0;
    state = -1;
    const char* path = getenv("QELT_DISPATCH_TRACE");
    if (!path || !*path)
        return false;
    const char* cap_s = getenv("QELT_DISPATCH_TRACE_CAP");
    u64 cap = cap_s && *cap_s ? strtoull(cap_s, nullptr, 10) : (8ull << 20);
    if (cap == 0)
        cap = 1;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_t bytes = sizeof(TraceHead) + cap * 8;
    void* p = fd < 0 || ftruncate(fd, (off_t)bytes) != 0
                  ? MAP_FAILED
                  : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0)
        close(fd);
    if (p == MAP_FAILED) {
        fprintf(stderr, "dispatch_trace: cannot map %s\n", path);
        return false;
    }
    TraceHead* h = (TraceHead*)p;
    memcpy(h->magic, "QDTRACE1", 8);
    h->cap = cap;
    h->count = 0;
    trace_hot.head = h;
    trace_hot.entries = (u64*)(h + 1);
    state = 1;
    return true;
}

bool is_game(const char* name)
{
    const char* base = strrchr(name, '/');
    return strcmp(base ? base + 1 : name, "qeltgame.so") == 0;
}

}  // namespace

extern "C" unsigned la_version(unsigned version) { return version; }

extern "C" unsigned la_objopen(struct link_map* map, Lmid_t, uintptr_t* cookie)
{
    *cookie = (uintptr_t)map;
    return LA_FLG_BINDTO | LA_FLG_BINDFROM;
}

// Only the game library's calls of rt_dispatch go through the trampoline.
extern "C" uintptr_t la_symbind64(Elf64_Sym* sym, unsigned, uintptr_t* refcook, uintptr_t*, unsigned*,
                                  const char* name)
{
    const struct link_map* from = (const struct link_map*)*refcook;
    if (strcmp(name, "rt_dispatch") != 0 || !from || !is_game(from->l_name) || !open_trace())
        return sym->st_value;
    trace_hot.real = sym->st_value;
    return (uintptr_t)&trace_dispatch;
}
