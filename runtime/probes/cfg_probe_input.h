// The input-mapping checks of the settings self-test (cfg_probe_input.cpp).
// Internal to the probes folder.
#pragma once

// Runs the checks in order; each failed one prints "FAIL cfg: <text>" to
// standard error and adds 1 to *fails. Leaves the live input map at its defaults.
void cfg_probe_input(int* fails);
