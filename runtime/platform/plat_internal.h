// Private to the platform folder and its tests: helpers shared between its files
// and the seams the tests use to feed prepared inputs.
#pragma once

#include <stddef.h>
#include <stdint.h>

// fs_err: an errno value as a file-system result code.
int plat_fs_err(int e);
// Syncs the folder that holds path (the text before the last "/").
void plat_sync_dir_of(const char* path);

// CPU topology read from a sysfs tree at root (normally "/sys/devices/system/cpu")
// for the allowed-CPU mask given (0 = unreadable). The public functions pass the
// real root and the process's allowed set.
int topo_cores(const char* root, uint64_t allowed, uint64_t* all, uint64_t* first);
uint64_t topo_core_of(const char* root, int cpu);
uint64_t topo_l3_of(const char* root, uint64_t allowed, int cpu);
uint64_t topo_fast(const char* root, uint64_t allowed);
uint64_t topo_slow(const char* root, uint64_t allowed);

// Priority level -> nice value, after clamping unlisted levels to the nearest listed.
int plat_prio_nice(int prio);
int plat_nice_prio(int nice);

// Decides lock profiling now (1 on, 0 off) instead of from QELT_LOCK_PROF.
void plat_lock_prof_force(int on);

// Desktop entry texts, checked: 0 when a value may not go into an entry.
int desktop_entry_text(char* out, size_t cap, const char* name, const char* exe, const char* dir);
int url_entry_text(char* out, size_t cap, const char* scheme, const char* label, const char* exe,
                   const char* arg);

// The fiber switch: saves the callee-saved state on the current stack, stores the
// stack pointer at *save and continues at the context saved at sp.
extern "C" void plat_fiber_swap(void** save, void* sp);
extern "C" void plat_fiber_entry(void);
