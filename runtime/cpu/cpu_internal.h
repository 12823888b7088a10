// Host-function services for the runtime core's own loader and self-tests
// (core/boot); not part of the interface other subsystems use.
#pragma once

#include "cpu/cpu.h"

// The override for name (run-time ones first, then the static table); *index is
// the static entry's index among the named entries, -1 for a run-time one.
GuestFn hostfn_override_find(const char* name, int* index);
// The observer for name; *index as above.
GuestFn hostfn_observer_find(const char* name, int* index);
// Window address of the first slot registered under name, 0 when none.
u64 hostfn_find_name(const char* name);
// Seals with the given modules instead of the game-code library's.
void hostfn_seal_with(const RtModule* mods, int count);
// 1 once ldr_load has loaded the modules.
int hostfn_modules_loaded(void);

