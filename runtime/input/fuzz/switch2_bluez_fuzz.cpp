// libFuzzer target of the BlueZ link's message reading: the bytes as one
// marshalled D-Bus message (libdbus's own demarshaller takes or refuses
// them), sent by BlueZ's unique name, handed to the link as the link thread
// hands what arrives on the bus. A controller is linked at
// /org/bluez/hci0/dev_p to a session of this target's own, which copies every
// reply and report it is given (so the address sanitizer sees a length that
// runs past the message's bytes); advertisements queue controllers to
// connect, and the queue is emptied after each input.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/base/dbus.h"
#include "core/base/cfg.h"
#include "input/input_internal.h"
#include "platform/platform.h"

extern "C" {
DBusMessage* dbus_message_demarshal(const char* data, int len, DBusError* error);
dbus_bool_t dbus_message_set_sender(DBusMessage* m, const char* sender);
void dbus_message_unref(DBusMessage* m);
void dbus_error_init(DBusError* e);
void dbus_error_free(DBusError* e);
}

namespace {
const char* const OWNER = ":1.7";
const uint8_t HOST[6] = {5, 4, 3, 2, 1, 0};
const char* const DEV = "/org/bluez/hci0/dev_p";
S2Session* const SESSION = reinterpret_cast<S2Session*>(0x10);   // never dereferenced here
std::vector<uint8_t> got;
}  // namespace

// What the link needs of the rest of the program: the session's side copies
// what it is given.
void rt_log(const char*, ...) {}
int cfg_int_in(const char*, int lo, int) { return lo; }
void plat_sleep_ms(uint32_t) {}
int plat_thread_spawn(PlatThreadFn, void*, const char*, size_t) { return 0; }
uint64_t switch2_now_ns(void)
{
    static uint64_t t = 1000000000ull;
    return t += 1000000;
}
void switch2_reply(S2Session* s, const uint8_t* d, size_t n)
{
    if (s != SESSION)
        abort();
    got.assign(d, d + n);
}
void switch2_report(S2Session* s, const uint8_t* d, size_t n, uint64_t)
{
    if (s != SESSION)
        abort();
    got.assign(d, d + n);
}
void switch2_close(S2Session* s)
{
    if (s != SESSION)
        abort();
}

// Connecting is the link thread's, never reached from a message.
S2Session* switch2_new(S2Link*, const S2LinkOps*, uint16_t, int, const uint8_t*) { abort(); }
int switch2_handshake(S2Session*) { abort(); }
void switch2_tick(void) { abort(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!switch2_test_bluez(OWNER, HOST, DEV, SESSION)) {
        fprintf(stderr, "libdbus-1.so.3 not found\n");
        abort();
    }
    if (size == 0)
        return 0;   // libdbus asserts on an empty buffer
    DBusError e;
    dbus_error_init(&e);
    // A copy of exactly `size` bytes, so the address sanitizer sees any read past them.
    std::vector<char> d(data, data + size);
    DBusMessage* m = dbus_message_demarshal(d.data(), (int)size, &e);
    dbus_error_free(&e);
    if (m) {
        if (dbus_message_set_sender(m, OWNER))
            switch2_test_handle(m);
        dbus_message_unref(m);
    }
    switch2_test_queue_reset();
    return 0;
}
