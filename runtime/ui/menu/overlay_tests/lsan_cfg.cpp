// The settings layer keeps every text it hands out for the whole run (cfg.h),
// so the texts of the settings these tests change are no leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:dup_text\n"; }
