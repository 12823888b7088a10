// A stand-in for RenderDoc's in-application library, for the tests: the API
// table in its published 1.4.1 order, every call noted in a text the test reads
// through rdoc_standin_events. Our own logic, not RenderDoc's behaviour.
// Loaded into a whole run, where no test can call that function, it also
// writes each capture's start and end to standard error ("rdoc_standin: ...")
// while RDOC_STANDIN_STDERR is set.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

std::string events;
std::string tmpl;
uint32_t captures;

void note(const std::string& s) {
    if (getenv("RDOC_STANDIN_STDERR"))
        fprintf(stderr, "rdoc_standin: %s\n", s.c_str());
    if (!events.empty())
        events += ",";
    events += s;
}

void get_version(int* a, int* b, int* c) {
    *a = 1;
    *b = 4;
    *c = 1;
}
int set_option(int opt, uint32_t v) {
    note("opt" + std::to_string(opt) + "=" + std::to_string(v));
    return 1;
}
void set_template(const char* t) {
    tmpl = t;
    note("tmpl=" + tmpl);
}
const char* get_template(void) {
    return tmpl.c_str();
}
uint32_t num_captures(void) {
    return captures;
}
uint32_t get_capture(uint32_t idx, char* path, uint32_t* len, uint64_t* when) {
    if (idx >= captures)
        return 0;
    std::string p = tmpl + "_capture" + std::to_string(idx) + ".rdc";
    if (len)
        *len = (uint32_t)p.size() + 1;
    if (path)
        memcpy(path, p.c_str(), p.size() + 1);
    if (when)
        *when = 0;
    return 1;
}
void start(void*, void*) {
    note("start");
}
uint32_t end(void*, void*) {
    note("end");
    captures++;
    return 1;
}

struct Table {
    void (*GetAPIVersion)(int*, int*, int*);
    int (*SetCaptureOptionU32)(int, uint32_t);
    void* unused[9];
    void (*SetCaptureFilePathTemplate)(const char*);
    const char* (*GetCaptureFilePathTemplate)(void);
    uint32_t (*GetNumCaptures)(void);
    uint32_t (*GetCapture)(uint32_t, char*, uint32_t*, uint64_t*);
    void* TriggerCapture;
    void* IsTargetControlConnected;
    void* LaunchReplayUI;
    void* SetActiveWindow;
    void (*StartFrameCapture)(void*, void*);
    void* IsFrameCapturing;
    uint32_t (*EndFrameCapture)(void*, void*);
} table = {get_version, set_option, {}, set_template, get_template, num_captures, get_capture,
           nullptr, nullptr, nullptr, nullptr, start, nullptr, end};

}  // namespace

extern "C" __attribute__((visibility("default"))) int RENDERDOC_GetAPI(int version, void** out) {
    note("api" + std::to_string(version));
    if (version != 10401)
        return 0;
    *out = &table;
    return 1;
}

extern "C" __attribute__((visibility("default"))) const char* rdoc_standin_events(void) {
    return events.c_str();
}

extern "C" __attribute__((visibility("default"))) void rdoc_standin_clear(void) {
    events.clear();
    captures = 0;
}
