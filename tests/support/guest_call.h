// Calls host functions (SDK overrides, observers) as translated code calls
// them: arguments in x0..x7 and then on the guest stack, a large returned record
// through x8, the result in x0; a call must leave the callee-saved registers
// (x19..x29, sp, the low halves of v8..v15) as it found them.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>
#include <sys/wait.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "cpu/cpu.h"

#define U(p) ((uint64_t)(uintptr_t)(p))

// The host function of an override (or observer) row by its mangled name, as
// the link-time tables hold it.
inline GuestFn ov_fn(const char* name)
{
    GuestFn f = hostfn_stock(name);
    if (!f)
        ADD_FAILURE() << "no override " << name;
    return f;
}

struct GuestCall {
    alignas(16) uint64_t stack[512];   // the guest stack, growing down from its end
    void* record = nullptr;            // x8: where a large returned record goes
    std::string faults;                // registers a call did not keep, one line each
    Cpu last{};                        // the state the last call left

    // Calls fn with args; returns x0. Notes changed callee-saved registers in faults.
    uint64_t operator()(GuestFn fn, std::initializer_list<uint64_t> args)
    {
        Cpu c{};
        std::vector<uint64_t> a(args);
        for (size_t i = 0; i < a.size() && i < 8; i++)
            c.x[i] = a[i];
        size_t extra = a.size() > 8 ? a.size() - 8 : 0;
        uint64_t* sp = stack + 512 - ((extra + 1) & ~size_t(1));   // 16-byte aligned
        for (size_t i = 0; i < extra; i++)
            sp[i] = a[8 + i];
        c.sp = U(sp);
        c.x[8] = U(record);
        for (int r = 19; r <= 29; r++)
            c.x[r] = 0x5EED000000000000ull | (uint64_t)r;
        for (int r = 8; r <= 15; r++)
            c.v[r] = (u128)(0xF00D000000000000ull | (uint64_t)r);
        Cpu before = c;
        fn(&c);
        for (int r = 19; r <= 29; r++)
            if (c.x[r] != before.x[r])
                faults += "x" + std::to_string(r) + " changed\n";
        if (c.sp != before.sp)
            faults += "sp changed\n";
        for (int r = 8; r <= 15; r++)
            if ((uint64_t)c.v[r] != (uint64_t)before.v[r])
                faults += "d" + std::to_string(r) + " changed\n";
        last = c;
        return c.x[0];
    }
    uint64_t operator()(const char* name, std::initializer_list<uint64_t> args) { return (*this)(ov_fn(name), args); }
    // The nn::Result of a call: the low 32 bits of x0.
    uint32_t result(GuestFn fn, std::initializer_list<uint64_t> args) { return (uint32_t)(*this)(fn, args); }
    uint32_t result(const char* name, std::initializer_list<uint64_t> args) { return (uint32_t)(*this)(name, args); }
};

// Runs body in a child process (process-wide state is set up once per process)
// and returns what it returned: "" for success, else a description of the fault.
inline std::string in_child(const std::function<std::string()>& body)
{
    int p[2];
    if (pipe(p) != 0)
        return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string r = body();
        if (write(p[1], r.data(), r.size()) < 0)
            _exit(3);
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        out += " (child ended with status " + std::to_string(st) + ")";
    return out;
}
