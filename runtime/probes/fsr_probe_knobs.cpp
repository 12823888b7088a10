// The FSR self-tests' settings (fsr_probe_knobs.h): the only file of the FSR
// self-tests that reads them.
#include "probes/fsr_probe_knobs.h"

#include <string.h>

#include "core/base/cfg.h"
#include "core/base/cfg_record.h"

namespace {

// Gathers the settings as cfg_get's texts and 0/1 switches into one record that callers share. The
// getter fills it on demand and the reader refills it, both through fill.
CfgRecord<FsrProbeKnobs> knobs;

int flag(const char* name)
{
    const char* v = cfg_get(name);
    // Unset gives 0, and so does exactly "0"; an empty text or "00" gives 1.
    return v && strcmp(v, "0") != 0;
}

void fill(void)
{
    FsrProbeKnobs k{};
    k.input_prefix = cfg_get("QELT_FSR_PROBE_INPUT_PREFIX");
    k.size = cfg_get("QELT_FSR_PROBE_SIZE");
    k.frames = cfg_get("QELT_FSR_PROBE_FRAMES");
    k.mv = cfg_get("QELT_FSR_PROBE_MV");
    k.shift = cfg_get("QELT_FSR_PROBE_SHIFT");
    k.vector = cfg_get("QELT_FSR_PROBE_VECTOR");
    k.out = cfg_get("QELT_FSR_PROBE_OUT");
    k.shadow_limit = cfg_get("QELT_FSR_PROBE_SHADOW_LIMIT");
    k.opaque = flag("QELT_FSR_PROBE_OPAQUE");
    k.still = flag("QELT_FSR_PROBE_STILL");
    k.shutdown = flag("QELT_FSR_PROBE_SHUTDOWN");
    k.fsr4_out = cfg_get("QELT_FSR4_PROBE_OUT");
    knobs.set(k);
}

}  // namespace

const FsrProbeKnobs& fsr_probe_knobs(void)
{
    return knobs.get(fill);
}

void fsr_probe_knobs_read(void)
{
    // The refill runs under the record's lock, so two threads calling this cannot fill at once.
    plat_mutex_lock(knobs.lock());
    fill();
    plat_mutex_unlock(knobs.lock());
}
