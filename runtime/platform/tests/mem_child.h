// Child runs of the memory tests: a fault must be allowed to end its process,
// and the host page size, the write-watch descriptors and the fault handlers
// are decided once per process, so each such case runs alone in a child.
#pragma once

#include <string>
#include <vector>

struct ChildRun {
    bool exited = false;  // ended by exit (code) rather than by a signal (sig)
    int code = -1;
    int sig = 0;
    std::string text;     // standard output and error together
};

// Runs "Suite.DISABLED_Name" with extra environment entries ("K=V") and arguments.
ChildRun run_child(const char* test, const std::vector<std::string>& env = {},
                   const std::vector<std::string>& args = {});
bool has(const ChildRun& r, const std::string& s);

// Fixed guest-like addresses: one 4 GiB slot per test, below 2^39.
inline unsigned long long test_slot(int i) { return 0x1000000000ull + (unsigned long long)i * 0x100000000ull; }
