// Private to core/diag: what the two call censuses share.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Main's name and range (the loader's module 0, or the test seam's).
bool census_main(const char** name, uint64_t* base, uint64_t* size);
char* census_describe(uint64_t addr, char* buf, size_t n);
void census_profiling(int on);
uint64_t census_frame(void);
// The function census's on switch, read by fnprof_hit before it calls fncensus_hit.
extern int fncensus_on;
void fncensus_test_reset(void);
void impcensus_test_reset(void);
