// Private to the game-data index and its overlays.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

struct Identity {
    uint32_t volume, pad;
    uint64_t file_id, size, write_time, create_time;
};
struct Overlay {
    uint64_t index;   // the row replaced; file_count + k for the k-th added file
    uint64_t size;
    char* path;       // host file
    char* name;       // RomFS path
    Identity id;
    uint32_t ord;
};

// Row of an exact name, or -1.
int64_t romfs_row(const char* name);
void sha_row(uint64_t i, char hex[65]);
void sha_range(PlatFile f, uint64_t offset, uint64_t size, char hex[65]);
int identity_of(PlatFile f, Identity* out);
// Overlays: loaded during the index build; the tables stay fixed afterwards.
void overlay_load(void);
const Overlay* overlay_for_row(uint64_t row);     // a replacement or an added file
size_t overlay_added_count(void);
const char* overlay_added_name(size_t k);
int64_t overlay_added_find(const char* name);     // k, or -1
int64_t overlay_added_lower(const char* prefix);  // first k with name >= prefix
// Opens an overlay's host file and checks it is still the file checked at start.
PlatFile overlay_open_checked(const Overlay* o);
