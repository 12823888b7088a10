// Switch 2 controllers over BlueZ: the "switch2" thread finds the Bluetooth
// adapter on the system bus, scans for the controllers' advertisements,
// connects those in Sync or bound to this computer, finds their GATT
// characteristics and carries commands, rumble, replies and input reports
// between them and the sessions of input_switch2.cpp. BlueZ and the
// controllers are outside the program: every path, property and value is
// checked before use.
#include <SDL3/SDL.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/base/cfg.h"
#include "core/base/dbus.h"
#include "core/base/host.h"
#include "input/input_core.h"
#include "input/input_internal.h"
#include "platform/platform.h"

// One controller connected through BlueZ, with the object paths of the device and of what
// find_chars found below it. An empty path means not found. The link is on the links list while
// signals can reach it, and whoever takes it off closes its session and frees it.
struct S2Link {
    char dev[160];
    char cmd[200], rsp[200], input[200], vib[200];
    char rate[240];
    uint16_t pid;
    int use;
    // Set by device_props when the controller disconnects during its own handshake; connect_one
    // reads it afterwards.
    int gone;
    S2Session* s;
    S2Link* next;
};

namespace {

constexpr uint64_t MS = 1000000ull;
constexpr uint64_t RETRY_NS = 10000 * MS;

DbusLib L;
DBusConnection* bus;
char adapter[128];
// The adapter's address with its last byte first, as parse_address stores it and as the
// advertisements carry it.
uint8_t host[6];
S2Link* links;   // newest first
// The link whose handshake is running. Code further up the stack is using it, so it must not be
// freed while it is set here.
S2Link* busy;
int trace;
int lost;   // the bus connection was lost
char owner[128];          // the unique bus name of org.bluez
uint64_t owner_asked_ns;  // when it was last looked up

// Controllers waiting to be connected, oldest first. Signals are handled inside pump, which a
// handshake also calls, so connecting straight from a signal would nest one handshake in another;
// bt_main takes entries from here instead.
struct Pending {
    char path[160];
    uint16_t pid;
    int use;
};
Pending pending[8];
int npending;
// A controller that may not be queued again before its retry time. An empty path marks a free
// slot, whose retry of 0 makes it the first to be filled.
struct Failed {
    char path[160];
    uint64_t retry;
};
Failed failed[8];
char seen[64][160];
int nseen;

const char* const DEVICE = "org.bluez.Device1";
const char* const CHAR = "org.bluez.GattCharacteristic1";
const char* const DESC = "org.bluez.GattDescriptor1";
const char* const PROPS = "org.freedesktop.DBus.Properties";

enum Role { R_CMD, R_RSP, R_INPUT, R_VIB, R_RATE };
// desc tells a descriptor from a characteristic, so a UUID matches just on the right kind of
// object. Three UUIDs share R_VIB: whichever of them is present gives the rumble path, and the
// last one visited wins.
const struct { const char* uuid; int desc; Role role; } UUIDS[] = {
    {"649D4AC9-8EB7-4E6C-AF44-1EA54FE5F005", 0, R_CMD},   {"C765A961-D9D8-4D36-A20A-5315B111836A", 0, R_RSP},
    {"AB7DE9BE-89FE-49AD-828F-118F09DF7FD2", 0, R_INPUT}, {"CC483F51-9258-427D-A939-630C31F72B05", 0, R_VIB},
    {"289326CB-A471-485D-A8F4-240C14F18241", 0, R_VIB},   {"FA19B0FB-CD1F-46A7-84A1-BBB09E00C149", 0, R_VIB},
    {"679D5510-5A24-4DEE-9557-95DF80486ECB", 1, R_RATE},
};

// Copies a path into a field; a path that does not fit is refused, never cut.
bool put(char* dst, size_t cap, const char* src) {
    size_t n = strlen(src);
    // A path as long as the field is refused as well, since its closing zero would not fit. The
    // field then keeps its old content.
    if (n >= cap)
        return false;
    memcpy(dst, src, n + 1);
    return true;
}

void bluez_error(const DBusError* e) {
    rt_log("input: Switch 2 (BlueZ): %s", e->message ? e->message : (e->name ? e->name : "?"));
}

// One blocking method call; the reply (to unref) or NULL, logging BlueZ's error.
DBusMessage* call(DBusMessage* m, int ms, bool log_error = true) {
    // Accepting NULL lets callers pass the result of method or write_msg straight in.
    if (!m)
        return nullptr;
    DBusError e;
    L.error_init(&e);
    DBusMessage* r = L.send_block(bus, m, ms, &e);
    // The request is released whether or not a reply came, so a caller must not use or unref m
    // after this call.
    L.unref(m);
    if (!r && log_error && L.error_is_set(&e))
        bluez_error(&e);
    L.error_free(&e);
    return r;
}

DBusMessage* method(const char* path, const char* iface, const char* member) {
    return L.new_method_call("org.bluez", path, iface, member);
}

bool simple(const char* path, const char* iface, const char* member, int ms, bool log_error = true) {
    DBusMessage* r = call(method(path, iface, member), ms, log_error);
    if (r)
        L.unref(r);
    return r != nullptr;
}

// Appends {key: variant} entries to an open a{sv}.
void dict_string(DBusMessageIter* a, const char* key, const char* v) {
    DBusMessageIter e, var;
    // Each entry is a container holding the key and then a variant. The inner one has to be closed
    // before the outer, and libdbus wants the address of the string pointer, not the pointer
    // itself.
    L.iter_open_container(a, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
    L.iter_append_basic(&e, DBUS_TYPE_STRING, &key);
    L.iter_open_container(&e, DBUS_TYPE_VARIANT, "s", &var);
    L.iter_append_basic(&var, DBUS_TYPE_STRING, &v);
    L.iter_close_container(&e, &var);
    L.iter_close_container(a, &e);
}
void dict_bool(DBusMessageIter* a, const char* key, bool v) {
    DBusMessageIter e, var;
    // D-Bus booleans are 32 bits wide. Passing the address of the bool itself would make the
    // library read beyond it.
    dbus_bool_t b = v;
    L.iter_open_container(a, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
    L.iter_append_basic(&e, DBUS_TYPE_STRING, &key);
    L.iter_open_container(&e, DBUS_TYPE_VARIANT, "b", &var);
    L.iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &b);
    L.iter_close_container(&e, &var);
    L.iter_close_container(a, &e);
}

// A WriteValue call of iface at path: the bytes, and {"type": "command"} when command.
DBusMessage* write_msg(const char* path, const char* iface, const uint8_t* d, size_t n, bool command) {
    DBusMessage* m = method(path, iface, "WriteValue");
    if (!m)
        return nullptr;
    DBusMessageIter it, arr, opts;
    L.iter_init_append(m, &it);
    L.iter_open_container(&it, DBUS_TYPE_ARRAY, "y", &arr);
    // The library takes the address of the data pointer here, and copies the bytes into the
    // message.
    L.iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &d, (int)n);
    L.iter_close_container(&it, &arr);
    L.iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &opts);
    // With the type "command" BlueZ writes without asking the controller to acknowledge. Leaving
    // the option out lets BlueZ pick a write that may be acknowledged.
    if (command)
        dict_string(&opts, "type", "command");
    L.iter_close_container(&it, &opts);
    return m;
}

int write_value(const char* path, const uint8_t* d, size_t n) {
    if (!path[0])
        return 0;
    DBusMessage* m = write_msg(path, CHAR, d, n, true);
    if (!m)
        return 0;
    // No reply is tracked, so 1 means that the message was queued, not that the controller got it.
    // A command's real answer comes as a notification on the reply characteristic.
    int ok = L.send(bus, m, nullptr) ? 1 : 0;
    L.unref(m);
    // Sends the message now; otherwise it could wait in the queue until the next read of the bus.
    L.flush(bus);
    return ok;
}

// ---- Reading messages ----------------------------------------------------------

// The variant's value at it as a string / bool / byte array; false when it holds another type.
bool var_string(DBusMessageIter* it, const char** out) {
    DBusMessageIter v;
    if (L.iter_get_arg_type(it) != DBUS_TYPE_VARIANT)
        return false;
    L.iter_recurse(it, &v);
    int t = L.iter_get_arg_type(&v);
    if (t != DBUS_TYPE_STRING && t != DBUS_TYPE_OBJECT_PATH)
        return false;
    // The string belongs to the message, so it must be used or copied before the message is
    // released. The same holds for the bytes from bytes_of.
    L.iter_get_basic(&v, out);
    return true;
}
bool var_bool(DBusMessageIter* it, bool* out) {
    DBusMessageIter v;
    if (L.iter_get_arg_type(it) != DBUS_TYPE_VARIANT)
        return false;
    L.iter_recurse(it, &v);
    if (L.iter_get_arg_type(&v) != DBUS_TYPE_BOOLEAN)
        return false;
    dbus_bool_t b = 0;
    L.iter_get_basic(&v, &b);
    *out = b != 0;
    return true;
}
bool bytes_of(DBusMessageIter* arr, const uint8_t** d, int* n) {
    if (L.iter_get_arg_type(arr) != DBUS_TYPE_ARRAY)
        return false;
    DBusMessageIter e;
    L.iter_recurse(arr, &e);
    int t = L.iter_get_arg_type(&e);
    // An empty array has no element, which shows as an invalid type. It succeeds with a null
    // pointer and a length of 0, so callers must test the pointer or the length.
    if (t != DBUS_TYPE_BYTE && t != DBUS_TYPE_INVALID)
        return false;
    *d = nullptr;
    *n = 0;
    if (t == DBUS_TYPE_BYTE)
        L.iter_get_fixed_array(&e, d, n);
    return true;
}
bool var_bytes(DBusMessageIter* it, const uint8_t** d, int* n) {
    DBusMessageIter v;
    if (L.iter_get_arg_type(it) != DBUS_TYPE_VARIANT)
        return false;
    L.iter_recurse(it, &v);
    return bytes_of(&v, d, n);
}

// Calls fn(key, value iterator) for every entry of an a{sv} at it.
template <typename F>
void each_prop(DBusMessageIter* it, F fn) {
    if (L.iter_get_arg_type(it) != DBUS_TYPE_ARRAY)
        return;
    DBusMessageIter a;
    L.iter_recurse(it, &a);
    while (L.iter_get_arg_type(&a) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter e;
        L.iter_recurse(&a, &e);
        const char* key = nullptr;
        if (L.iter_get_arg_type(&e) == DBUS_TYPE_STRING) {
            L.iter_get_basic(&e, &key);
            // fn gets the iterator already moved on to the value; an entry without one is skipped.
            if (L.iter_next(&e))
                fn(key, &e);
        }
        // Past the last entry the iterator's type becomes invalid, which ends the loop.
        L.iter_next(&a);
    }
}

using ManagedFn = void (*)(const char* path, const char* iface, DBusMessageIter* props, void* ctx);

// Asks BlueZ for its whole object tree and calls fn for each interface of each object: object
// path, then interface name, then properties. The strings and iterators point into the reply and
// are gone when this returns, so fn must copy what it keeps. Returns 0 when the call itself fails.
int managed(ManagedFn fn, void* ctx) {
    DBusMessage* r = call(L.new_method_call("org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"),
                          5000);
    if (!r)
        return 0;
    DBusMessageIter it, objs;
    if (L.iter_init(r, &it) && L.iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
        L.iter_recurse(&it, &objs);
        while (L.iter_get_arg_type(&objs) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter oe, ifs;
            L.iter_recurse(&objs, &oe);
            const char* path = nullptr;
            if (L.iter_get_arg_type(&oe) == DBUS_TYPE_OBJECT_PATH) {
                L.iter_get_basic(&oe, &path);
                if (L.iter_next(&oe) && L.iter_get_arg_type(&oe) == DBUS_TYPE_ARRAY) {
                    L.iter_recurse(&oe, &ifs);
                    while (L.iter_get_arg_type(&ifs) == DBUS_TYPE_DICT_ENTRY) {
                        DBusMessageIter ie;
                        L.iter_recurse(&ifs, &ie);
                        const char* iface = nullptr;
                        if (L.iter_get_arg_type(&ie) == DBUS_TYPE_STRING) {
                            L.iter_get_basic(&ie, &iface);
                            if (L.iter_next(&ie))
                                fn(path, iface, &ie, ctx);
                        }
                        L.iter_next(&ifs);
                    }
                }
            }
            L.iter_next(&objs);
        }
    }
    L.unref(r);
    return 1;
}

bool parse_address(const char* s, uint8_t out[6]) {
    unsigned v[6];
    char tail;
    // The extra %c must stay unmatched, so trailing text makes seven matches and fails. The length
    // test refuses short forms such as "1:2:3:4:5:6", which sscanf alone would accept.
    if (!s || sscanf(s, "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6 ||
        strlen(s) != 17)
        return false;
    // The order is reversed: "AA:BB:CC:DD:EE:FF" gives out[0] = 0xFF and out[5] = 0xAA.
    for (int i = 0; i < 6; i++)
        out[i] = (uint8_t)v[5 - i];
    return true;
}

void find_adapter(const char* path, const char* iface, DBusMessageIter* props, void*) {
    // The first adapter with a usable address wins; later ones are passed over.
    if (adapter[0] || strcmp(iface, "org.bluez.Adapter1") != 0)
        return;
    each_prop(props, [&](const char* key, DBusMessageIter* v) {
        const char* a = nullptr;
        uint8_t h[6];
        // The address is copied only after the path fitted, so adapter and host describe the same
        // adapter.
        if (!adapter[0] && strcmp(key, "Address") == 0 && var_string(v, &a) && parse_address(a, h) &&
            put(adapter, sizeof adapter, path))
            memcpy(host, h, 6);
    });
}

// True when path lies below base ("base/...").
bool below(const char* path, const char* base) {
    size_t n = strlen(base);
    // The slash keeps a longer sibling out: "/x/dev_10/a" starts with "/x/dev_1" but is not below
    // it. An empty base has nothing below it, which covers a link field that was not found.
    return n && strncmp(path, base, n) == 0 && path[n] == '/';
}

void find_chars(const char* path, const char* iface, DBusMessageIter* props, void* ctx) {
    S2Link* l = static_cast<S2Link*>(ctx);
    bool is_desc = strcmp(iface, DESC) == 0;
    // The tree holds the objects of the other devices too, so the path test keeps one controller's
    // characteristics out of another's link.
    if ((!is_desc && strcmp(iface, CHAR) != 0) || !below(path, l->dev))
        return;
    const char* uuid = nullptr;
    each_prop(props, [&](const char* key, DBusMessageIter* v) {
        if (strcmp(key, "UUID") == 0)
            var_string(v, &uuid);
    });
    if (!uuid)
        return;
    for (const auto& u : UUIDS) {
        if (u.desc != (int)is_desc || strcasecmp(u.uuid, uuid) != 0)
            continue;
        switch (u.role) {
        // A path that does not fit leaves the field empty, and connect_one then treats a missing
        // command, reply or input path as the wrong kind of device.
        case R_CMD: put(l->cmd, sizeof l->cmd, path); break;
        case R_RSP: put(l->rsp, sizeof l->rsp, path); break;
        case R_INPUT: put(l->input, sizeof l->input, path); break;
        case R_VIB: put(l->vib, sizeof l->vib, path); break;
        case R_RATE: put(l->rate, sizeof l->rate, path); break;
        }
    }
}

// ---- Devices, the queue and the failed list --------------------------------------

S2Link* link_of_dev(const char* path) {
    for (S2Link* l = links; l; l = l->next)
        if (strcmp(l->dev, path) == 0)
            return l;
    return nullptr;
}

// Unlinks without freeing; the caller still has to close the session and free l.
void link_remove(S2Link* l) {
    for (S2Link** p = &links; *p; p = &(*p)->next)
        if (*p == l) {
            *p = l->next;
            break;
        }
}

bool waiting_retry(const char* path, uint64_t now) {
    for (const Failed& f : failed)
        if (f.path[0] && strcmp(f.path, path) == 0 && now < f.retry)
            return true;
    return false;
}

void note_failed(const char* path) {
    // An entry for the same path is reused. Failing that, the smallest retry time is taken: a free
    // slot if there is one, else the controller whose wait ends first, which may then be queued
    // early.
    Failed* slot = &failed[0];
    for (Failed& f : failed) {
        if (f.path[0] && strcmp(f.path, path) == 0) {
            slot = &f;
            break;
        }
        if (f.retry < slot->retry)
            slot = &f;
    }
    put(slot->path, sizeof slot->path, path);
    slot->retry = switch2_now_ns() + RETRY_NS;
}

void trace_seen(const char* path, uint16_t company, const uint8_t* d, int n) {
    // A device is logged once, at its first advertisement, and after 64 devices no more are added.
    for (int i = 0; i < nseen; i++)
        if (strcmp(seen[i], path) == 0)
            return;
    if (nseen >= 64 || !put(seen[nseen], sizeof seen[0], path))
        return;
    nseen++;
    const char* what = "";
    if (company == 0x0553) {
        // Vendor and product are 16-bit values, low byte first, at offsets 3 and 5. Data too short
        // to hold one gives 0, which matches no controller.
        uint16_t vid = n >= 5 ? (uint16_t)(d[3] | d[4] << 8) : 0, pid = n >= 7 ? (uint16_t)(d[5] | d[6] << 8) : 0;
        what = vid == S2_VENDOR && pid >= 0x2066 && pid <= 0x2069 && pid != 0x2068
                   ? ", a Switch 2 controller"
                   : ", Nintendo, not a Switch 2 controller";
    }
    rt_log("input: Switch 2 trace: %s company 0x%04x, %d bytes%s", path, company, n, what);
}

// Queues a controller to connect: 1, or 0 when it is linked, already pending,
// waiting for its retry time, or eight are pending (it is seen again at its
// next advertisement).
int queue_device(const char* path, uint16_t pid, int use) {
    // The length is tested here so that the copy below cannot be refused and leave an old path in
    // the entry.
    if (strlen(path) >= sizeof pending[0].path || link_of_dev(path) || waiting_retry(path, switch2_now_ns()) ||
        npending >= 8)
        return 0;
    for (int i = 0; i < npending; i++)
        if (strcmp(pending[i].path, path) == 0)
            return 0;
    Pending& p = pending[npending++];
    put(p.path, sizeof p.path, path);
    p.pid = pid;
    p.use = use;
    return 1;
}

// The queue must not be empty: npending - 1 is the number of entries moved up. Both callers check
// first.
Pending take_pending(void) {
    Pending p = pending[0];
    memmove(pending, pending + 1, sizeof pending[0] * (size_t)(npending - 1));
    npending--;
    return p;
}

// Serves both the changed properties of a known device and the full set of a new one. It first
// acts on a disconnect, then looks for a controller's advertisement and queues it.
void device_props(const char* path, DBusMessageIter* props) {
    if (strlen(path) >= sizeof pending[0].path)
        return;
    // -1 means that this message says nothing of the connection; just an explicit false closes a
    // link.
    int connected = -1;
    bool have_md = false;
    uint16_t company = 0;
    const uint8_t* md = nullptr;
    int mdn = 0;
    each_prop(props, [&](const char* key, DBusMessageIter* v) {
        bool b;
        if (strcmp(key, "Connected") == 0 && var_bool(v, &b)) {
            connected = b;
        } else if (strcmp(key, "ManufacturerData") == 0 && L.iter_get_arg_type(v) == DBUS_TYPE_VARIANT) {
            DBusMessageIter var, a;
            L.iter_recurse(v, &var);
            if (L.iter_get_arg_type(&var) != DBUS_TYPE_ARRAY)
                return;
            L.iter_recurse(&var, &a);
            // The first entry of company 0x0553, else the first of any company.
            while (L.iter_get_arg_type(&a) == DBUS_TYPE_DICT_ENTRY) {
                DBusMessageIter e;
                L.iter_recurse(&a, &e);
                uint16_t c = 0;
                const uint8_t* d = nullptr;
                int n = 0;
                if (L.iter_get_arg_type(&e) == DBUS_TYPE_UINT16) {
                    L.iter_get_basic(&e, &c);
                    // With entries 0x004C and then 0x0553, the first is taken and then replaced by
                    // the second; in the opposite order the second is ignored. md points into the
                    // message and is used before this function returns.
                    if (L.iter_next(&e) && var_bytes(&e, &d, &n) && (!have_md || (company != 0x0553 && c == 0x0553))) {
                        have_md = true;
                        company = c;
                        md = d;
                        mdn = n;
                    }
                }
                L.iter_next(&a);
            }
        }
    });
    if (connected == 0) {
        if (S2Link* l = link_of_dev(path)) {
            // The handshake sits further up the stack, inside command's wait, and still uses this
            // link and its session. Freeing them here would pull both from under it, so the link
            // is only marked.
            if (l == busy) {
                l->gone = 1;
            } else {
                // Off the list first, so that no lookup can find a link that is being closed.
                link_remove(l);
                switch2_close(l->s);
                free(l);
            }
        }
    }
    if (!have_md)
        return;
    if (trace)
        trace_seen(path, company, md, mdn);
    // The bound address is read from bytes 10 to 15, so 16 bytes are needed.
    if (company != 0x0553 || mdn < 16)
        return;
    uint16_t vid = (uint16_t)(md[3] | md[4] << 8), pid = (uint16_t)(md[5] | md[6] << 8);
    if (vid != S2_VENDOR || (pid != S2_PID_JOYCON_R && pid != S2_PID_JOYCON_L && pid != S2_PID_PRO))
        return;
    static const uint8_t ZERO[6] = {};
    int use;
    // No bound address means that the controller is in Sync; use 2 makes the handshake pair it.
    // This computer's own address gives use 1, which connects without pairing.
    if (memcmp(md + 10, ZERO, 6) == 0)
        use = 2;
    else if (memcmp(md + 10, host, 6) == 0)
        use = 1;
    else
        return;   // bound to another console
    queue_device(path, pid, use);
}

S2Link* link_by_char(const char* path, bool* is_input) {
    for (S2Link* l = links; l; l = l->next) {
        // Fields that were not found are empty and are skipped. is_input is written only on a
        // match.
        if (l->input[0] && strcmp(l->input, path) == 0) {
            *is_input = true;
            return l;
        }
        if (l->rsp[0] && strcmp(l->rsp, path) == 0) {
            *is_input = false;
            return l;
        }
    }
    return nullptr;
}

// Looks up the unique name that owns org.bluez now ("" none).
void ask_owner(void) {
    // Cleared before asking, so a failed lookup leaves no owner and from_bluez refuses signals.
    owner[0] = 0;
    // Stamped before the call, so a failed lookup also counts towards the limit in from_bluez.
    owner_asked_ns = switch2_now_ns();
    DBusMessage* m = L.new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetNameOwner");
    if (!m)
        return;
    const char* name = "org.bluez";
    DBusMessageIter a;
    L.iter_init_append(m, &a);
    L.iter_append_basic(&a, DBUS_TYPE_STRING, &name);
    DBusMessage* r = call(m, 2000, false);
    if (!r)
        return;
    const char* got = nullptr;
    if (L.iter_init(r, &a) && L.iter_get_arg_type(&a) == DBUS_TYPE_STRING) {
        L.iter_get_basic(&a, &got);
        put(owner, sizeof owner, got);
    }
    L.unref(r);
}

// Signals count only from BlueZ itself: any peer on the bus may send one to
// this connection. A mismatch looks the owner up again (BlueZ may have
// restarted), at most once a second.
bool from_bluez(DBusMessage* m) {
    const char* sender = L.get_sender(m);
    if (!sender)
        return false;
    if (owner[0] && strcmp(sender, owner) == 0)
        return true;
    // The lookup can block for up to 2 s, so without this limit a stream of foreign signals could
    // hold up the thread.
    if (switch2_now_ns() - owner_asked_ns < 1000 * MS)
        return false;
    ask_owner();
    return owner[0] && strcmp(sender, owner) == 0;
}

// Sorts one signal from the bus. Device properties go to device_props; a characteristic's new
// value goes to the session that owns it, as a report or as a reply. The caller keeps ownership of
// m, so nothing pointing into it may be stored.
void handle(DBusMessage* m) {
    const char* path = L.get_path(m);
    if (!path || !from_bluez(m))
        return;
    DBusMessageIter it;
    if (L.is_signal(m, PROPS, "PropertiesChanged")) {
        const char* iface = nullptr;
        if (!L.iter_init(m, &it) || L.iter_get_arg_type(&it) != DBUS_TYPE_STRING)
            return;
        L.iter_get_basic(&it, &iface);
        // The message holds the interface name and then the changed properties; this moves on to
        // the properties, where both branches expect the iterator.
        if (!L.iter_next(&it))
            return;
        if (strcmp(iface, DEVICE) == 0) {
            device_props(path, &it);
        } else if (strcmp(iface, CHAR) == 0) {
            bool is_input = false;
            S2Link* l = link_by_char(path, &is_input);
            // connect_one lists a link before it has created the session, so a link without one is
            // possible.
            if (!l || !l->s)
                return;
            // The arrival time is taken once, before any decoding, so the work below does not
            // shift the time of a report.
            uint64_t at = switch2_now_ns();
            each_prop(&it, [&](const char* key, DBusMessageIter* v) {
                const uint8_t* d = nullptr;
                int n = 0;
                // The pointer test also drops an empty value, which var_bytes accepts.
                if (strcmp(key, "Value") != 0 || !var_bytes(v, &d, &n) || !d)
                    return;
                // During a command this runs inside that command's own wait: command calls pump,
                // pump calls handle, and switch2_reply sets the flag that ends the wait.
                if (is_input)
                    switch2_report(l->s, d, (size_t)n, at);
                else
                    switch2_reply(l->s, d, (size_t)n);
            });
        }
    } else if (L.is_signal(m, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded")) {
        const char* obj = nullptr;
        if (!L.iter_init(m, &it) || L.iter_get_arg_type(&it) != DBUS_TYPE_OBJECT_PATH)
            return;
        L.iter_get_basic(&it, &obj);
        if (!L.iter_next(&it) || L.iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
            return;
        DBusMessageIter a;
        L.iter_recurse(&it, &a);
        while (L.iter_get_arg_type(&a) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter e;
            L.iter_recurse(&a, &e);
            const char* iface = nullptr;
            if (L.iter_get_arg_type(&e) == DBUS_TYPE_STRING) {
                L.iter_get_basic(&e, &iface);
                // A device that BlueZ has just discovered brings its advertisement along in this
                // signal, so it can be queued at once.
                if (strcmp(iface, DEVICE) == 0 && L.iter_next(&e))
                    device_props(obj, &e);
            }
            L.iter_next(&a);
        }
    }
}

// Waits up to ms for traffic and then handles the whole backlog. It serves both the main loop and,
// through LINK_OPS, the wait in command, so anything handled here can happen in the middle of a
// handshake.
void pump(int ms) {
    if (lost || !L.read_write(bus, ms)) {
        // The bus went away: nothing more arrives; waits still take their time.
        lost = 1;
        plat_sleep_ms((uint32_t)ms);
        return;
    }
    while (DBusMessage* m = L.pop_message(bus)) {
        handle(m);
        // pop_message hands over a reference, which is released here after handling.
        L.unref(m);
    }
}

int link_write_cmd(S2Link* l, const uint8_t* d, size_t n) { return write_value(l->cmd, d, n); }
int link_write_vib(S2Link* l, const uint8_t* d, size_t n) { return l->vib[0] ? write_value(l->vib, d, n) : 0; }

int link_start_input(S2Link* l) {
    const char* how = "not found";
    // find_chars accepts the descriptor anywhere below the device. This makes sure that it belongs
    // to the input characteristic before it is written.
    if (l->rate[0] && below(l->rate, l->input)) {
        static const uint8_t RATE[2] = {0x85, 0x00};
        // Sent without the "command" type and with a wait for BlueZ's answer, so the log can tell
        // written from refused. A failure does not stop the subscription below, which alone
        // decides the result.
        DBusMessage* r = call(write_msg(l->rate, DESC, RATE, 2, false), 5000);
        how = r ? "written" : "refused";
        if (r)
            L.unref(r);
    }
    rt_log("input: Switch 2 controller %s: report-rate descriptor %s", l->dev, how);
    return simple(l->input, CHAR, "StartNotify", 5000) ? 1 : 0;
}

// The order follows the members of S2LinkOps. The closing null leaves out log_link, which
// switch2_report tests before calling.
const S2LinkOps LINK_OPS = {link_write_cmd, link_write_vib, link_start_input, pump, nullptr};

bool services_resolved(const char* path) {
    DBusMessage* m = L.new_method_call("org.bluez", path, PROPS, "Get");
    if (!m)
        return false;
    const char* iface = DEVICE;
    const char* prop = "ServicesResolved";
    DBusMessageIter a;
    L.iter_init_append(m, &a);
    L.iter_append_basic(&a, DBUS_TYPE_STRING, &iface);
    L.iter_append_basic(&a, DBUS_TYPE_STRING, &prop);
    // Errors are not logged, because connect_one asks again and again while the services are being
    // read. A failure counts as not yet.
    DBusMessage* r = call(m, 2000, false);
    if (!r)
        return false;
    DBusMessageIter it;
    bool v = false;
    if (!L.iter_init(r, &it) || !var_bool(&it, &v))
        v = false;
    L.unref(r);
    return v;
}

// Takes one controller from advertisement to running session. why is null while things go well;
// the first step to fail sets it, and the later steps are skipped. The whole run blocks the
// thread, so switch2_tick does not serve the other controllers until it returns, although their
// signals are still handled whenever pump runs.
void connect_one(const Pending& p) {
    rt_log("input: Switch 2 controller %s (product 0x%04x) %s, connecting", p.path, p.pid,
           p.use == 2 ? "in Sync" : "woke toward this PC");
    const char* why = nullptr;
    S2Link* l = nullptr;
    if (!simple(p.path, DEVICE, "Connect", 20000)) {
        why = "the connection failed";
    } else {
        bool resolved = false;
        // Connect can return before the GATT objects exist, so this polls for up to 10 s.
        // pump(100) is both the pause between polls and the handling of other signals.
        for (uint64_t until = switch2_now_ns() + 10000 * MS; !resolved && switch2_now_ns() < until;) {
            resolved = services_resolved(p.path);
            if (!resolved)
                pump(100);
        }
        if (!resolved)
            why = "its services were not read";
    }
    if (!why && !(l = (S2Link*)calloc(1, sizeof(S2Link))))
        why = "out of memory";
    if (!why) {
        put(l->dev, sizeof l->dev, p.path);
        l->pid = p.pid;
        l->use = p.use;
        managed(find_chars, l);
        // These three are required; the rumble and report-rate paths may stay empty. Replies are
        // subscribed before the handshake starts, or its first command would wait in vain.
        if (!l->cmd[0] || !l->rsp[0] || !l->input[0])
            why = "not the GATT service of a Switch 2 controller";
        else if (!simple(l->rsp, CHAR, "StartNotify", 5000))
            why = "no replies";
    }
    if (!why) {
        l->next = links;
        // Listed before the handshake, because handle finds the session for a notification through
        // this list.
        links = l;
        l->s = switch2_new(l, &LINK_OPS, l->pid, l->use, host);
        int ok = 0;
        if (l->s) {
            // Marks the link as in use for just as long as the handshake runs, so a disconnect in
            // that time sets gone instead of freeing it.
            busy = l;
            ok = switch2_handshake(l->s);
            busy = nullptr;
        }
        // Both are tested: the controller can disconnect after the last command was answered, and
        // the handshake would still report success.
        if (ok && !l->gone)
            return;
        why = l->gone ? "it disconnected during the handshake" : "the handshake failed";
        // The list lets go of the link before the session is freed, so no signal can reach a dead
        // session.
        link_remove(l);
        switch2_close(l->s);
        l->s = nullptr;
    }
    rt_log("input: Switch 2 controller %s: %s", p.path, why);
    // Its errors are not logged, since the controller may be gone already. This also runs when l
    // was not allocated, and free accepts NULL.
    simple(p.path, DEVICE, "Disconnect", 5000, false);
    free(l);
    // The 10 s wait starts now, after the attempt, so a controller that goes on advertising is not
    // tried again at once.
    note_failed(p.path);
}

bool start_discovery(void) {
    DBusMessage* m = method(adapter, "org.bluez.Adapter1", "SetDiscoveryFilter");
    if (m) {
        DBusMessageIter it, a;
        L.iter_init_append(m, &it);
        L.iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &a);
        // The filter limits the scan to Bluetooth Low Energy. DuplicateData asks BlueZ to report
        // repeated advertisements as well, which queue_device relies on when it turns a controller
        // away for now.
        dict_string(&a, "Transport", "le");
        dict_bool(&a, "DuplicateData", true);
        L.iter_close_container(&it, &a);
        // A refused filter is logged and discovery is started all the same.
        if (DBusMessage* r = call(m, 5000))
            L.unref(r);
    }
    return simple(adapter, "org.bluez.Adapter1", "StartDiscovery", 5000);
}

void bt_main(void*) {
    // The functions used in this file are tested here once and then called without checks, so a
    // newly used member of L has to be added to this list. set_exit_on_disconnect is optional and
    // has its own test below.
    if (!dbus_lib_load(nullptr, &L) || !L.bus_get_private || !L.error_init || !L.error_is_set || !L.error_free ||
        !L.new_method_call || !L.send_block || !L.send || !L.unref || !L.bus_add_match || !L.read_write ||
        !L.pop_message || !L.is_signal || !L.get_path || !L.get_sender || !L.iter_init_append || !L.iter_append_basic ||
        !L.iter_open_container || !L.iter_close_container || !L.iter_append_fixed_array || !L.iter_init ||
        !L.iter_get_arg_type || !L.iter_get_basic || !L.iter_recurse || !L.iter_next || !L.iter_get_fixed_array ||
        !L.flush) {
        rt_log("input: Switch 2 controllers off: libdbus-1.so.3 not found");
        return;
    }
    DBusError e;
    L.error_init(&e);
    bus = L.bus_get_private(DBUS_BUS_SYSTEM, &e);
    if (!bus) {
        rt_log("input: Switch 2 controllers off: no system bus (%s)", e.message ? e.message : "?");
        L.error_free(&e);
        return ;
    }
    L.error_free(&e);
    if (L.set_exit_on_disconnect)
        L.set_exit_on_disconnect(bus, 0);
    managed(find_adapter, nullptr);
    // Without a known owner, from_bluez would refuse the first signals until a lookup succeeded.
    ask_owner();
    if (!adapter[0]) {
        rt_log("input: Switch 2 controllers off: no Bluetooth adapter (BlueZ)");
        return ;
    }
    static const char* const MATCHES[2] = {
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
    };
    for (const char* m : MATCHES) {
        L.error_init(&e);
        // The matches are in place before discovery starts, so the signals of the first devices
        // found are not missed.
        L.bus_add_match(bus, m, &e);
        if (L.error_is_set(&e))
            bluez_error(&e);
        L.error_free(&e);
    }
    if (!start_discovery()) {
        rt_log("input: Switch 2 controllers off: discovery refused on %s (is Bluetooth on?)", adapter);
        return ;
    }
    rt_log("input: Switch 2 controllers: looking for them on %s (%02X:%02X:%02X:%02X:%02X:%02X); hold Sync on one "
           "to pair it",
           adapter, host[5], host[4], host[3], host[2], host[1], host[0]);
    uint64_t next_tick = switch2_now_ns();
    while (!lost) {
        pump(5);
        uint64_t now = switch2_now_ns();
        if (now >= next_tick) {
            switch2_tick();
            // Counted from now and not from the planned time, so a long connect_one is followed by
            // one tick and not by a burst of late ones.
            next_tick = now + 15 * MS;
        }
        // At most one controller is connected in each round, outside pump, so signals and ticks
        // get a turn between two attempts.
        if (npending > 0) {
            connect_one(take_pending());
        }
    }
    // Without the bus no controller can be reached: their gamepads go.
    while (S2Link* l = links) {
        // The head comes off the list before it is closed and freed, which also moves the loop on.
        links = l->next;
        switch2_close(l->s);
        free(l);
    }
    rt_log("input: Switch 2 controllers off: the system bus went away");
}

}  // namespace

void switch2_start(void) {
    // 0 turns the support off, 1 turns it on, and 2 also logs the devices seen through trace_seen.
    int mode = cfg_int_in("QELT_SWITCH2", 0, 2);
    if (mode == 0)
        return;
    trace = mode == 2;
    if (!plat_thread_spawn(bt_main, nullptr, "switch2", 0))
        rt_log("input: Switch 2 controllers off: no thread");
}

// The test functions work on the same unlocked globals as the "switch2" thread, so they must not
// run alongside it.
int switch2_test_queue(const char* path, uint16_t pid, int use) { return queue_device(path, pid, use); }
int switch2_test_take(char* path, size_t n) {
    if (npending == 0)
        return 0;
    Pending p = take_pending();
    snprintf(path, n, "%s", p.path);
    return 1;
}
void switch2_test_fail(const char* path) { note_failed(path); }
// Clears the queue and the retry times; links made by switch2_test_bluez stay.
void switch2_test_queue_reset(void) {
    npending = 0;
    memset(failed, 0, sizeof failed);
}
// Sets up a link without a bus: own becomes the accepted sender, and made-up characteristic paths
// let signals for dev reach s. Returns 0 when libdbus cannot be loaded, memory runs out or dev
// does not fit.
int switch2_test_bluez(const char* own, const uint8_t addr[6], const char* dev, S2Session* s) {
    // A filled iter_init shows that the library is already loaded.
    if (!L.iter_init && !dbus_lib_load(nullptr, &L))
        return 0;
    put(owner, sizeof owner, own);
    memcpy(host, addr, 6);
    // A link that exists for dev is kept as it is, with the session it was given first.
    if (link_of_dev(dev))
        return 1;
    S2Link* l = (S2Link*)calloc(1, sizeof(S2Link));
    if (!l || !put(l->dev, sizeof l->dev, dev)) {
        free(l);
        return 0;
    }
    snprintf(l->cmd, sizeof l->cmd, "%s/service0010/char0011", dev);
    snprintf(l->rsp, sizeof l->rsp, "%s/service0010/char0012", dev);
    snprintf(l->input, sizeof l->input, "%s/service0010/char0013", dev);
    // From here the link holds s: a Connected signal of false for dev closes the session and frees
    // the link.
    l->s = s;
    l->next = links;
    links = l;
    return 1;
}
void switch2_test_handle(DBusMessage* m) { handle(m); }
