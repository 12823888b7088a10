#include "probes/probe_check.h"

#include <stdio.h>

void probe_check(int* checks, int* failures, bool ok, const char* fmt, va_list ap)
{
    ++*checks;
    if (ok)
        return;
    ++*failures;
    printf("  FAIL: ");
    vprintf(fmt, ap);
    printf("\n");
}
