// The built-in self-test modes of the executable ("--probe-..."). Each prints
// its checks to standard output, its failures to standard error, and returns the
// process exit code: 0 when every check passed, 1 otherwise.
#pragma once

#include <stddef.h>

// "--probe-cfg": the settings layer (file reader, environment override, values
// set in memory, the comment-keeping saver, reset, save status, table rows and
// defaults). Changes the process environment and settings: run it alone.
int probe_cfg(void);

// The settings files the settings self-test writes, byte for byte (exposed for
// its unit test): 0 the read test, 1 the save test before saving, 2 the file
// expected after saving, 3 the reset test, 4 the reset test with an empty value.
const char* probe_cfg_text(int which, size_t* size);
