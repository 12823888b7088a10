// The run-time loader of libdbus-1 (see dbus.h).
#include "core/base/dbus.h"

#include <dlfcn.h>
#include <string.h>

namespace {

// T is deduced from the member that out points to, so the cast takes whatever signature DbusLib
// declares. The compiler cannot check that signature against the named symbol; a wrong pairing
// still builds.
template <typename T>
void look_up(void* lib, const char* name, T* out) {
    *out = reinterpret_cast<T>(dlsym(lib, name));
}

}  // namespace

int dbus_lib_load(const char* name, DbusLib* out) {
    // Cleared before the open, because the early return below writes nothing more to it.
    memset(out, 0, sizeof *out);
    // RTLD_NOW makes a library with unresolved functions fail here, not at a later call;
    // RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded afterwards. The handle
    // is dropped without dlclose, so the pointers stay valid.
    void* lib = dlopen(name ? name : "libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return 0;
    // Each string must be the exact exported name, though members are shorter: send_block comes
    // from dbus_connection_send_with_reply_and_block. A member added to DbusLib without a line
    // here stays null.
    look_up(lib, "dbus_error_init", &out->error_init);
    look_up(lib, "dbus_error_free", &out->error_free);
    look_up(lib, "dbus_error_is_set", &out->error_is_set);
    look_up(lib, "dbus_bus_get_private", &out->bus_get_private);
    look_up(lib, "dbus_connection_set_exit_on_disconnect", &out->set_exit_on_disconnect);
    look_up(lib, "dbus_bus_add_match", &out->bus_add_match);
    look_up(lib, "dbus_message_new_method_call", &out->new_method_call);
    look_up(lib, "dbus_message_append_args", &out->append_args);
    look_up(lib, "dbus_message_get_args", &out->get_args);
    look_up(lib, "dbus_connection_send_with_reply_and_block", &out->send_block);
    look_up(lib, "dbus_connection_send", &out->send);
    look_up(lib, "dbus_connection_flush", &out->flush);
    look_up(lib, "dbus_connection_read_write", &out->read_write);
    look_up(lib, "dbus_connection_pop_message", &out->pop_message);
    look_up(lib, "dbus_message_unref", &out->unref);
    look_up(lib, "dbus_message_is_signal", &out->is_signal);
    look_up(lib, "dbus_message_get_path", &out->get_path);
    look_up(lib, "dbus_message_get_sender", &out->get_sender);
    look_up(lib, "dbus_message_iter_init_append", &out->iter_init_append);
    look_up(lib, "dbus_message_iter_append_basic", &out->iter_append_basic);
    look_up(lib, "dbus_message_iter_open_container", &out->iter_open_container);
    look_up(lib, "dbus_message_iter_close_container", &out->iter_close_container);
    look_up(lib, "dbus_message_iter_append_fixed_array", &out->iter_append_fixed_array);
    look_up(lib, "dbus_message_iter_init", &out->iter_init);
    look_up(lib, "dbus_message_iter_get_arg_type", &out->iter_get_arg_type);
    look_up(lib, "dbus_message_iter_get_basic", &out->iter_get_basic);
    look_up(lib, "dbus_message_iter_recurse", &out->iter_recurse);
    look_up(lib, "dbus_message_iter_next", &out->iter_next);
    look_up(lib, "dbus_message_iter_get_fixed_array", &out->iter_get_fixed_array);
    // 1 says only that the library opened: lookups that failed are not counted, so callers must
    // test the members they use.
    return 1;
}
