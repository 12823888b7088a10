// The SDK services: host replacements of the game's SDK functions ("overrides")
// and the watched start-up functions ("observers"). Rows are declared with
// RT_OVERRIDE / RT_OBSERVER (cpu/cpu.h) in the source file of their service and
// gathered by the linker; what other folders need of the services is here.
#pragma once

#include <stdint.h>

#include "cpu/cpu.h"
#include "input/input.h"

// ---- results -------------------------------------------------------------------
// nn::Result: module in bits 0-8, description in bits 9-21.
constexpr uint32_t ov_result(uint32_t module, uint32_t description) { return module + description * 512; }

// ---- application state and focus ------------------------------------------------
// The operation mode the game is told: 1 handheld, 0 docked (QELT_OPERATION_MODE,
// read once; a value other than docked or handheld ends the run).
int ov_handheld(void);
// The host window gained (1) or lost (0) the input focus.
void oe_set_focus(int in_focus);
// A hold from the host starts (out 1, suspend 1 to ask for a freeze) or ends
// (out 0); returns 1 while the game is frozen for the hold.
int oe_hold_focus(int out, int suspend);
// Queues a notification message for the game (32 unread at most; more are dropped).
void oe_push_message(uint32_t message);
// Pops one queued message into *out; 1 when one was there.
int oe_try_pop_message(uint32_t* out);
// 1 while a hold keeps the game frozen (the audio renderer stops mixing).
int oe_suspended(void);

// ---- language ----------------------------------------------------------------------
// The console language code of this run ("en-US", "zh-Hant", ...): QELT_LANG,
// else the locale (QELT_LOCALE or the user's) with QELT_MENU_LANG's say. A
// static string; an unknown QELT_LANG ends the run.
const char* ov_language(void);
// The language the game shows instead of code when it has no text of its own
// for it ("ca" -> "es", "tr" -> "en-GB" ...), or null.
const char* closest_language(const char* code);
// The console language code for a locale tag ("pt_BR", "zh-Hant-TW", "sv-SE" ...).
const char* switch_language(const char* tag);
// The locale tag used when QELT_LANG is empty, written into buf.
const char* locale_tag(char* buf, size_t cap);

// ---- time ----------------------------------------------------------------------------

// ---- shared fonts -----------------------------------------------------------------------
// The folder that holds the six shared-font files, written into buf.
const char* ov_shared_font_dir(char* buf, size_t n);
// The font length a shared-font file header declares, or 0 when p (len bytes)
// is not a valid shared-font container.
size_t ov_bfttf_size(const uint8_t* p, size_t len);

// ---- display and graphics services ----------------------------------------------------
// The graphics driver set-up as the game passed it (guest addresses, not used).
struct OvNvAllocator {
    uint64_t alloc, free, realloc, user;
};
struct OvNvState {
    OvNvAllocator graphics, devtools;
    uint64_t memory, memory_size;   // the graphics work memory
    int initialized;                // 1 after nv::InitializeGraphics
};
// The recorded set-up (read by the self-tests).
const OvNvState* ov_nv_state(void);
// The display height told to the game: QELT_RESOLUTION, else 1080 handheld and
// 2160 docked; the width is the 16:9 width of that height.
int ov_display_height(void);
int ov_display_width(int height);

// ---- VP9 video and Opus ---------------------------------------------------------------------
// 1 during the 30 frame steps that follow the game's read-back of a movie
// picture at least 1280 pixels wide (read by presentation and frame generation).
int ov_movie_playing(void);
// Converts n pixels of one NV12 picture row, starting at column x, to RGBA
// (BT.709 limited range, alpha 255) at dst: luma is the row's luma bytes,
// chroma its interleaved U/V row.
void ov_nv12_row_to_rgba(const uint8_t* luma, const uint8_t* chroma, unsigned x, unsigned n, uint8_t* dst);

// ---- controllers, vibration, six-axis and touch --------------------------------------------
// The host input layer these services read is runtime/input (input/input.h).

// ---- network state and LAN sockets -----------------------------------------------------------
// LAN play: with QELT_LAN the game's local-network mode gets one address of the
// host, and its sockets become host IPv4 sockets that reach only the local
// network (private, loopback, link-local and 100.64/10 addresses, 0.0.0.0,
// 255.255.255.255 and the chosen LAN's broadcast address).
// QELT_LAN as a boolean, read at each call.
int ov_lan(void);
// 1 for a local-network address (host byte order / network byte order).
int ov_lan_only(uint32_t host_order_addr);
int ov_lan_local(uint32_t network_order_addr);
// The first peer of QELT_LAN_PEERS (network order); 1 when there is one.
int ov_lan_peer_first(uint32_t* addr);
// The peers (at most max, network order) when addr is 255.255.255.255 or the LAN
// broadcast address, else 0.
int ov_lan_peers(uint32_t addr, uint32_t* out, int max);
// The chosen LAN's broadcast address (network order); 0 before a choice.
void ov_lan_set_broadcast(uint32_t bcast);
uint32_t ov_lan_broadcast(void);
// QELT_LAN_IP when it is a 127.x.x.x address (network order), else 0: several
// instances on one machine bind to different loopback addresses.
uint32_t ov_lan_bind_address(void);
// The address and mask told to the game (network order): 0, or -1 when the host
// has no local network. Also sets the broadcast address.
int ov_lan_address(uint8_t ip[4], uint8_t mask[4]);
// One local-network interface of the host.
struct OvLanIf {
    char ip[16];     // dotted address
    char name[48];   // interface name
};
// Lists up to max local-network interfaces; answers the count.
int ov_lan_list(OvLanIf* out, int max);
