// The console's six shared system fonts, from files the user took from the
// console's firmware: each is loaded on first use into guest memory, where the
// game reads it in its container encoding and decodes it itself.
#include <stdio.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "platform/platform.h"
#include "sdk/ov/ov.h"

namespace {

// The index is the font type the game passes, so the order is fixed. The log line drops the first
// two characters, which requires the one-digit prefix and dash.
const char* const font_files[6] = {
    "0-standard.bfttf",
    "1-chinese-simplified.bfttf",
    "2-chinese-simplified-extension.bfttf",
    "3-chinese-traditional.bfttf",
    "4-korean.bfttf",
    "5-nintendo-extension.bfttf",
};

struct Fonts {
    // Held for the whole load, so a second caller waits for the first instead of reading the file
    // again.
    PlatMutex lock;
    // Zero means not loaded yet; otherwise the address of the whole file image, header included.
    uint64_t data[6];
    // Length without the 8-byte header, valid once the matching data entry is set.
    uint64_t size[6];
} fonts;

constexpr int64_t kMaxFont = 0x4000000;

// Big-endian read: bytes 12 34 56 78 give 0x12345678. The casts keep the top byte from being
// shifted into a sign bit.
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Guards the type of every shared-font call.
uint32_t font_type(Cpu* c, const char* fn)
{
    uint32_t t = (uint32_t)c->x[0];
    // Negative types turn into large unsigned values, so one comparison rejects both ends; the
    // message prints them signed again.
    if (t > 5)
        rt_fatal("nn::pl::%s: invalid shared font type %lld", fn, (long long)(int32_t)t);
    return t;
}

// The guest address of font t's file image, loading it on the first call.
uint64_t font_data(Cpu* c, const char* fn, int64_t t)
{
    plat_mutex_lock(&fonts.lock);
    if (fonts.data[t]) {
        uint64_t a = fonts.data[t];
        plat_mutex_unlock(&fonts.lock);
        return a;
    }
    char dir[2048], path[2400], who[256];
    ov_shared_font_dir(dir, sizeof dir);
    snprintf(path, sizeof path, "%s/%s", dir, font_files[t]);
    PlatFile f = plat_file_open(path);
    // x30 holds the return address, so subtracting 4 gives the calling instruction for the
    // message.
    if (!f)
        rt_fatal("nn::pl::%s(%lld) from %s: no shared font %s (needed for Chinese and Korean text); extract the "
                 "fonts from the console's firmware with the Qelt setup tools, or set QELT_SHARED_FONTS to the "
                 "folder that holds them",
                 fn, (long long)t, ldr_describe(c->x[30] - 4, who, sizeof who), path);
    PlatFileId id{};
    // An unknown size becomes -1 and is caught by the range check below.
    int64_t len = plat_file_id(f, &id) ? (int64_t)id.size : -1;
    if (len < 12 || len > kMaxFont)
        rt_fatal("nn::pl: shared font %s: size %lld", path, (long long)len);
    // Stays allocated after loading, because the game is handed addresses inside it.
    uint8_t* p = (uint8_t*)mem_kernel_alloc((size_t)len, 16);
    int64_t got = 0;
    while (got < len) {
        uint64_t want = (uint64_t)(len - got) < (1u << 30) ? (uint64_t)(len - got) : (1u << 30);
        int64_t n = plat_file_pread(f, p + got, (uint32_t)want, (uint64_t)got);
        // An error or an early end leaves got short of len, which makes size 0 and ends in the
        // fatal message.
        if (n <= 0)
            break;
        got += n;
    }
    plat_file_close(f);
    size_t size = got == len ? ov_bfttf_size(p, (size_t)len) : 0;
    if (!size)
        rt_fatal("nn::pl: shared font %s is not a BFTTF font", path);
    fonts.size[t] = size;
    __atomic_store_n(&fonts.data[t], (uint64_t)(uintptr_t)p, __ATOMIC_RELEASE);
    plat_mutex_unlock(&fonts.lock);
    rt_log("pl: shared font %lld (%s): %llu bytes from %s", (long long)t, font_files[t] + 2,
           (unsigned long long)size, path);
    return (uint64_t)(uintptr_t)p;
}

void pl_get_shared_font_load_state(Cpu* c)
{
    font_type(c, "GetSharedFontLoadState");
    // Reports 1 for every valid type without touching the file, since the address and size calls
    // load it on demand.
    c->x[0] = 1;
}

void pl_get_shared_font_address(Cpu* c)
{
    const char* fn = "GetSharedFontAddress";
    // Skips the two header words, so an image at 0x1000 is reported as 0x1008.
    c->x[0] = font_data(c, fn, font_type(c, fn)) + 8;
}

void pl_get_shared_font_size(Cpu* c)
{
    const char* fn = "GetSharedFontSize";
    uint32_t t = font_type(c, fn);
    // Called for its loading effect; the size entry is filled only after this.
    font_data(c, fn, t);
    c->x[0] = fonts.size[t];
}

}  // namespace

size_t ov_bfttf_size(const uint8_t* p, size_t len)
{
    if (!p || len < 12)
        return 0;
    // The first word yields the key, which then decodes the size and the signature.
    uint32_t key = be32(p) ^ QELT_GAME_FONT_XOR;
    uint32_t size = be32(p + 4) ^ key;
    uint32_t magic = be32(p + 8) ^ key;
    // The decoded size must match exactly: a file of 1008 bytes has to say 1000.
    if (size != len - 8 || (magic != 0x00010000u && magic != 0x4F54544Fu))
        return 0;
    return size;
}

const char* ov_shared_font_dir(char* buf, size_t n)
{
    const char* set = cfg_get("QELT_SHARED_FONTS");
    // An empty setting counts as unset.
    if (set && *set) {
        snprintf(buf, n, "%s", set);
        return buf;
    }
    char exe[2048];
    if (plat_exe_path(exe, sizeof exe)) {
        char* cut = strrchr(exe, '/');
        char* back = strrchr(exe, '\\');
        // Cuts at whichever separator comes last, so both path styles work.
        if (back && (!cut || back > cut))
            cut = back;
        if (cut) {
            *cut = 0;
            char probe[2400];
            snprintf(probe, sizeof probe, "%s/shared-fonts/0-standard.bfttf", exe);
            // Only the first font is probed; the others are assumed to lie beside it.
            if (plat_file_exists(probe)) {
                snprintf(buf, n, "%s/shared-fonts", exe);
                return buf;
            }
        }
    }
    const RtConfig* cfg = rt_config();
    // Last resort, not checked for existence here; font_data reports the path if the file is
    // missing.
    snprintf(buf, n, "%s/../../firmware/shared-fonts", cfg && cfg->romfs ? cfg->romfs : ".");
    return buf;
}

RT_OVERRIDE(ov_pl_get_shared_font_load_state, "_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE",
            pl_get_shared_font_load_state);
RT_OVERRIDE(ov_pl_get_shared_font_address, "_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE",
            pl_get_shared_font_address);
RT_OVERRIDE(ov_pl_get_shared_font_size, "_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE",
            pl_get_shared_font_size);
