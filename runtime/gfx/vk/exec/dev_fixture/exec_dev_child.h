// The pieces of a device test that runs part of itself in a fresh process of
// its test binary (EXPECT_EXIT, threadsafe style: settings the back end reads
// once come from the child's environment). set_env_list and child_end are
// called in the child, on its one test thread; child_end does not return.
// child_out is called in the parent once the child has exited.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"

namespace exec_dev {

// The entry of an environment list that turns the validation layer's
// synchronization validation on.
inline const char kSyncValidation[] = "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT";

// The validation errors child_end wrote after the child's output (-1: none
// written, the child did not get to its end).
inline long errors_of(const std::string& out)
{
    size_t at = out.find(" errors ");
    return at == std::string::npos ? -1 : atol(out.c_str() + at + 8);
}

// Sets each NAME=VALUE of env, whose entries are split by ';'.
inline void set_env_list(const std::string& env)
{
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find(';', at);
        std::string kv = env.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t eq = kv.find('=');
        setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
        at = end == std::string::npos ? env.size() : end + 1;
    }
}

// The child's end once the replay's parts are shut down: submission, GPU
// memory and the device go, out followed by " errors N" (the validation
// errors of the child) is written to path, and the process exits with 0.
[[noreturn]] inline void child_end(const char* path, const std::string& out)
{
    vk_sync_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
    char tail[64];
    snprintf(tail, sizeof tail, " errors %ld", vk_validation_errors_total());
    FILE* f = fopen(path, "w");
    fprintf(f, "%s%s", out.c_str(), tail);
    fclose(f);
    _exit(0);
}

// The folder this run of the test binary shares with its children: made by
// the first process that asks (a folder of its own under /tmp) and handed to
// the children it starts through EXEC_DEV_CHILD_DIR (no QELT_ or VK_ name: the
// tests' environment restore would drop it). Two runs of one binary
// at once (a binary's whole run beside its one-case rows) each have their
// own, so neither reads or removes the other's child output.
inline const std::string& child_dir()
{
    static std::string dir = [] {
        const char* have = getenv("EXEC_DEV_CHILD_DIR");
        if (have && *have)
            return std::string(have);
        char tmpl[] = "/tmp/qelt_exec_child_XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("exec_dev: mkdtemp");
            abort();
        }
        setenv("EXEC_DEV_CHILD_DIR", tmpl, 1);
        // The maker removes it at its exit (children end in _exit).
        static struct Remove {
            std::string path;
            ~Remove() { rmdir(path.c_str()); }
        } remove{tmpl};
        return std::string(tmpl);
    }();
    return dir;
}

// The file a child of the running test writes to: child_dir()/stem_<test>_<n>.out,
// n counting the calls within the test from 1. The child runs the test again
// from its start, alone in its process, and counts the same calls, so parent
// and child name the same file whichever tests ran before in the parent.
inline std::string child_path(const char* stem)
{
    static std::string test;
    static int calls;
    const char* name = testing::UnitTest::GetInstance()->current_test_info()->name();
    if (test != name) {
        test = name;
        calls = 0;
    }
    return child_dir() + "/" + stem + "_" + name + "_" + std::to_string(++calls) + ".out";
}

// What the child wrote to path, at most max - 1 bytes (empty when it wrote
// nothing); the file is removed.
inline std::string child_out(const char* path, size_t max)
{
    std::string out;
    if (FILE* f = fopen(path, "r")) {
        std::string buf(max - 1, '\0');
        size_t n = fread(buf.data(), 1, max - 1, f);
        out.assign(buf.data(), n);
        fclose(f);
    }
    unlink(path);
    return out;
}

}  // namespace exec_dev
