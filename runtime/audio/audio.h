// The audio subsystem's door for the rest of the runtime: the game reaches the
// audio renderer service through the link-time tables only (the override of
// nn::audio::CreateAudioRendererManager and the service functions behind the
// objects it hands out); what other subsystems may ask is below.
#pragma once

#include <stdint.h>

// The number of audio renderers open now: raised by each open, lowered by each
// close. Any thread; an atomic read, never blocks.
long audren_renderers_live(void);

// The output channel count, 2 (stereo) or 6 (5.1), decided on the first call
// and kept for the run: 6 when QELT_AUDIO_CHANNELS is "6", or "auto" and the
// default playback device has at least 6 channels (asked only when
// QELT_AUDIO is not "none"). The first call may initialise SDL's audio
// subsystem briefly; any thread.
int audio_output_channels(void);

// The device volume the game set through the audio device service (1.0 until
// it sets one). Any thread, lock-free.
float audio_device_volume(void);
// Stores the device volume; an infinite or NaN value is stored as 0.
void audio_device_set_volume(float v);
