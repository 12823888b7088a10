// One check line of a self-test: counts it in *checks, and when it failed
// counts it in *failures and prints "  FAIL: " with the formatted text.
// Private to the self-test folder.
#pragma once

#include <stdarg.h>

void probe_check(int* checks, int* failures, bool ok, const char* fmt, va_list ap);
