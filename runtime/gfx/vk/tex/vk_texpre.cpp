// The texture store: BC7/BC1 results of ASTC textures kept on disk, keyed by
// the XXH3-64 hash of the ASTC storage. Settings and keys (this part), the
// folder's sets, reads, whole loads, recorded sources, the write-back of the
// GPU encoder's output and the start pass that keeps the folder under its cap.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <xxhash.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t DEFAULT_CAP_MIB = 40960;

struct TexpreSettings {
    char dir[1024];
    int on, record, writeback, async;
    uint64_t cap;   // bytes, 0 = none
};

TexpreSettings g_set;
PlatOnce g_set_once;

// The folder from QELT_TEXPRE: "1" the game folder's "texpre", any other
// value the folder itself (a value too long for the buffer falls back).
void settings_dir(const char* v, char* out, size_t cap)
{
    if (strcmp(v, "1") != 0 && strlen(v) <= 1023 && strlen(v) < cap) {
        snprintf(out, cap, "%s", v);
        return;
    }
    snprintf(out, cap, "%s/texpre", cfg_game_dir());
}

// Decimal digits only; anything else (or a value that overflows) is not a cap.
int parse_mib(const char* v, uint64_t* out)
{
    if (!v || !*v)
        return 0;
    uint64_t n = 0;
    for (const char* p = v; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        if (n > (UINT64_MAX / (1024 * 1024) - 9) / 10)
            return 0;
        n = n * 10 + (uint64_t)(*p - '0');
    }
    *out = n;
    return 1;
}

void settings_read(void*)
{
    TexpreSettings* s = &g_set;
    memset(s, 0, sizeof *s);
    const char* v = cfg_get("QELT_TEXPRE");
    s->on = v && *v && strcmp(v, "0") != 0;
    if (s->on)
        settings_dir(v, s->dir, sizeof s->dir);
    const char* wb = cfg_get("QELT_TEXPRE_WRITEBACK");
    s->writeback = !(wb && strcmp(wb, "0") == 0);
    const char* rec = cfg_get("QELT_TEXPRE_RECORD");
    s->record = (!rec || !*rec) ? !s->writeback : strcmp(rec, "0") != 0;
    const char* as = cfg_get("QELT_TEXPRE_ASYNC");
    s->async = !(as && strcmp(as, "0") == 0);
    uint64_t mib = DEFAULT_CAP_MIB;
    const char* mx = cfg_get("QELT_TEXPRE_MAX_MIB");
    if (mx && *mx && !parse_mib(mx, &mib)) {
        if (s->on)
            rt_log("vk: texture cache: QELT_TEXPRE_MAX_MIB=%s is not a whole number of MiB: default used", mx);
        mib = DEFAULT_CAP_MIB;
    }
    s->cap = mib * 1024 * 1024;
}

const TexpreSettings* settings(void)
{
    plat_once(&g_set_once, settings_read, nullptr);
    return &g_set;
}

} // namespace

const char* vk_texpre_dir(void) { return settings()->dir; }

uint64_t vk_texpre_hash(const void* p, uint64_t n) { return XXH3_64bits(p, (size_t)n); }

uint64_t vk_texpre_region_bytes(const VkTexpreRegion* r)
{
    return (((uint64_t)r->w + 3) / 4) * r->slices * (((uint64_t)r->h + 3) / 4) * 16;
}

int vk_texpre_on(void) { return settings()->on; }
