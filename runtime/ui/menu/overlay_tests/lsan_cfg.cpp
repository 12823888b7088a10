// The settings layer keeps every text it hands out for the whole run (cfg.h),
// so the texts of the settings these tests change are no leak. The overlay's
// full mode starts the performance monitor's detached sampling thread, whose
// failed library lookup leaves the C library's per-thread dlerror record
// behind when the process ends while that thread runs.
extern "C" const char* __lsan_default_suppressions() { return "leak:dup_text\nleak:_dlerror_run\n"; }
