// The "--probe-services" self-test: the case table of probed overrides, the
// call functions every section shares, and the sections themselves. Internal
// to the probes folder.
#pragma once

#include <stdint.h>

#include <initializer_list>

#include "cpu/cpu.h"

// Calls the override of case row key on the probe's guest thread through its
// host-function window slot, with a[0..7] in x0..x7 (x8..x18 and x19..x29 set to
// marker values, the callee-saved ones checked afterwards); returns x0.
uint64_t ovp_call(const char* key, const uint64_t a[8]);
// The same with the arguments as a list (at most eight; the rest are 0).
inline uint64_t ovp_call(const char* key, std::initializer_list<uint64_t> args = {})
{
    uint64_t a[8] = {};
    int i = 0;
    for (uint64_t v : args)
        if (i < 8)
            a[i++] = v;
    return ovp_call(key, a);
}
// As ovp_call with an indirect-result address in x8 and nstack words on the guest
// stack; the callee-saved registers are neither set nor checked.
uint64_t ovp_call_full(const char* key, const uint64_t a[8], uint64_t x8, const uint64_t* stack, int nstack);
// Counts a check; when ok is 0 counts a failure and prints "  FAIL: <text>".
void ovp_check(int ok, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The probe's guest CPU.
Cpu* ovp_cpu(void);
// n zeroed bytes of guest memory from the kernel region, 16-byte aligned.
void* ovp_alloc(uint64_t n);
// Credits one call of case row key (a check proved elsewhere, e.g. in a child).
void ovp_credit(const char* key);

// The sections, in the order probe_main runs them.
void probe_oe(void);                                  // application environment, languages
void probe_messages(void);                            // notification messages
void probe_applet(void);                              // play reports, NFC, errors, random bytes
void probe_account(void);                             // the local account (fills probe_uid)
void probe_time(void);                                // time
void probe_font_state(void);                          // shared-font load state
void probe_input(void);                               // controllers, vibration, six-axis, motion fusion
void probe_opus(void);                                // hardware Opus decoder (first part of probe_media_gfx)
void probe_gfx_display(void);                         // nv set-up and nn::vi (rest of probe_media_gfx)
void probe_native_images(void);                       // native-image builder and textures
void probe_swkbd(void);                               // software keyboard
void probe_menu_text(void);                           // UI text tables and the menu language
void probe_menu_gate(void);                           // the menu's controller chords
void probe_hack_gate(void);                           // the speed hacks' controller chords
void probe_fonts(void);                               // shared fonts against the font file
void probe_offline(void);                             // network services offline, then local network mode
void probe_account_qelt(void);                        // account list, unavailable network service account
void probe_system_qelt(void);                         // display version, graphics scale, time zone, touch, nv
void probe_codec(void);                               // VP9 decoder
void probe_socket(void);                              // sockets on loopback in local network mode

// The last section: network, account and system services, then the VP9 decoder
// and the sockets (each part run when its section is in this build).
void probe_qelt_services(void);

// The local account's user id as the account section read it (word 0, word 1).
extern uint64_t probe_uid[2];
