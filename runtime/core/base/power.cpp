// Power profiles: holds the desktop's "performance" profile through the
// power-profiles daemon on the D-Bus system bus while the game runs.
//
// libdbus-1 is loaded at run time so the program starts on systems without it;
// the few types and constants it needs are declared here from libdbus's public
// documentation (the library's ABI has been stable since 1.0).
#include "core/base/host.h"
#include "core/base/power_seam.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

namespace {

struct DBusConnection;
struct DBusMessage;
// DBusError as libdbus lays it out: two text pointers, a word of flag bits and a
// padding pointer. The spare tail only makes room; libdbus writes none of it.
struct DBusError {
    const char* name;
    const char* message;
    unsigned int dummy;
    void* padding1;
    void* spare[4];
};
using dbus_bool_t = uint32_t;
constexpr int DBUS_BUS_SYSTEM = 1;
constexpr int DBUS_TYPE_INVALID = 0;
constexpr int DBUS_TYPE_STRING = 's';
constexpr int DBUS_TYPE_UINT32 = 'u';
constexpr int CALL_TIMEOUT_MS = 2000;

struct Power {
    void (*error_init)(DBusError*);
    void (*error_free)(DBusError*);
    DBusConnection* (*bus_get_private)(int, DBusError*);
    void (*set_exit_on_disconnect)(DBusConnection*, dbus_bool_t);
    DBusMessage* (*new_method_call)(const char*, const char*, const char*, const char*);
    dbus_bool_t (*append_args)(DBusMessage*, int, ...);
    DBusMessage* (*send_block)(DBusConnection*, DBusMessage*, int, DBusError*);
    dbus_bool_t (*get_args)(DBusMessage*, DBusError*, int, ...);
    void (*unref)(DBusMessage*);
    DBusConnection* conn;
    const char* dest;
    const char* path;
    uint32_t cookie;
    int open;
};

Power D;
const char* lib_name = "libdbus-1.so.3";

// The current daemon first, then the name it registered under in its earlier
// releases. The interface name equals the bus name in both.
const struct { const char* name; const char* path; } NAMES[] = {
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
};

template <typename T>
bool look_up(void* lib, const char* name, T* out) {
    *out = reinterpret_cast<T>(dlsym(lib, name));
    return *out != nullptr;
}

int connect(char* why, size_t n) {
    void* lib = dlopen(lib_name, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        snprintf(why, n, "no %s", lib_name);
        return 0;
    }
    bool all = look_up(lib, "dbus_error_init", &D.error_init) &
               look_up(lib, "dbus_error_free", &D.error_free) &
               look_up(lib, "dbus_bus_get_private", &D.bus_get_private) &
               look_up(lib, "dbus_connection_set_exit_on_disconnect", &D.set_exit_on_disconnect) &
               look_up(lib, "dbus_message_new_method_call", &D.new_method_call) &
               look_up(lib, "dbus_message_append_args", &D.append_args) &
               look_up(lib, "dbus_connection_send_with_reply_and_block", &D.send_block) &
               look_up(lib, "dbus_message_get_args", &D.get_args) &
               look_up(lib, "dbus_message_unref", &D.unref);
    if (!all) {
        snprintf(why, n, "libdbus-1 lacks a function");
        return 0;
    }
    DBusError err;
    D.error_init(&err);
    D.conn = D.bus_get_private(DBUS_BUS_SYSTEM, &err);
    if (!D.conn) {
        snprintf(why, n, "no system bus (%s)", err.message ? err.message : "?");
        D.error_free(&err);
        return 0;
    }
    D.error_free(&err);
    // A lost bus must not end the game.
    D.set_exit_on_disconnect(D.conn, 0);
    return 1;
}

}  // namespace

// One method call: HoldProfile when profile is given, else ReleaseProfile with
// the held cookie.
static int call(const char* dest, const char* path, const char* profile, const char* reason,
                const char* app, char* why, size_t n) {
    DBusMessage* m = D.new_method_call(dest, path, dest, profile ? "HoldProfile" : "ReleaseProfile");
    if (!m) {
        snprintf(why, n, "no message");
        return 0;
    }
    dbus_bool_t appended;
    uint32_t cookie = D.cookie;
    if (profile)
        appended = D.append_args(m, DBUS_TYPE_STRING, &profile, DBUS_TYPE_STRING, &reason,
                                 DBUS_TYPE_STRING, &app, DBUS_TYPE_INVALID);
    else
        appended = D.append_args(m, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
    if (!appended) {
        D.unref(m);
        snprintf(why, n, "arguments");
        return 0;
    }
    DBusError err;
    D.error_init(&err);
    DBusMessage* reply = D.send_block(D.conn, m, CALL_TIMEOUT_MS, &err);
    D.unref(m);
    if (!reply) {
        snprintf(why, n, "%s", err.message ? err.message : "no answer");
        D.error_free(&err);
        return 0;
    }
    int ok = 1;
    if (profile) {
        uint32_t got = 0;
        if (D.get_args(reply, &err, DBUS_TYPE_UINT32, &got, DBUS_TYPE_INVALID)) {
            D.cookie = got;
        } else {
            snprintf(why, n, "answer without a cookie (%s)", err.message ? err.message : "?");
            ok = 0;
        }
    }
    D.unref(reply);
    D.error_free(&err);
    return ok;
}

int plat_power_hold(const char* profile, const char* reason, const char* app, char* why, size_t n) {
    if (D.dest)
        return 1;
    if (D.open == 0) {
        D.open = -1;
        if (!connect(why, n))
            return 0;
        D.open = 1;
    }
    if (D.open != 1)
        return 0;
    char first[256] = "";
    for (size_t i = 0; i < sizeof NAMES / sizeof NAMES[0]; i++) {
        char msg[256] = "";
        if (call(NAMES[i].name, NAMES[i].path, profile, reason, app, msg, sizeof msg)) {
            D.dest = NAMES[i].name;
            D.path = NAMES[i].path;
            snprintf(why, n, "%s, cookie %u", D.dest, D.cookie);
            return 1;
        }
        if (i == 0)
            snprintf(first, sizeof first, "%s", msg);
    }
    snprintf(why, n, "%s", first);
    return 0;
}

void plat_power_release(void) {
    if (!D.dest)
        return;
    char why[256];
    if (call(D.dest, D.path, nullptr, nullptr, nullptr, why, sizeof why)) {
        D.dest = nullptr;
        D.path = nullptr;
    }
}

void power_seam_reset(const char* library) {
    // The connection is private to us; dropping it with the state is enough for
    // a test process that starts over.
    D = Power{};
    lib_name = library ? library : "libdbus-1.so.3";
}
