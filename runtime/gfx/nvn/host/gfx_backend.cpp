// The choice of the run's graphics back end and the graphics counters.
#include <string.h>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"

GfxCounters gfx_counters;

namespace {

std::atomic<GfxBackend*> g_backend{nullptr};

GfxBackend* choose(void)
{
    const char* gpu = rt_config()->gpu;
    if (gpu && strcmp(gpu, "null") == 0)
        return &gfx_null_backend;
    return cap_wrap(&gfx_vulkan_backend);
}

}  // namespace

GfxBackend* gfx_backend(void)
{
    GfxBackend* b = g_backend.load(std::memory_order_acquire);
    if (b)
        return b;
    // Two first callers compute the same answer; the first store wins.
    GfxBackend* want = choose();
    GfxBackend* expected = nullptr;
    g_backend.compare_exchange_strong(expected, want, std::memory_order_acq_rel);
    return g_backend.load(std::memory_order_acquire);
}

GfxStats gfx_stats(void)
{
    auto r = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    GfxCounters& c = gfx_counters;
    return {r(c.frames), r(c.nvn_calls), r(c.nvn_distinct), r(c.unimplemented), r(c.validation_errors),
            r(c.shader_failures), r(c.draws_skipped)};
}

const GfxFrontend* gfx_frontend(void) { return &gfx_nvn_frontend; }

void gfx_backend_test_set(GfxBackend* b) { g_backend.store(b, std::memory_order_release); }
