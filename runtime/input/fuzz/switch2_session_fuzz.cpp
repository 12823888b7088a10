// libFuzzer target of the Switch 2 session: what a controller sends, as the
// session reads it. The bytes are split into chunks (a length byte, then that
// many bytes); a link of the target's own hands each command the session
// writes the next chunk as its reply, through the handshake (identity,
// pairing, calibration, report setup), and the chunks left are handed to
// the session as input reports, then as stray replies. Each chunk is a copy
// of exactly its bytes, so the address sanitizer sees any read past it; the
// session's SDL virtual gamepad is made on SDL's dummy drivers.
#include <SDL3/SDL.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "input/input_internal.h"
#include "platform/platform.h"

// What the session needs of the rest of the program.
// The session's log goes to standard error only with QELT_FUZZ_LOG set (to
// see what a seed reaches).
void rt_log(const char* fmt, ...)
{
    static const bool on = getenv("QELT_FUZZ_LOG") != nullptr;
    if (!on)
        return;
    va_list a;
    va_start(a, fmt);
    vfprintf(stderr, fmt, a);
    va_end(a);
    fputc('\n', stderr);
}
int plat_random(void* out, size_t n)
{
    memset(out, 0x5A, n);
    return 1;
}

// The session's clock (its waits for replies): 50 ms on at every look, so a
// reply that never comes ends its wait after 40 pumps instead of 2 s.
static Uint64 g_clock = 1000000000ull;
extern "C" Uint64 SDL_GetTicksNS(void) { return g_clock += 50000000ull; }

namespace {

const uint8_t* g_data;
size_t g_left;
S2Session* g_session;

// The next chunk, nullptr when the bytes are used up.
std::vector<uint8_t>* next_chunk()
{
    static std::vector<uint8_t> chunk;
    if (g_left == 0)
        return nullptr;
    size_t n = g_data[0];
    g_data++, g_left--;
    if (n > g_left)
        n = g_left;
    chunk.assign(g_data, g_data + n);
    g_data += n, g_left -= n;
    return &chunk;
}

int pending;   // a command waits for its reply

int write_cmd(S2Link*, const uint8_t*, size_t) { return pending = 1; }
int write_vib(S2Link*, const uint8_t*, size_t) { return 1; }
int start_input(S2Link*) { return 1; }
void pump(int)
{
    if (!pending)
        return;
    pending = 0;
    if (std::vector<uint8_t>* c = next_chunk())
        switch2_reply(g_session, c->data(), c->size());
}

const S2LinkOps OPS = {write_cmd, write_vib, start_input, pump, nullptr};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("SDL_JOYSTICK_HIDAPI", "0", 1);
    if (!SDL_Init(SDL_INIT_JOYSTICK | SDL_INIT_GAMEPAD)) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static const uint16_t PIDS[4] = {S2_PID_JOYCON_R, S2_PID_JOYCON_L, S2_PID_PRO, 0x2068};
    static const uint8_t HOST[6] = {5, 4, 3, 2, 1, 0};
    uint16_t pid = PIDS[data[0] & 3];
    int use = 1 + (data[0] >> 2 & 1);
    g_data = data + 1, g_left = size - 1;
    pending = 0;
    g_session = switch2_new(nullptr, &OPS, pid, use, HOST);
    if (!g_session)
        return 0;
    int up = switch2_handshake(g_session);
    uint64_t at = 1000000000ull;
    while (std::vector<uint8_t>* c = next_chunk()) {
        at += 4000000;
        if (up)
            switch2_report(g_session, c->data(), c->size(), at);
        switch2_reply(g_session, c->data(), c->size());
        switch2_tick();
    }
    switch2_close(g_session);
    g_session = nullptr;
    return 0;
}
