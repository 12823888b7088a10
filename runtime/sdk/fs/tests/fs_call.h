// The nn::fs overrides by name, for the guest-call harness.
#pragma once

#include "sdk/fs/fs.h"
#include "guest_call.h"

inline GuestFn fs_fn(const char* name)
{
    int n = 0;
    const RtHostEntry* t = fs_overrides(&n);
    for (int i = 0; i < n; i++)
        if (strcmp(t[i].name, name) == 0)
            return t[i].fn;
    ADD_FAILURE() << "no override " << name;
    return nullptr;
}

