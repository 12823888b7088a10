// Private to the log and its tests: hooks that hold a writer of the early
// buffer, or log_open, at the points where they meet. The running program
// never sets them.
#pragma once

struct LogSeam {
    void (*reserved)(void); // a writer of the early buffer, after reserving its bytes and before copying them
    void (*waiting)(void);  // log_open, each time it finds early writers still copying
};

extern LogSeam log_seam;
