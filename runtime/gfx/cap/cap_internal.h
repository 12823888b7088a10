// Private to runtime/gfx/cap: the guest-memory side of a capture, shared by the
// recording wrapper and the replay.
#pragma once

#include <stdint.h>

struct CapOut;

// ---- Snapshot and deltas (the capturing thread, under the capture lock) ---------------
// The hash of one 4 KiB page: 0 exactly when every byte is zero (1 stands in
// for a hash that would come out 0). Pure; any thread.
uint64_t cap_page_hash(const void* page);
// Writes the pages changed since the previous call as "mem" and "zero" runs
// (at most 64 MiB each) and returns how many changed; the first call (or the
// first after cap_mem_forget) writes every non-zero page and no "zero" run.
// Takes the memory layout lock from the second call on; runs 8 hash threads.
uint64_t cap_mem_delta(CapOut* o);
// The full snapshot: 0 (nothing written) when the platform cannot list
// populated pages, else the delta call, 1.
int cap_mem_snapshot(CapOut* o);
// Forgets every page hash: the next delta is a full snapshot again (a capture
// file must hold all of guest memory, also the second one of a run).
void cap_mem_forget(void);

// ---- The recording wrapper ------------------------------------------------------------
// The time the wrapper spent in memory deltas so far (ns), for measuring the
// wrapper's own cost apart from them. Any thread.
uint64_t cap_record_delta_ns(void);

// ---- The replay's side (replay thread) ----------------------------------------------------
// Commits every 4 KiB page of the range and makes it read-write; fatal for a
// page outside the reserved guest space.
void cap_mem_commit(uint64_t addr, uint64_t len);
// Resolves memory traps on the range, commits it and copies len bytes there.
void cap_mem_restore(const void* data, uint64_t addr, uint64_t len);
// The same, writing zeros.
void cap_mem_zero(uint64_t addr, uint64_t len);
// Makes the command recorder's ring resident (every page populated writable,
// its contents as they were) so that the replayed frames do not fault it in
// lap by lap the way a fresh process's first frames do: the captured run paid
// that long before its captured frames. 1 when the kernel populated it, else
// 0 with errno set. Any thread, at any time (no byte changes); a fork after
// it undoes it (every page written before a fork faults again on its next
// write), so the replay calls it once the back end is up.
int cap_warm_recorder(void);
