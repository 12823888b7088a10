// Test fixture writer of .nx archives, built from the format tables: a model of
// raw records (so that tests can break any rule) serialised with the layout,
// blocks, checksums and digests filled in. Independent of the reader's code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace nxw {

constexpr uint32_t NI = 0xFFFFFFFFu;
using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

struct App {
    uint64_t id = 0x0100000000010000ull;
    uint8_t platform = 0, flags = 1;
    uint16_t reserved = 0;
    uint32_t first_program = 0, program_count = 1, first_snapshot = 0, snapshot_count = 1;
    uint32_t title_offset = NI, title_length = 0, publisher_offset = NI, publisher_length = 0;
    uint32_t icon_index = NI, first_localized = 0, localized_count = 0, nacp_index = NI;
    uint32_t first_opaque = NI, opaque_count = 0, metadata_snapshot = NI;
    uint64_t reserved2 = 0;
};
struct Prog {
    uint64_t id = 0x0100000000010000ull;
    uint32_t application_index = 0;
    uint8_t kind = 0, flags = 0;
    uint16_t reserved = 0;
    std::array<uint8_t, 16> content_id{};
    uint32_t first_snapshot = 0, snapshot_count = 1, npdm_index = NI;
    std::array<uint8_t, 20> reserved2{};
};
struct Snap {
    uint32_t program_index = 0;
    uint8_t type = 0, flags = 0;
    uint16_t reserved = 0;
    uint32_t numeric_version = 0, root_directory = 0;
    uint64_t logical_size = 0;
    uint32_t display_version_offset = NI, display_version_length = 0;
    std::array<uint8_t, 16> content_id{};
    uint32_t first_dependency = 0, dependency_count = 0;
    Digest identity{};
    Digest build_id{};
    bool auto_identity = true;  // compute identity and logical size from the tree
};
struct Loc {
    uint32_t language_offset = NI, language_length = 0, title_offset = NI, title_length = 0, icon_index = NI,
             reserved = 0;
};
struct Dep {
    uint8_t kind = 1, flags = 0;
    uint16_t reserved = 0;
    std::array<uint8_t, 16> id{};
    Digest target{};
    uint32_t reserved2 = 0;
};
struct Ext {
    uint32_t type = 0, flags = 0;
    uint16_t scope = 1, reserved = 0;
    uint32_t owner = 0;
    Bytes payload;
};
struct Catalog {
    std::vector<App> apps{App{}};
    std::vector<Prog> programs{Prog{}};
    std::vector<Snap> snapshots{Snap{}};
    std::vector<Loc> localized;
    std::vector<Dep> deps;
    std::vector<Ext> exts;
    std::string strings;
    Bytes trailing;  // bytes after the last payload
    // Adds s to the string pool; sets offset and length.
    void str(const std::string& s, uint32_t& offset, uint32_t& length);
};

struct MEntry {
    std::string name;
    uint8_t kind = 2;  // 1 directory, 2 file
    uint32_t target = 0;
};
struct MDir {
    std::vector<MEntry> entries;
};
struct MFile {
    Bytes data;
    uint8_t chunk_log2 = 16;
    bool zstd = false;
    bool auto_digest = true;
    Digest digest{};
    // The file's bytes are data repeated this many times, every repetition naming
    // the blocks of the first (data a whole number of chunks when above 1).
    uint64_t repeat = 1;
    // Names the blocks of an earlier file instead of its own (same data, repeat).
    uint32_t blocks_of = NI;
    uint64_t size() const { return data.size() * repeat; }
};
struct Manifest {
    std::vector<MDir> dirs{MDir{}};
    std::vector<MFile> files;
    // Adds a file at path below directory root (creating directories, keeping
    // entries sorted); returns its file index.
    uint32_t put(uint32_t root, const std::string& path, Bytes data, bool zstd = false, uint8_t chunk_log2 = 16);
    uint32_t mkdir(uint32_t root, const std::string& path);
    // Adds an entry naming an existing file, sorted into place.
    void link(uint32_t dir, const std::string& name, uint8_t kind, uint32_t target);
};

struct Media {
    uint16_t type = 1;
    Bytes payload;
};

struct Model {
    Catalog catalog;
    Manifest manifest;
    std::vector<Media> media;
    uint16_t minor = 2;
    uint64_t generation = 1;
    uint64_t extra_physical = 0;  // bytes after the declared size
    uint32_t block_gap = 0;       // extra 16-byte units between blocks
};

struct Layout {
    uint64_t media_offset = 0, media_size = 0, catalog_offset = 0, catalog_size = 0, manifest_offset = 0,
             manifest_size = 0, index_offset = 0, integrity_offset = 0, integrity_size = 0, block_count = 0,
             data_size = 0, archive_size = 0;
    std::vector<uint64_t> block_offsets;
};

struct Built {
    Bytes bytes;
    Layout layout;
};

Built build(const Model& m);

// The snapshot identity computed from the model's tree (sorted full paths).
Digest identity_of(const Model& m, size_t snapshot);

// Recomputes the Catalog, Manifest and index digests of both slots from the
// regions they name, and their CRC-32C (after a test changed region bytes).
void reseal(Bytes& archive);
// Recomputes only the CRC-32C of slot 0 or 1.
void reseal_slot(Bytes& archive, int slot);

// A small game: application, program, base snapshot with exefs/main and a
// multi-chunk romfs file; with_media adds an icon, a NACP and a title.
Model game(bool zstd = false, bool with_media = false);

uint32_t crc32c_ref(const uint8_t* p, size_t n);
void put16(Bytes& b, size_t at, uint16_t v);
void put32(Bytes& b, size_t at, uint32_t v);
void put64(Bytes& b, size_t at, uint64_t v);
uint32_t get32(const Bytes& b, size_t at);
uint64_t get64(const Bytes& b, size_t at);
Bytes pattern(size_t n, uint32_t seed);

}  // namespace nxw
