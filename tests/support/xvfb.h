// An X server of a test's own.
#pragma once

#include <string>

// An X server of its own (Xvfb, no TCP) with one screen of `geometry`
// ("1366x768x24") on the first free display from :150 up, for tests that need
// a screen of a given size or a display they may take away. `display` (":N")
// is empty when none could start. The destructor ends it.
struct Xvfb {
    std::string display;
    int pid = -1;
    explicit Xvfb(const char* geometry);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
};
