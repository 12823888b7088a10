// Private to the power-profile code and its tests: starts the power state over
// as if nothing had been tried, loading `library` (null: "libdbus-1.so.3") on
// the next hold. The running program never calls it.
#pragma once

void power_seam_reset(const char* library);
