// The replay's settings (vk_exec_knobs.h): the only file of the replay that reads them.
#include "gfx/vk/exec/vk_exec_knobs.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "platform/platform.h"

namespace {

VkExecKnobs knobs_record;
std::atomic<int> knobs_read{0};
PlatMutex knobs_lock;

// The replay's ops, draws, bindings, views, transfers and queries.
void read_replay(VkExecKnobs& k)
{
    (void)k;
}

void log_replay(const VkExecKnobs& k)
{
    (void)k;
}

// Command-buffer splits, segments, chunks and the first-frame compute path.
void read_structure(VkExecKnobs& k)
{
    (void)k;
}

void log_structure(const VkExecKnobs& k)
{
    (void)k;
}

}  // namespace

void vk_exec_knobs_read(void)
{
    VkExecKnobs k{};
    read_replay(k);
    read_structure(k);
    knobs_record = k;
    knobs_read.store(1, std::memory_order_release);
    vk_exec_knobs_log();
}

const VkExecKnobs& vk_exec_knobs(void)
{
    if (!knobs_read.load(std::memory_order_acquire)) {
        plat_mutex_lock(&knobs_lock);
        if (!knobs_read.load(std::memory_order_relaxed))
            vk_exec_knobs_read();
        plat_mutex_unlock(&knobs_lock);
    }
    return knobs_record;
}

void vk_exec_knobs_log(void)
{
    log_replay(knobs_record);
    log_structure(knobs_record);
}
