// The services self-test's native-image section: the builder entry points and
// a texture made from a native image whose handle carries its size.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "core/base/host.h"
#include "cpu/cpu.h"
#include "gfx/nvn/procs/nvn.h"
#include "probes/ov_probe.h"

namespace {

#define A(p) ((uint64_t)(uintptr_t)(p))

// Calls a one-argument NVN function by name, looking it up anew each time. A missing name ends the
// run, as there would be no address to call.
uint64_t proc(const char* name, uint64_t a0)
{
    uint64_t fn = nvn_proc_address(name);
    if (!fn)
        rt_fatal("probe-services: no NVN proc %s", name);
    return rt_call(ovp_cpu(), fn, 1, a0);
}

// Fills the argument slots that a call does not use with zeros.
uint64_t ov(const char* key, uint64_t x0, uint64_t x1 = 0)
{
    const uint64_t a[8] = {x0, x1, 0, 0, 0, 0, 0, 0};
    return ovp_call(key, a);
}

}  // namespace

void probe_native_images(void)
{
    uint8_t* b = (uint8_t*)ovp_alloc(128);
    uint8_t* img = (uint8_t*)ovp_alloc(128);
    uint8_t* tex = (uint8_t*)ovp_alloc(512);
    uint8_t* dev = (uint8_t*)ovp_alloc(16);
    // The builder starts out as garbage, so SetDefaults has to set every field that the later
    // steps rely on.
    memset(b, 0xA5, 128);

    ov("nimg.SetDefaults", A(b));
    ov("nimg.SetDevice", A(b), A(dev));
    ov("nimg.SetFormat", A(b), 0x25);
    ov("nimg.SetMemoryPermission", A(b), 1);
    // The handle holds the width in its upper 16 bits and the height in the lower 16: 0x0180 is
    // 384 and 0x00d8 is 216, the size checked below.
    ov("nimg.SetNativeImageHandle", A(b), 0x18000d8);
    ovp_check((ov("nimg.Initialize", A(img), A(b)) & 0xff) == 1, "NativeImageInitialize");
    ovp_check((ov("nimg.TextureInitialize", A(tex), A(img)) & 0xff) == 1, "TextureInitializeFromNativeImage");

    unsigned long long w = proc("nvnTextureGetWidth", A(tex));
    unsigned long long h = proc("nvnTextureGetHeight", A(tex));
    unsigned long long f = proc("nvnTextureGetFormat", A(tex));
    ovp_check(w == 384 && h == 216 && f == 0x25, "texture from a native image: %llux%llu format %#llx", w, h, f);

    // The texture was made from the image, so it is finalized first; its size and format were read
    // before that.
    proc("nvnTextureFinalize", A(tex));
    ov("nimg.Finalize", A(img));
    printf("native images: a %llux%llu texture of format %#llx from the builder's handle\n", w, h, f);
}
