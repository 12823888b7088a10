// The FSR self-tests' settings (--probe-fsr-fg, --probe-fsr4), all without a
// row in the settings table: read through this record only.
//
// fsr_probe_knobs_read reads them now (each probe run calls it first, so a
// test that changes the environment between runs sees its values); any
// thread may then call fsr_probe_knobs. The texts are cfg_get's: null when
// unset, valid for the run.
#pragma once

struct FsrProbeKnobs {
    // QELT_FSR_PROBE_INPUT_PREFIX, _SIZE ("WxH"), _FRAMES, _MV, _SHIFT
    // ("x,y"), _VECTOR ("x,y"), _OUT (a file path), _SHADOW_LIMIT.
    const char* input_prefix;
    const char* size;
    const char* frames;
    const char* mv;
    const char* shift;
    const char* vector;
    const char* out;
    const char* shadow_limit;
    // QELT_FSR_PROBE_OPAQUE, _STILL, _SHUTDOWN: set to anything but "0".
    int opaque, still, shutdown;
    // QELT_FSR4_PROBE_OUT: the FSR 4 self-test's picture file.
    const char* fsr4_out;
};

// The record (read on the first call when fsr_probe_knobs_read has not run).
const FsrProbeKnobs& fsr_probe_knobs(void);
// Reads every setting above again.
void fsr_probe_knobs_read(void);
