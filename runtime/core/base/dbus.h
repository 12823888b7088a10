// libdbus-1, loaded at run time so the program starts on systems without it.
// The few types and constants its users need are declared here from libdbus's
// public documentation (the library's ABI has been stable since 1.0). One
// loader serves every user of the system bus (power profiles, Switch 2
// controllers over BlueZ).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct DBusConnection;
struct DBusMessage;
// DBusError as libdbus lays it out: two text pointers, a word of flag bits and
// a padding pointer. The spare tail only makes room; libdbus writes none of it.
struct DBusError {
    const char* name;
    const char* message;
    unsigned int dummy;
    void* padding1;
    void* spare[4];
};
// DBusMessageIter is caller-allocated: libdbus lays out 72 bytes on 64-bit
// systems; this keeps more room than that.
struct DBusMessageIter {
    alignas(8) unsigned char opaque[128];
};
using dbus_bool_t = uint32_t;
constexpr int DBUS_BUS_SYSTEM = 1;
constexpr int DBUS_TYPE_INVALID = 0;
constexpr int DBUS_TYPE_BYTE = 'y';
constexpr int DBUS_TYPE_BOOLEAN = 'b';
constexpr int DBUS_TYPE_UINT16 = 'q';
constexpr int DBUS_TYPE_UINT32 = 'u';
constexpr int DBUS_TYPE_STRING = 's';
constexpr int DBUS_TYPE_OBJECT_PATH = 'o';
constexpr int DBUS_TYPE_ARRAY = 'a';
constexpr int DBUS_TYPE_VARIANT = 'v';
constexpr int DBUS_TYPE_DICT_ENTRY = 'e';

// The functions of the library; a member is NULL when the library lacks it.
struct DbusLib {
    void (*error_init)(DBusError*);
    void (*error_free)(DBusError*);
    dbus_bool_t (*error_is_set)(const DBusError*);
    DBusConnection* (*bus_get_private)(int, DBusError*);
    void (*set_exit_on_disconnect)(DBusConnection*, dbus_bool_t);
    void (*bus_add_match)(DBusConnection*, const char*, DBusError*);
    DBusMessage* (*new_method_call)(const char*, const char*, const char*, const char*);
    dbus_bool_t (*append_args)(DBusMessage*, int, ...);
    dbus_bool_t (*get_args)(DBusMessage*, DBusError*, int, ...);
    DBusMessage* (*send_block)(DBusConnection*, DBusMessage*, int, DBusError*);
    dbus_bool_t (*send)(DBusConnection*, DBusMessage*, uint32_t*);
    void (*flush)(DBusConnection*);
    dbus_bool_t (*read_write)(DBusConnection*, int);
    DBusMessage* (*pop_message)(DBusConnection*);
    void (*unref)(DBusMessage*);
    dbus_bool_t (*is_signal)(DBusMessage*, const char*, const char*);
    const char* (*get_path)(DBusMessage*);
    const char* (*get_sender)(DBusMessage*);
    void (*iter_init_append)(DBusMessage*, DBusMessageIter*);
    dbus_bool_t (*iter_append_basic)(DBusMessageIter*, int, const void*);
    dbus_bool_t (*iter_open_container)(DBusMessageIter*, int, const char*, DBusMessageIter*);
    dbus_bool_t (*iter_close_container)(DBusMessageIter*, DBusMessageIter*);
    dbus_bool_t (*iter_append_fixed_array)(DBusMessageIter*, int, const void*, int);
    dbus_bool_t (*iter_init)(DBusMessage*, DBusMessageIter*);
    int (*iter_get_arg_type)(DBusMessageIter*);
    void (*iter_get_basic)(DBusMessageIter*, void*);
    void (*iter_recurse)(DBusMessageIter*, DBusMessageIter*);
    dbus_bool_t (*iter_next)(DBusMessageIter*);
    void (*iter_get_fixed_array)(DBusMessageIter*, void*, int*);
};

// Opens the library `name` (null: "libdbus-1.so.3") and resolves every member
// of *out (NULL where it is missing). 0 when the library does not open (*out
// then all NULL). The library stays loaded. Any thread; no lock, no state.
int dbus_lib_load(const char* name, DbusLib* out);
