// Reader of ".nx" game packages: one file holding applications, programs and
// content snapshots, each snapshot a directory tree of files stored in
// checksummed blocks (RAW or zstd). The reader only reads. Bytes come from a
// caller's RandomAccessSource, zstd frames are decoded by a caller's callback,
// CRC-32C and SHA-256 are the reader's own.
//
// Use: Archive::open (header area and Catalog), mount (Manifest, block index,
// Media region, directory trees), then lookups and reads. Every operation
// reports failure as a value; no exception leaves the interface.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nx {

enum class ErrorCode : uint32_t {
    io = 0,
    bounds = 1,
    unsupported = 2,
    integrity = 3,
    format = 4,
    resource_limit = 5,
    decompression = 6,
    not_found = 7,
    invalid_argument = 8,
    cancelled = 9,
};

struct Error {
    ErrorCode code = ErrorCode::format;
    std::string message;
};

// Successful exactly when value is present; a success carries a default error.
template <class T>
struct Result {
    std::optional<T> value;
    Error error;

    bool ok() const { return value.has_value(); }
    explicit operator bool() const { return ok(); }

    static Result success(T v) {
        Result r;
        r.value.emplace(std::move(v));
        return r;
    }
    static Result failure(ErrorCode code, std::string message) {
        Result r;
        r.error.code = code;
        r.error.message = std::move(message);
        return r;
    }
};

using Status = Result<bool>;
using Digest = std::array<uint8_t, 32>;

// A read's status and how many leading bytes of the request were delivered,
// also when the status is a failure.
struct PartialRead {
    Status status;
    size_t bytes = 0;
};

struct FileId {
    uint32_t value = 0xFFFFFFFFu;
};

struct DirectoryHandle {
    uint32_t snapshot_index = 0xFFFFFFFFu;
    uint32_t directory_index = 0xFFFFFFFFu;
};

enum class EntryType : uint8_t { directory = 1, file = 2 };

struct FileInfo {
    FileId id;
    EntryType type = EntryType::file;
    uint64_t size = 0;
    uint8_t chunk_log2 = 0;
};

// name points into the archive's Manifest bytes and stays valid as long as the
// archive holding them (or the archive they were moved into) lives.
struct DirectoryEntryView {
    std::string_view name;
    EntryType type = EntryType::file;
    FileId file;
    DirectoryHandle directory;
    uint64_t size = 0;
};

// The caller's byte source; not owned, must outlive every archive opened on it.
// read_at may be called from several threads at once.
class RandomAccessSource {
public:
    virtual ~RandomAccessSource() {}
    virtual uint64_t size() const = 0;
    // True only when all count bytes at offset were copied to out.
    virtual bool read_at(uint64_t offset, void* out, size_t count) const = 0;
};

// Decodes one zstd frame of a block; true with written = the bytes produced and
// consumed = the frame bytes used.
using ZstdDecoder = bool (*)(void* context, const uint8_t* frame, size_t frame_size, uint8_t* out,
                             size_t capacity, size_t* written, size_t* consumed);
using BlockSha256 = bool (*)(void* context, const uint8_t* data, size_t size, uint8_t out[32]);

struct OpenOptions {
    uint64_t max_manifest_bytes = 134217728;
    uint64_t max_directories = 250000;
    uint64_t max_files = 500000;
    uint64_t max_entries = 1000000;
    uint64_t max_block_references = 4000000;
    uint64_t max_blocks = 4000000;
    uint64_t max_snapshot_nodes = 1000000;
    uint64_t max_snapshot_path_bytes = 67108864;
    uint64_t max_index_bytes = 268435456;
    uint64_t max_total_snapshot_nodes = 16000000;
    uint64_t max_total_snapshot_path_bytes = 536870912;
    uint64_t max_cached_block_bytes = 0;
    size_t max_cached_blocks = 128;
    bool (*is_cancelled)(void* context) = nullptr;
    void* cancellation_context = nullptr;
    uint64_t max_read_bytes = 16777216;
    bool atomic_reads = false;
    bool verify_read_blocks = true;
    ZstdDecoder zstd = nullptr;
    void* zstd_context = nullptr;
    BlockSha256 block_sha256 = nullptr;
    void* block_sha256_context = nullptr;
    bool collect_read_stats = false;
    bool collect_read_timing = false;
};

struct CacheStats {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t load_waits = 0;
    uint64_t coalesced = 0;
    uint64_t decompressions = 0;
    uint64_t decompression_ns = 0;
    uint64_t raw_reads = 0;
    uint64_t stored_bytes_read = 0;
    uint64_t evictions = 0;
    uint64_t bytes = 0;
    uint64_t peak_bytes = 0;
    uint64_t entries = 0;
    uint64_t io_ns = 0;
    uint64_t hash_ns = 0;
    uint64_t copy_ns = 0;
};

// ---- Catalog records ---------------------------------------------------------

struct Application {
    uint64_t id = 0;
    uint8_t platform = 0;
    uint8_t flags = 0;
    uint32_t first_program = 0;
    uint32_t program_count = 0;
    uint32_t first_snapshot = 0;
    uint32_t snapshot_count = 0;
    uint32_t title_offset = 0;
    uint32_t title_length = 0;
    uint32_t publisher_offset = 0;
    uint32_t publisher_length = 0;
    uint32_t icon_index = 0;
    uint32_t first_localized = 0;
    uint32_t localized_count = 0;
    uint32_t nacp_index = 0;
    uint32_t first_opaque = 0;
    uint32_t opaque_count = 0;
    uint32_t metadata_snapshot = 0;
};

struct Program {
    uint64_t id = 0;
    uint32_t application_index = 0;
    uint8_t kind = 0;
    uint8_t flags = 0;
    std::array<uint8_t, 16> content_id{};
    uint32_t first_snapshot = 0;
    uint32_t snapshot_count = 0;
    uint32_t npdm_index = 0;
};

struct Snapshot {
    uint32_t program_index = 0;
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t numeric_version = 0;
    uint32_t root_directory = 0;
    uint64_t logical_size = 0;
    uint32_t display_version_offset = 0;
    uint32_t display_version_length = 0;
    std::array<uint8_t, 16> content_id{};
    uint32_t first_dependency = 0;
    uint32_t dependency_count = 0;
    Digest identity{};
    Digest build_id{};
    uint32_t npdm_index = 0xFFFFFFFFu;
    uint32_t nacp_index = 0xFFFFFFFFu;
    std::optional<uint32_t> required_firmware;
    std::optional<uint64_t> addon_title_id;
};

struct LocalizedEntry {
    uint32_t language_offset = 0;
    uint32_t language_length = 0;
    uint32_t title_offset = 0;
    uint32_t title_length = 0;
    uint32_t icon_index = 0;
};

struct SourceResource {
    uint32_t application_index = 0;
    uint32_t kind = 0;
    uint32_t root_directory = 0;
};

// ---- Checksums -----------------------------------------------------------------

// The reader's SHA-256 (FIPS 180-4), over the runtime's implementation.
class Sha256 {
public:
    Sha256();
    void update(const void* bytes, size_t length);
    Digest finish();
    static Digest digest(const void* bytes, size_t length);

private:
    uint32_t state_[8];
    uint8_t block_[64];
    size_t used_;
    uint64_t total_;
};

namespace detail {
struct Crc32cTables {
    uint32_t t[8][256];
};
// Raw CRC-32C updates: no initial or final inversion.
uint32_t crc32c_table(uint32_t crc, const uint8_t* bytes, size_t length);
uint32_t crc32c_hardware(uint32_t crc, const uint8_t* bytes, size_t length);
using Crc32cFunction = uint32_t (*)(uint32_t, const uint8_t*, size_t);
// The update chosen for this processor (SSE4.2 instruction, else tables).
Crc32cFunction crc32c_function();
// Standard CRC-32C of eight consecutive n-byte buffers at once (n a multiple of 8).
void crc32c_hardware_x8(const uint8_t* data, size_t n, uint32_t out[8]);
bool cpu_has_sse42();

// A vector allocator that leaves new elements uninitialised.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
}  // namespace detail

using LogicalBytes = std::vector<uint8_t, detail::DefaultInitAllocator<uint8_t>>;

// ---- The archive ---------------------------------------------------------------

class Archive {
public:
    static constexpr uint32_t no_index = 0xFFFFFFFFu;
    static constexpr uint32_t max_directory_depth = 256;
    static constexpr size_t max_raw_run = 64;
    static constexpr size_t raw_run_bytes = 1048576;

    Archive() = default;
    Archive(Archive&& other) noexcept;
    Archive& operator=(Archive&& other) noexcept;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    ~Archive();

    // Validates the header area and the Catalog over source (not owned).
    static Result<Archive> open(RandomAccessSource& source, const OpenOptions& options);

    // Validates the Manifest, block index, Media region and snapshot trees.
    // Success at once when already mounted; a failure leaves the archive opened.
    Status mount();
    bool mounted() const { return mounted_; }

    // After a successful mount; safe from several threads at once.
    Result<DirectoryHandle> root_directory(uint32_t snapshot_index) const;
    Result<DirectoryEntryView> lookup(DirectoryHandle directory, std::string_view name) const;
    Status enumerate(DirectoryHandle directory,
                     const std::function<void(const DirectoryEntryView&)>& visitor) const;
    // A "/"-separated path without leading "/" to a file of the snapshot.
    Result<FileInfo> resolve_file(uint32_t snapshot_index, std::string_view path) const;
    Result<FileInfo> file_info(FileId id) const;
    // Reads length bytes from offset. Without atomic_reads, bytes counts the
    // verified bytes delivered also on failure; with it, all or nothing.
    PartialRead read_file(FileId file_id, uint64_t offset, size_t length, uint8_t* output,
                          size_t output_capacity) const;

    const std::vector<Application>& applications() const { return applications_; }
    const std::vector<Program>& programs() const { return programs_; }
    const std::vector<Snapshot>& snapshots() const { return snapshots_; }
    const std::vector<SourceResource>& source_resources() const { return source_resources_; }
    const std::vector<LocalizedEntry>& localized_entries() const { return localized_; }
    uint64_t block_count() const { return block_count_; }
    uint64_t generation() const { return generation_; }
    // When open fell back to the older header slot because the newer one failed
    // its checks (or its page its CRC-32C or padding): the generation that slot
    // names and its failure. Empty otherwise.
    struct RefusedSlot {
        uint64_t generation = 0;
        Error error;
    };
    const std::optional<RefusedSlot>& refused_newer() const { return refused_newer_; }
    // Sums of the block cache's counters; all zero without a cache.
    CacheStats cache_stats() const;

    static uint32_t crc32c(const uint8_t* bytes, size_t length);
    static bool utf8_valid(const uint8_t* bytes, size_t length);

private:
    struct Block {
        uint64_t offset = 0;
        uint32_t stored = 0;
        uint32_t logical = 0;
        uint32_t first_check = 0;
        uint8_t codec = 0;
    };
    struct Directory {
        uint32_t first = 0;
        uint32_t count = 0;
    };
    struct Entry {
        uint64_t name_offset = 0;
        uint32_t name_length = 0;
        uint32_t target = 0;
        uint8_t kind = 0;
    };
    struct File {
        uint64_t size = 0;
        uint32_t first = 0;
        uint32_t count = 0;
        uint8_t chunk_log2 = 0;
        Digest digest{};
    };
    enum class Sink : uint32_t { caller = 0, staging = 1, partial = 2 };
    struct RawPiece {
        Block block;
        size_t in_chunk = 0;
        size_t amount = 0;
        size_t begin = 0;
        size_t span = 0;
    };
    struct ReadBuffer {
        std::unique_ptr<uint8_t[]> bytes;
        size_t capacity = 0;
        void reserve(size_t n);
    };
    struct BlockData {
        LogicalBytes bytes;
        std::atomic<uint32_t> pins{0};
        std::atomic<bool> referenced{false};
    };
    using BlockBytes = std::shared_ptr<BlockData>;
    struct CachedBlock {
        BlockBytes bytes;
    };
    struct CounterSlot {
        std::atomic<uint64_t> hits{0}, misses{0}, coalesced{0}, load_waits{0}, raw_reads{0},
            raw_bytes{0}, decompressions{0}, decompression_ns{0}, stored_bytes_read{0};
        char pad[64];
    };
    struct BlockCache {
        std::shared_mutex mutex;
        char mutex_pad[64];
        CounterSlot counters[16];
        std::unordered_map<uint32_t, CachedBlock> entries;
        std::list<uint32_t> lru;
        std::mutex loads[256];
        uint64_t bytes = 0;
        BlockBytes spare;
        std::unordered_map<uint32_t, CachedBlock>::node_type spare_node;
        std::list<uint32_t> spare_position;
        CacheStats stats;

        CounterSlot& counter();
        static void add(std::atomic<uint64_t>& c, uint64_t v) {
            c.fetch_add(v, std::memory_order_relaxed);
        }
    };
    static unsigned counter_slot();

    // open (container)
    Status open_impl();
    Status open_slot(const uint8_t* slot, uint64_t physical_size);
    Status check_tail_digests() const;
    Status zero_range(uint64_t offset, uint64_t length) const;
    Status hash_region(Sha256& sha, uint64_t offset, uint64_t length, uint8_t* buffer) const;
    // Catalog
    Status parse_catalog();
    Status parse_extensions(uint64_t cursor);
    bool string_ref(uint32_t offset, uint32_t length, uint32_t maximum, bool required) const;
    bool media_use(uint32_t index, uint8_t mask);
    // mount
    void release_mount_state();
    Status mount_impl();
    Status check_mount_limits() const;
    Status check_cancelled() const;
    Status parse_manifest();
    Status check_source_resources(uint64_t& total_nodes, uint64_t& total_paths) const;
    Status decode_block_record(const uint8_t* bytes, Block& block) const;
    Status block_record(uint32_t id, Block& block) const;
    Status validate_media() const;
    Status validate_snapshot_identities(uint64_t total_nodes, uint64_t total_paths) const;
    // lookup and reads
    const Entry* find_entry(const Directory& dir, std::string_view name) const;
    DirectoryEntryView entry_view(uint32_t snapshot_index, const Entry& e) const;
    Status find_file(uint32_t snapshot_index, std::string_view path, uint32_t& file_id) const;
    Status read_file_impl(uint32_t file, uint64_t offset, size_t length, uint8_t* output) const;
    Status read_range(uint32_t file_id, uint64_t offset, size_t length, uint8_t* destination,
                      Sink sink, size_t& done) const;
    Status verify_slices(const Block& block, const uint8_t* bytes, size_t first_slice, size_t size,
                         size_t* verified) const;
    Status load_block(uint32_t id, bool verify, LogicalBytes& logical, const Block* known_record,
                      ReadBuffer* stored_scratch) const;
    Status read_cached_slice(uint32_t id, size_t offset, size_t wanted, uint8_t* output,
                             size_t& copied, ReadBuffer& stored) const;
    static PartialRead failed_read(ErrorCode code, std::string message);

    // from open
    const RandomAccessSource* source_ = nullptr;
    OpenOptions options_;
    bool mounted_ = false;
    uint64_t archive_size_ = 0;
    uint64_t catalog_offset_ = 0;
    uint64_t catalog_size_ = 0;
    uint64_t media_offset_ = 0;
    uint64_t media_size_ = 0;
    uint64_t data_offset_ = 0;
    uint64_t data_size_ = 0;
    uint64_t manifest_offset_ = 0;
    uint64_t manifest_size_ = 0;
    uint64_t index_offset_ = 0;
    uint64_t block_count_ = 0;
    uint64_t integrity_offset_ = 0;
    uint64_t integrity_size_ = 0;
    uint64_t generation_ = 0;
    std::optional<RefusedSlot> refused_newer_;
    uint16_t format_minor_ = 2;
    Digest index_digest_{};
    Digest manifest_digest_{};
    uint64_t media_record_count_ = 0;
    uint64_t media_payload_offset_ = 0;
    std::vector<uint8_t> catalog_bytes_;
    uint64_t string_offset_ = 0;
    uint64_t string_size_ = 0;
    std::vector<Application> applications_;
    std::vector<Program> programs_;
    std::vector<Snapshot> snapshots_;
    std::vector<SourceResource> source_resources_;
    std::vector<LocalizedEntry> localized_;
    std::vector<uint32_t> snapshot_owner_;
    std::vector<uint8_t> media_expected_mask_;
    std::vector<uint32_t> media_use_count_;
    // from mount
    std::vector<uint8_t> manifest_bytes_;
    std::vector<uint8_t> index_bytes_;
    std::vector<Directory> directories_;
    std::vector<Entry> entries_;
    std::vector<File> files_;
    std::vector<uint32_t> block_refs_;
    std::vector<uint32_t> block_logical_sizes_;
    std::shared_ptr<BlockCache> block_cache_;
};

}  // namespace nx
