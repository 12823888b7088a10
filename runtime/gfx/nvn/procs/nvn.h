// The NVN entry-point table: the 717 NVN names the runtime knows, each bound
// to a host function registered as "nvn:" + the name, and the lookup behind
// the game's bootstrap loader and nvnDeviceGetProcAddress.
//
// An entry point takes the guest Cpu: integer and pointer arguments in x0..x7
// (32-bit values in the w halves), floats in v0..v7, the result in x0 (a float
// result in v0). Every implemented entry point starts with the call count.
#pragma once

#include <stdint.h>
#include <string.h>

#include "cpu/cpu.h"
#include "rt/nvn_procs_list.h"

struct Proc {
    const char* name;  // the NVN name, without "nvn:"
    uint64_t addr;     // guest address from hostfn_register
};

extern Proc procs[NVN_NPROCS];
extern int nprocs;

// Fills and sorts the table; nothing when it is already filled.
void nvn_procs_register(void);
// The guest address of an NVN name; 0 for a null or unknown name.
uint64_t nvn_proc_address(const char* name);
// Sort comparator of two rows (strcmp of the names).
int by_name(const void* a, const void* b);

// Names that the game's own sdk module answers, and its lookup.
int nvn2_use_sdk_proc(const char* name);
uint64_t nvn2_sdk_proc(const char* name);

// One generated row: the host-function name, the entry point (an
// implementation or the default), the default, and what the name is:
// 1 answered, 2 accepted and ignored, 0 not implemented.
struct NvnProcDef {
    const char* hostname;
    GuestFn fn;
    GuestFn dflt;
    int status;
};
extern const NvnProcDef nvn_proc_defs[NVN_NPROCS];
// Refers to every API file so that its definitions are linked in.
int nvn_linked_anchors(void);

// ---- call counting ---------------------------------------------------------------
extern __thread uint32_t nvn_tls_calls;
// The slow path: flushes the thread's count at 1024 and notes a first call.
void nvn_called(uint8_t* seen, const char* name);

inline void nvn_count(uint8_t* seen, const char* name)
{
    if (__builtin_expect(__atomic_load_n(seen, __ATOMIC_RELAXED) != 0, 1) && ++nvn_tls_calls < 1024)
        return;
    nvn_called(seen, name);
}

// Defines the entry point nvnp_<name>; the body follows as a block using c.
#define NVN_PROC(name)                              \
    static uint8_t nvn_seen_##name;                 \
    static inline void nvn_body_##name(Cpu* c);     \
    void nvnp_##name(Cpu* c)                        \
    {                                               \
        nvn_count(&nvn_seen_##name, #name);         \
        nvn_body_##name(c);                         \
    }                                               \
    static inline void nvn_body_##name([[maybe_unused]] Cpu* c)

// Every source file that defines entry points names itself once.
#define NVN_LINKED(file) extern "C" const char nvn_linked_##file = 1

// ---- argument helpers --------------------------------------------------------------
template <class T>
inline T* nvn_ptr(const Cpu* c, int i) { return (T*)(uintptr_t)c->x[i]; }
inline int32_t nvn_i32(const Cpu* c, int i) { return (int32_t)(uint32_t)c->x[i]; }
inline uint32_t nvn_u32(const Cpu* c, int i) { return (uint32_t)c->x[i]; }
inline bool nvn_bool(const Cpu* c, int i) { return (uint8_t)c->x[i] != 0; }
inline float nvn_f32(const Cpu* c, int i)
{
    float f;
    memcpy(&f, &c->v[i], 4);
    return f;
}
// A float result: s0, the rest of v0 cleared as the hardware does.
inline void nvn_ret_f32(Cpu* c, float f)
{
    c->v[0] = 0;
    memcpy(&c->v[0], &f, 4);
}
