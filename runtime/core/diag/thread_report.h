// The threads report's entries for the frame-time accounting (perf.cpp);
// private to this folder.
#pragma once

#include <stdint.h>

// At every present, on the presenting thread.
void thread_report_present(uint64_t frame);
// From the exit summary; logs the report once when it is on.
void thread_report_log(void);
// Tests only: forgets the setting, the snapshot and the pacing wakes.
void thread_report_test_reset(void);
