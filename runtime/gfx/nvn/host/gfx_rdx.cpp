// The HDR tone mapper's replacement modules: with QELT_HDR_TONEMAP=psychov
// the folder "<prepared folder>-renodx" holds tone-mapped SPIR-V named like
// the prepared ".spv" files; the display's headroom (and an optional split
// point) go into their specialisation constants as they are read.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx_shader_internal.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t OP_DECORATE = 71;
constexpr uint32_t OP_SPEC_CONSTANT = 50;
constexpr uint32_t DEC_SPEC_ID = 1;
constexpr uint32_t SPEC_HEADROOM = 30000;
constexpr uint32_t SPEC_SPLIT = 30001;

// The four values below are worked out on first use under this lock and kept until gfx_rdx_reset
// clears them.
PlatMutex rdx_lock;
int tonemap_done;
char tonemap_path[1100];
int headroom_done;
float headroom_v;

float headroom(void)
{
    plat_mutex_lock(&rdx_lock);
    if (!headroom_done) {
        headroom_v = gfx_hdr_headroom();
        headroom_done = 1;
        rt_log("gfx_shader: RenoDX headroom %.2f (peak over paper white)", (double)headroom_v);
    }
    float v = headroom_v;
    plat_mutex_unlock(&rdx_lock);
    return v;
}

}  // namespace

// Returns an empty string, not null, when another tone mapper is set, so callers test the first
// character. The first call decides: prepared_dir is ignored on later calls until a reset.
const char* gfx_rdx_dir(const char* prepared_dir)
{
    plat_mutex_lock(&rdx_lock);
    if (!tonemap_done) {
        tonemap_done = 1;
        tonemap_path[0] = 0;
        if (strcmp(cfg_value("QELT_HDR_TONEMAP"), "psychov") == 0) {
            snprintf(tonemap_path, sizeof tonemap_path, "%s-renodx", prepared_dir);
            rt_log("gfx_shader: HDR tone mapper PsychoV35 (%s)", tonemap_path);
        }
    }
    plat_mutex_unlock(&rdx_lock);
    return tonemap_path;
}

int gfx_rdx_patch(uint32_t* w, uint64_t n, uint32_t id, float v)
{
    // A SPIR-V header takes five words, so instructions start at word 5.
    if (!w || n < 5)
        return 0;
    uint32_t target = 0;
    for (uint64_t i = 5; i < n;) {
        uint32_t count = w[i] >> 16, op = w[i] & 0xffff;
        // A count of 0 would loop forever and one past the end would read outside the module.
        if (count == 0 || count > n - i)
            break;
        // Remembers which result id carries the wanted SpecId. SPIR-V puts decorations before
        // constants, so one forward pass is enough.
        if (op == OP_DECORATE && count == 4 && w[i + 2] == DEC_SPEC_ID && w[i + 3] == id) {
            target = w[i + 1];
        } else if (target && op == OP_SPEC_CONSTANT && count == 4 && w[i + 2] == target) {
            // Word 3 is the constant's default literal; the float's bits are copied, not converted
            // to an integer.
            memcpy(&w[i + 3], &v, 4);
            return 1;
        }
        i += count;
    }
    return 0;
}

// The caller frees the returned buffer. gfx_rdx_dir must have run before, since it fills
// tonemap_path; null sends the caller on to the game's own module.
uint8_t* gfx_rdx_spv(const char* hex, uint64_t* size, int log)
{
    *size = 0;
    if (!tonemap_path[0])
        return nullptr;
    char path[1200];
    snprintf(path, sizeof path, "%s/%s.spv", tonemap_path, hex);
    uint64_t n = 0;
    uint8_t* b = plat_file_read(path, &n);
    if (b && n % 4 == 0) {
        float h = headroom();
        int set = gfx_rdx_patch((uint32_t*)b, n / 4, SPEC_HEADROOM, h);
        const char* split = cfg_get("QELT_RDX_SPLIT");
        if (split && *split)
            gfx_rdx_patch((uint32_t*)b, n / 4, SPEC_SPLIT, (float)strtod(split, nullptr));
        if (log)
            rt_log("gfx_shader: %s from RenoDX, headroom %.2f%s", hex, (double)h, set ? "" : " (no constant to set)");
        *size = n;
        return b;
    }
    // Reached with no file or with one that is not whole words; size is still 0.
    free(b);
    if (log) {
        // The ".none" marker affects only the log: the result is null either way.
        snprintf(path, sizeof path, "%s/%s.none", tonemap_path, hex);
        if (plat_file_exists(path))
            rt_log("gfx_shader: %s is a tone curve the tone-map step left unedited: the game's shader is used", hex);
    }
    return nullptr;
}

void gfx_rdx_reset(void)
{
    plat_mutex_lock(&rdx_lock);
    tonemap_done = 0;
    tonemap_path[0] = 0;
    headroom_done = 0;
    headroom_v = 0;
    plat_mutex_unlock(&rdx_lock);
}
