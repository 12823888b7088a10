// A stand-in for NVML (libnvidia-ml.so.1) for the performance monitor's
// tests: two devices with fixed figures, by the entry points' published names.
#include <stdio.h>
#include <string.h>

namespace {
// Answers the NVML calls with fixed figures so that a test can predict what the sampler prints. A
// caller gets a count of two, fetches a handle by index and passes it back for the name; the other
// queries ignore the handle, so only the name tells the devices apart.
struct Dev {
    const char* name;
} devs[2] = {{"Other GPU"}, {"NVIDIA Stand-in RTX"}};
}

// C linkage keeps the names unmangled, so that a lookup by name finds them.
#define NV_EXPORT extern "C" __attribute__((visibility("default")))
NV_EXPORT int nvmlInit_v2(void) {
    return 0;
}
NV_EXPORT int nvmlDeviceGetCount_v2(unsigned* n) {
    *n = 2;
    return 0;
}
NV_EXPORT int nvmlDeviceGetHandleByIndex_v2(unsigned i, void** d) {
    if (i >= 2)
        return 2;
    *d = &devs[i];
    return 0;
}
NV_EXPORT int nvmlDeviceGetName(void* d, char* out, unsigned n) {
    snprintf(out, n, "%s", ((Dev*)d)->name);
    return 0;
}
NV_EXPORT int nvmlDeviceGetUtilizationRates(void*, unsigned* u) {
    u[0] = 42;
    u[1] = 7;
    return 0;
}
NV_EXPORT int nvmlDeviceGetTemperature(void*, int sensor, unsigned* t) {
    *t = sensor == 0 ? 61 : 0;
    return 0;
}
NV_EXPORT int nvmlDeviceGetMemoryInfo(void*, unsigned long long* m) {
    m[0] = 8ull << 30;  // total
    m[1] = 6ull << 30;  // free
    m[2] = 2ull << 30;  // used
    return 0;
}
NV_EXPORT int nvmlDeviceGetPowerUsage(void*, unsigned* mw) {
    *mw = 123500;
    return 0;
}
NV_EXPORT int nvmlDeviceGetClockInfo(void*, int type, unsigned* mhz) {
    // Only clock type 0 has a figure; others get a nonzero error code.
    if (type != 0)
        return 1;
    *mhz = 1875;
    return 0;
}
