// The replay's settings, read once into one record: at the replay's first use
// of them (the first vk_exec_knobs call), or again by vk_exec_knobs_read. A
// change to the environment takes effect at the next read, never while a
// submission is being replayed.
//
// Any thread may call vk_exec_knobs; the first call reads the settings under a
// lock, later calls never block. The reference stays valid for the run; a
// read replaces the values in place and must only run while the replay is
// idle (tests that change the environment between cases).
#pragma once

#include <stdint.h>

struct VkExecKnobs {
    // --- The replay's ops, draws, bindings, views, transfers and queries.

    // --- Command-buffer splits, segments, chunks and the first-frame compute path.
};

const VkExecKnobs& vk_exec_knobs(void);
// Reads every setting above into the record and logs them (vk_exec_knobs_log).
void vk_exec_knobs_read(void);
// The record's values as one block of log lines.
void vk_exec_knobs_log(void);
