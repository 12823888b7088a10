// RenderDoc frame captures of chosen presents through RenderDoc's
// in-application API (version 1.4.1), loaded at run time. The table's slots
// are used by their published order; no RenderDoc header is needed.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// RenderDoc's API 1.4.1 table, in its order (unused slots as plain pointers).
struct RdocApi {
    void (*GetAPIVersion)(int* major, int* minor, int* patch);
    int (*SetCaptureOptionU32)(int opt, uint32_t val);
    // Nine pointer-sized slots hold the place of entries this code does not call. With the two
    // above they make SetCaptureFilePathTemplate the twelfth pointer; a different length would
    // shift each later call onto a wrong function.
    void* unused[9];
    void (*SetCaptureFilePathTemplate)(const char* tmpl);
    const char* (*GetCaptureFilePathTemplate)(void);
    uint32_t (*GetNumCaptures)(void);
    uint32_t (*GetCapture)(uint32_t idx, char* path, uint32_t* len, uint64_t* when);
    void (*TriggerCapture)(void);
    uint32_t (*IsTargetControlConnected)(void);
    uint32_t (*LaunchReplayUI)(uint32_t connect, const char* cmdline);
    void (*SetActiveWindow)(void* device, void* window);
    void (*StartFrameCapture)(void* device, void* window);
    uint32_t (*IsFrameCapturing)(void);
    uint32_t (*EndFrameCapture)(void* device, void* window);
};
typedef int (*GetApiFn)(int version, void** out);

constexpr int OPT_ALLOW_UNSUPPORTED_VENDOR_EXTENSIONS = 12;
constexpr int OPT_REF_ALL_RESOURCES = 8;
constexpr int OPT_CAPTURE_ALL_CMD_LISTS = 9;

// Null until rdoc_init has the function table; the present path takes null to mean that captures
// are off.
RdocApi* api;
uint64_t targets[64];
int n_targets;
int capturing;

}  // namespace

// A return before the table is fetched leaves api unset, so rdoc_after_present does nothing and
// rdoc_active gives 0.
void rdoc_init(void) {
    const char* list = cfg_get("QELT_RDOC");
    if (!list || !list[0])
        return;
    n_targets = 0;
    const char* p = list;
    // Reads decimal numbers split by single commas: "120,300" gives two targets, "120,x" gives
    // one. The digit test comes before strtoull because that call would also accept blanks and
    // signs. Numbers past the 64th are dropped.
    while (n_targets < 64 && *p >= '0' && *p <= '9') {
        char* e;
        targets[n_targets++] = strtoull(p, &e, 10);
        if (*e != ',' || e[1] < '0' || e[1] > '9')
            break;
        p = e + 1;
    }
    if (!n_targets) {
        rt_log("rdoc: QELT_RDOC=%s has no frame numbers", list);
        return;
    }
    // The library to load into the process comes from the environment only: a
    // settings file (which the game folder may carry) must not name code to run.
    char dll[1024];
    if (!plat_getenv("QELT_RDOC_DLL", dll, sizeof dll) || !dll[0]) {
        const char* file = cfg_get("QELT_RDOC_DLL");
        if (file && file[0])
            rt_log("rdoc: QELT_RDOC_DLL=%s from the settings file is ignored: set it in the environment", file);
        snprintf(dll, sizeof dll, "librenderdoc.so");
    }
    rt_log("rdoc: loading %s", dll);
    void* lib = plat_lib_open(dll);
    if (!lib) {
        rt_log("rdoc: cannot load %s; set QELT_RDOC_DLL", dll);
        return;
    }
    GetApiFn get = (GetApiFn)plat_lib_sym(lib, "RENDERDOC_GetAPI");
    void* table = nullptr;
    // The version is packed as major * 10000 + minor * 100 + patch, so 1.4.1 is 10401; a return of
    // 1 means success.
    if (!get || get(10401, &table) != 1 || !table) {
        rt_log("rdoc: RENDERDOC_GetAPI(1.4.1) failed");
        return;
    }
    api = (RdocApi*)table;
    int r = api->SetCaptureOptionU32(OPT_ALLOW_UNSUPPORTED_VENDOR_EXTENSIONS, 1);
    rt_log("rdoc: AllowUnsupportedVendorExtensions -> %u", (unsigned)r);
    api->SetCaptureOptionU32(OPT_REF_ALL_RESOURCES, 1);
    api->SetCaptureOptionU32(OPT_CAPTURE_ALL_CMD_LISTS, 1);
    const char* d = cfg_get("QELT_RDOC_DIR");
    if (!d || !d[0])
        d = "build/captures";
    char dir[1024], cwd[512];
    // A relative folder is joined to the working directory: build/captures under /work becomes
    // /work/build/captures. If getcwd fails, the folder is used as given. k is the untruncated
    // length, which shows below whether dir was cut.
    int k = d[0] == '/' || !getcwd(cwd, sizeof cwd) ? snprintf(dir, sizeof dir, "%s", d)
                                                     : snprintf(dir, sizeof dir, "%s/%s", cwd, d);
    char tmpl[1100];
    if (k < 0 || k >= (int)sizeof dir)
        return;
    plat_file_mkdir_p(dir);
    snprintf(tmpl, sizeof tmpl, "%s/Qelt", dir);
    api->SetCaptureFilePathTemplate(tmpl);
    rt_log("rdoc: ready, %d frame(s), captures %s", n_targets, dir);
}

int rdoc_active(void) {
    return api ? 1 : 0;
}

// Ends a running capture before it looks for the next target, so neighbours work: with targets 10
// and 11, the present of frame 9 starts 10, and the present of frame 10 ends it and starts 11.
void rdoc_after_present(uint64_t frame) {
    if (!api)
        return;
    if (capturing) {
        api->EndFrameCapture(nullptr, nullptr);
        capturing = 0;
        uint32_t n = api->GetNumCaptures();
        char path[1025];
        uint32_t len = 0;
        // The first call passes no buffer and just gets the length; the second fills path once
        // that length is known to fit.
        if (n && api->GetCapture(n - 1, nullptr, &len, nullptr) && len && len <= 1024 &&
            api->GetCapture(n - 1, path, &len, nullptr)) {
            path[len < sizeof path ? len : sizeof path - 1] = 0;
            rt_log("rdoc: frame %llu captured: %s", (unsigned long long)frame, path);
        } else {
            rt_log("rdoc: frame %llu capture failed", (unsigned long long)frame);
        }
    }
    for (int i = 0; i < n_targets; i++)
        if (targets[i] == frame + 1 && !capturing) {
            // The test of capturing above keeps a target listed twice from starting a second
            // capture.
            api->StartFrameCapture(nullptr, nullptr);
            capturing = 1;
            rt_log("rdoc: capture of frame %llu started", (unsigned long long)(frame + 1));
        }
}

void rdoc_test_reset(void) {
    api = nullptr;
    n_targets = 0;
    capturing = 0;
}
