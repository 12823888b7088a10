// The interface between the runtime and the game-code library (ABI 3): the
// guest register record, the tables the library exports through
// qeltgame_tables, and the ten functions the runtime exports to it.
//
// The first section is the ABI itself; the library is compiled against it and
// addresses the Cpu fields by offset, so the layout below never changes
// without a new ABI number. The second section ("runtime side") declares the
// runtime's own dispatch and host-function services; the library must not
// call them.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int32_t s32;
typedef int64_t s64;
typedef unsigned __int128 u128;

#define RT_GAME_ABI 3

struct RtThread;  // the kernel's record of a guest thread
struct SjSlot;    // one active setjmp owner (runtime side)

// The AArch64 state of one guest thread or fiber: 1024 bytes, fixed offsets.
struct Cpu {
    u64 x[32];            //   0: x0..x30 in slots 0..30; slot 31 unused
    u64 sp;               // 256
    u64 pc;               // 264: computed-branch target; window address in a host function
    u64 nzcv;             // 272
    u64 tpidr;            // 280: TPIDR_EL0
    u64 tpidrro;          // 288: TPIDRRO_EL0
    u64 excl_addr;        // 296: open exclusive load, all ones when none
    u64 excl_val;         // 304: low half of the loaded value
    RtThread* thread;     // 312: none outside guest threads
    u64 fpcr;             // 320: bits 22-23 rounding mode, bit 24 flush-to-zero
    u64 fpsr;             // 328
    u64 excl_val_hi;      // 336: high half of an exclusive pair
    SjSlot* sj;           // 344: innermost setjmp owner, none when there is none
    u8 _pad[160];         // 352: reserved, zero
    alignas(16) u128 v[32];  // 512: v0..v31
};

static_assert(sizeof(void*) == 8, "the ABI is 64-bit only");
static_assert(sizeof(Cpu) == 1024, "Cpu is 1024 bytes");
static_assert(offsetof(Cpu, x) == 0);
static_assert(offsetof(Cpu, sp) == 256);
static_assert(offsetof(Cpu, pc) == 264);
static_assert(offsetof(Cpu, nzcv) == 272);
static_assert(offsetof(Cpu, tpidr) == 280);
static_assert(offsetof(Cpu, tpidrro) == 288);
static_assert(offsetof(Cpu, excl_addr) == 296);
static_assert(offsetof(Cpu, excl_val) == 304);
static_assert(offsetof(Cpu, thread) == 312);
static_assert(offsetof(Cpu, fpcr) == 320);
static_assert(offsetof(Cpu, fpsr) == 328);
static_assert(offsetof(Cpu, excl_val_hi) == 336);
static_assert(offsetof(Cpu, sj) == 344);
static_assert(offsetof(Cpu, _pad) == 352);
static_assert(offsetof(Cpu, v) == 512);

// A translated function or a host function; results travel in the registers.
typedef void (*GuestFn)(Cpu*);

// One guest module of the library and its translated functions.
struct RtGameModule {
    const char* name;      // "main", "subsdk0", "subsdk1", "sdk" ...
    u64 base;              // fixed guest address of the module image
    u64 size;              // image size in bytes
    const u64* addrs;      // guest addresses of the functions: ascending, multiples of 4
    const GuestFn* fns;    // host entries in the same order, none null
    const u64* count;      // points to the number of functions
};

// Expected SHA-256 of one file of the exefs folder.
struct RtFileHash {
    const char* file;      // "main.npdm", "main", ...
    const char* sha256;    // 64 lower-case hex digits
};

// A switchable patch set of the translated code.
struct RtPatchSet {
    const char* name;
    const char* env;       // settings key that switches the set
    int on;                // default
};

// Bytes written into a module's code at load (enabled mods).
struct RtImagePatch {
    const char* module;
    u64 off;               // offset in the module image
    const u8* bytes;
    u32 n;
};

// Patch slot descriptor; the runtime does not read these.
struct RtPatchSlot {
    u32 off;
    u32 rule;
    u32 bits;
};

// What qeltgame_tables returns.
struct RtGame {
    u32 abi;                       // RT_GAME_ABI
    const char* id;                // the runtime build identity (16 hex digits)
    const RtGameModule* modules;   // load order
    int nmodules;                  // 1..8
    const RtFileHash* exefs_sha256;
    int nexefs;
    const RtPatchSet* patch_sets;
    int npatch_sets;               // 0..16
    u64 patch_page;                // guest page committed when there are patch sets
    int version;                   // game version (1000)
    volatile int* fnprof;          // non-zero: the code calls fnprof_hit at entries
    u8* patch_on;                  // one byte per patch set, 1 = on
    const RtImagePatch* image_patches;
    int nimage_patches;
    const RtPatchSlot* patch_slots;
    int npatch_slots;
};

// The library's one export.
typedef const RtGame* (*RtGameTablesFn)(void);
extern "C" const RtGame* qeltgame_tables(void);

// The runtime's exports, bound by the system loader when the library loads.
extern "C" {
void rt_dispatch(Cpu* c);                          // run the function at c->pc
void rt_svc(Cpu* c, u32 imm, u64 pc);              // SVC #imm at pc
void rt_brk(Cpu* c, u32 imm, u64 pc);              // BRK #imm at pc: ends the run
void rt_udf(Cpu* c, u64 pc);                       // undefined instruction: ends the run
u64 rt_ticks(void);                                // guest counter, 31.25 MHz
void rt_fpcr_directed(const Cpu* c);               // a directed FPCR rounding mode was set
void rt_sj_owner(Cpu* c, GuestFn body, u64 lo, u64 hi);  // run body as a setjmp owner of (lo, hi)
void rt_spin_gate(Cpu* c, u64 head);               // a guest spin loop reached its head
// The exported symbol is "acct"; its C++ name differs because glibc's
// <unistd.h> declares acct(2) with C linkage under the same name.
void rt_acct(RtThread* t, int state) __asm__("acct");  // accounting state change
void fnprof_hit(u64 addr, u64 lr, u64 x0);         // function entry while fnprof is on
}

// ===========================================================================
// ---- runtime side: not for the game-code library ----
// ===========================================================================

#include <setjmp.h>

// One (name, host function) pair of the override, observer and service tables.
struct RtHostEntry {
    const char* name;
    GuestFn fn;
};

// The dispatch's copy of one module.
struct RtModule {
    const char* name;
    u64 base;
    u64 size;
    const u64* addrs;
    const GuestFn* fns;
    u64 count;
};

struct RtInitCount {
    const char* name;      // none after the last module
    int entries;           // expected init_array entries
};

// What the runtime knows of one game version.
struct RtVersion {
    int number;
    const char* display;
    u64 nvn_ret;
    u64 sdk_name_pool;
    u64 sdk_name_offsets;
    u64 sdk_pointers;
    int sdk_last_index;
    RtInitCount inits[8];
};

// The first two fields of the kernel's RtThread, which dispatch and the host
// entry read without the kernel's header.
struct RtThreadHead {
    volatile s32 preempt;
    volatile s32 host_depth;
};
inline RtThreadHead* rt_thread_head(RtThread* t) { return reinterpret_cast<RtThreadHead*>(t); }

// One active setjmp owner, on the host stack of its thread.
struct SjSlot {
    SjSlot* up;
    u64 lo, hi;
    int depth;
    jmp_buf jb;
};

// ---- dispatch ----------------------------------------------------------------
struct RtDispatchStats {
    u64 lo, hi, slots, table_bytes, functions, host_fns;
};

constexpr u64 RT_HOST_WINDOW = 0x7020000000ull;   // slot i at + 16 * i
constexpr int RT_HOST_MAX = 4096;
constexpr u64 RT_RETURN_SENTINEL = 0x70200ff000ull;

// Enters a host function at a guest address; only before rt_dispatch_init.
void rt_register_host(u64 addr, GuestFn fn);
// Replaces a translated function by a host function before the build; 1 when recorded.
int rt_dispatch_override(u64 addr, GuestFn fn);
// The translated function an override replaced, or none.
GuestFn rt_dispatch_original(u64 addr);
// Builds the flat table from the linked modules; once.
void rt_dispatch_init(const RtModule* mods, int count);
// What rt_dispatch would run for pc, without running it; none when nothing.
GuestFn rt_dispatch_lookup(u64 pc);
RtDispatchStats rt_dispatch_stats(void);
// "%#llx (%s+%#llx)" inside a linked module, else "%#llx".
char* rt_guest_name(u64 pc, char* buf, size_t size);
// The linked module holding pc, or none.
const RtModule* module_at(u64 pc);

// ---- host functions ------------------------------------------------------------
u64 hostfn_register(const char* name, GuestFn fn);
u64 hostfn_register_observer(const char* name, GuestFn fn, u64 original);
void hostfn_seal(void);
int hostfn_sealed(void);
GuestFn hostfn_override(const char* name);
GuestFn hostfn_observer(const char* name);
GuestFn hostfn_stock(const char* name);
void hostfn_add_override(const char* name, GuestFn fn);
int hostfn_table_size(int observers);
const char* hostfn_table_name(int observers, int i);
const char* hostfn_name(u64 addr);
u64 hostfn_address(GuestFn fn);
u64 hostfn_calls(void);
void hostfn_report(void);
void hostfn_time_report(u64 frame);
// Called by the loader once modules are loaded: run-time overrides close.
void hostfn_loaded(void);
// 1 once ldr_load has loaded the modules.
int hostfn_modules_loaded(void);
// For the loader and the core self-tests, on the initial thread before sealing:
// the override for name (run-time ones first, then the static table), with
// *index the static entry's index among the named entries, -1 for a run-time one.
GuestFn hostfn_override_find(const char* name, int* index);
// The observer for name; *index as above.
GuestFn hostfn_observer_find(const char* name, int* index);
// Window address of the first slot registered under name, 0 when none.
u64 hostfn_find_name(const char* name);
// Seals with the given modules instead of the game-code library's.
void hostfn_seal_with(const RtModule* mods, int count);

// Host-call depth tracking (switched on by the kernel's preemption).
extern int rt_host_tracking;

// Calls the guest function at fn with n (0..8) arguments in x0..; returns x0.
// Leaves the host MXCSR set for the guest's FPCR: host float code that runs on
// the thread afterwards must not rely on the host default (rt_host_fp_reset).
u64 rt_call_array(Cpu* c, u64 fn, int n, const u64* args, int count);
template <class... A>
inline u64 rt_call(Cpu* c, u64 fn, int n, A... a)
{
    const u64 args[sizeof...(A) + 1] = {(u64)a..., 0};
    return rt_call_array(c, fn, n, args, (int)sizeof...(A));
}
// Puts MXCSR back to the host default (round to nearest, no FTZ/DAZ, all
// exceptions masked); returns the value it replaced.
u32 rt_host_fp_reset(void);
// From inside an observer or override: calls the guest definition; returns x0.
u64 rt_original(Cpu* c);
// Dispatch miss: resumes a setjmp owner of c when pc lies inside one.
void rt_sj_resume(Cpu* c);

// Places a host-function table entry in one of the link-time sections.
#define RT_HOST_SECTION(sec) __attribute__((used, section(sec), aligned(8)))
#define RT_SERVICE_FN(var, name, fn) \
    static const RtHostEntry var RT_HOST_SECTION("qelt_fns") = {name, fn}
#define RT_OVERRIDE(var, name, fn) \
    static const RtHostEntry var RT_HOST_SECTION("qelt_ovr") = {name, fn}
#define RT_OBSERVER(var, name, fn) \
    static const RtHostEntry var RT_HOST_SECTION("qelt_obs") = {name, fn}
