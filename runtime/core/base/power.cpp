// Power profiles: holds the desktop's "performance" profile through the
// power-profiles daemon on the D-Bus system bus while the game runs.
//
// libdbus-1 is loaded at run time (core/base/dbus.h) so the program starts on
// systems without it.
#include "core/base/dbus.h"
#include "core/base/host.h"
#include "core/base/power_seam.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr int CALL_TIMEOUT_MS = 2000;

struct Power {
    DbusLib L;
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

int connect(char* why, size_t n) {
    if (!dbus_lib_load(lib_name, &D.L)) {
        snprintf(why, n, "no %s", lib_name);
        return 0;
    }
    const DbusLib& L = D.L;
    if (!L.error_init || !L.error_free || !L.bus_get_private || !L.set_exit_on_disconnect || !L.new_method_call ||
        !L.append_args || !L.send_block || !L.get_args || !L.unref) {
        snprintf(why, n, "libdbus-1 lacks a function");
        return 0;
    }
    DBusError err;
    D.L.error_init(&err);
    D.conn = D.L.bus_get_private(DBUS_BUS_SYSTEM, &err);
    if (!D.conn) {
        snprintf(why, n, "no system bus (%s)", err.message ? err.message : "?");
        D.L.error_free(&err);
        return 0;
    }
    D.L.error_free(&err);
    // A lost bus must not end the game.
    D.L.set_exit_on_disconnect(D.conn, 0);
    return 1;
}

}  // namespace

// One method call: HoldProfile when profile is given, else ReleaseProfile with
// the held cookie.
static int call(const char* dest, const char* path, const char* profile, const char* reason,
                const char* app, char* why, size_t n) {
    DBusMessage* m = D.L.new_method_call(dest, path, dest, profile ? "HoldProfile" : "ReleaseProfile");
    if (!m) {
        snprintf(why, n, "no message");
        return 0;
    }
    dbus_bool_t appended;
    uint32_t cookie = D.cookie;
    if (profile)
        appended = D.L.append_args(m, DBUS_TYPE_STRING, &profile, DBUS_TYPE_STRING, &reason,
                                 DBUS_TYPE_STRING, &app, DBUS_TYPE_INVALID);
    else
        appended = D.L.append_args(m, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
    if (!appended) {
        D.L.unref(m);
        snprintf(why, n, "arguments");
        return 0;
    }
    DBusError err;
    D.L.error_init(&err);
    DBusMessage* reply = D.L.send_block(D.conn, m, CALL_TIMEOUT_MS, &err);
    D.L.unref(m);
    if (!reply) {
        snprintf(why, n, "%s", err.message ? err.message : "no answer");
        D.L.error_free(&err);
        return 0;
    }
    int ok = 1;
    if (profile) {
        uint32_t got = 0;
        if (D.L.get_args(reply, &err, DBUS_TYPE_UINT32, &got, DBUS_TYPE_INVALID)) {
            D.cookie = got;
        } else {
            snprintf(why, n, "answer without a cookie (%s)", err.message ? err.message : "?");
            ok = 0;
        }
    }
    D.L.unref(reply);
    D.L.error_free(&err);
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
