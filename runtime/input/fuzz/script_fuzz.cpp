// libFuzzer target of the input-script line parser: any line must parse into
// an event within the format's ranges, be skipped, or be refused with a log
// line, without reading or writing outside its buffers.
#include <stdlib.h>
#include <string.h>

#include "input/input_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n)
{
    char* line = (char*)malloc(n + 1);
    memcpy(line, data, n);
    line[n] = 0;
    ScriptEv ev;
    char err[160];
    int r = script_parse(line, 1, &ev, err, sizeof err);
    free(line);
    if (r < -1 || r > 1)
        abort();
    if (r < 0 && (!memchr(err, 0, sizeof err) || strncmp(err, "input: script line 1: ", 22)))
        abort();
    if (r != 1)
        return 0;
    if (!memchr(ev.text, 0, sizeof ev.text) || !memchr(ev.node, 0, sizeof ev.node))
        abort();
    if (ev.player < 0 || ev.player > 7 || ev.stick < 0 || ev.stick > 3 || ev.hold == 0)
        abort();
    if (ev.stick == 0 && (ev.bit < 0 || ev.bit > 15))
        abort();
    if (ev.stick == 3 && (ev.x < 0 || ev.x > 1279 || ev.y < 0 || ev.y > 719))
        abort();
    if ((ev.stick == 1 || ev.stick == 2) && (ev.x < -32767 || ev.x > 32767 || ev.y < -32767 || ev.y > 32767))
        abort();
    if (ev.every && (ev.every <= 6 || ev.timed))
        abort();
    return 0;
}
