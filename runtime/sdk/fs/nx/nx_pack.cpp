// The .nx package adapter: opens an archive over a host file, chooses the game
// snapshot, flattens its exefs and romfs folders into sorted entry lists and
// reads entry ranges through the archive.
#include <stdlib.h>
#include <string.h>

#include <zstd.h>

#include <algorithm>
#include <new>
#include <string>

#include "core/base/host.h"
#include "nxformat/nx_reader.h"
#include "sdk/fs/fs_internal.h"

namespace {

// Opens an .nx archive over a host file and serves its files as PackEntry lists and byte ranges.
// nx_open wraps the file in a Source, and open_steps opens and mounts the archive, picks a
// snapshot and lets walk fill one Part per folder. Reads go through nx_read_status, and the
// archive calls back into nx_zstd_block to decode blocks. That callback can only say yes or no, so
// thread-local t_no_dctx carries the missing-memory case back to the reader. An NxPack keeps using
// the host file, which must stay open as long as it does.
constexpr uint64_t PIECE = 8u << 20;

// The archive's byte source over an open host file (never closes it).
class Source final : public nx::RandomAccessSource {
public:
    // The size is fixed at opening; a later change of the file's length is not noticed.
    Source(PlatFile f, uint64_t n) : f_(f), n_(n) {}
    uint64_t size() const override { return n_; }
    bool read_at(uint64_t offset, void* out, size_t count) const override
    {
        uint8_t* dst = (uint8_t*)out;
        while (count) {
            // One pread takes a 32-bit count, so larger requests are cut to 8 MiB. It may also
            // return fewer bytes, hence the loop; an error or the end of the file before count
            // bytes fails the whole read.
            uint32_t k = (uint32_t)(count < PIECE ? count : PIECE);
            int64_t r = plat_file_pread(f_, dst, k, offset);
            if (r <= 0)
                return false;
            dst += r, offset += (uint64_t)r, count -= (size_t)r;
        }
        return true;
    }
private:
    PlatFile f_;
    uint64_t n_;
};

struct Part {
    PackEntry* e = nullptr;
    size_t n = 0, cap = 0;
};

// Each thread's own decoder context, freed when the thread ends.
struct DCtx {
    ZSTD_DCtx* dc = nullptr;
    // Creation is tried once per thread; after a failure each later block on that thread fails
    // too.
    bool tried = false;
    ~DCtx() { ZSTD_freeDCtx(dc); }
};
thread_local DCtx t_dctx;
// Set when this thread's decoder context could not be made: a failed block is
// then a lack of memory, not damage.
thread_local bool t_no_dctx;
thread_local std::string t_open_why;

} // namespace

// Accepts exactly one complete frame that declares its content size. written and consumed are set
// only on success.
bool nx_zstd_block(void*, const uint8_t* frame, size_t frame_size, uint8_t* out, size_t capacity, size_t* written,
                size_t* consumed)
{
    if (!t_dctx.tried) {
        t_dctx.tried = true;
        t_dctx.dc = ZSTD_createDCtx();
    }
    if (!t_dctx.dc) {
        t_no_dctx = true;
        return false;
    }
    // The frame must fill the input exactly: ZSTD_decompressDCtx would otherwise go on to decode
    // further frames placed behind the first.
    size_t len = ZSTD_findFrameCompressedSize(frame, frame_size);
    if (ZSTD_isError(len) || len != frame_size)
        return false;
    // An undeclared size is refused, since the result could not be compared with anything after
    // decoding.
    unsigned long long cs = ZSTD_getFrameContentSize(frame, frame_size);
    if (cs == ZSTD_CONTENTSIZE_UNKNOWN || cs == ZSTD_CONTENTSIZE_ERROR || cs > capacity)
        return false;
    size_t r = ZSTD_decompressDCtx(t_dctx.dc, out, capacity, frame, frame_size);
    if (ZSTD_isError(r) || r != cs)
        return false;
    *written = (size_t)cs;
    *consumed = frame_size;
    return true;
}

namespace {

void part_free(Part& p)
{
    for (size_t i = 0; i < p.n; i++)
        free(p.e[i].name);
    free(p.e);
    p = Part{};
}

} // namespace

// src stands before archive because members are destroyed in reverse order, so the archive goes
// while its source still exists. Neither the file nor the arrays in part are released by the
// destructor; nx_open does that when opening fails.
struct NxPack {
    Source src;
    nx::Archive archive;
    uint32_t snapshot = 0;
    Part part[2];
    NxPack(PlatFile f, uint64_t n) : src(f, n) {}
};

namespace {

// Appends the files below dir to out; 0 (and ok 0) when memory ran out.
int walk(const nx::Archive& a, nx::DirectoryHandle dir, const std::string& prefix, Part& out, int& ok)
{
    a.enumerate(dir, [&](const nx::DirectoryEntryView& v) {
        // The callback returns nothing and so cannot end the enumeration; after a failure the
        // remaining entries are passed over.
        if (!ok)
            return;
        // Names are relative to the part's folder, whose prefix is empty: "a" holding "b" gives
        // "a/b", without "romfs/" in front.
        std::string path = prefix.empty() ? std::string(v.name) : prefix + "/" + std::string(v.name);
        if (v.type == nx::EntryType::directory) {
            walk(a, v.directory, path, out, ok);
            return;
        }
        if (out.n == out.cap) {
            size_t cap = out.cap ? out.cap * 2 : 4096;
            void* p = realloc(out.e, cap * sizeof(PackEntry));
            if (!p) {
                ok = 0;
                return;
            }
            out.e = (PackEntry*)p;
            out.cap = cap;
        }
        char* name = strdup(path.c_str());
        if (!name) {
            ok = 0;
            return;
        }
        // Kind 2 marks an entry read through the archive by its file id, so the offset stays 0 and
        // the stored size simply repeats the size.
        out.e[out.n++] = PackEntry{name, 0, v.size, v.size, 2, v.file.value};
    });
    return ok;
}

// Returns null on success, else the reason, with step naming the stage that failed. Lists filled
// so far are left for nx_open to free.
const char* open_steps(NxPack* p, const char* path, const char** step)
{
    nx::OpenOptions o;
    o.max_manifest_bytes = 134217728;
    o.max_directories = 250000;
    o.max_files = 500000;
    o.max_entries = 1000000;
    o.max_block_references = 4000000;
    o.max_blocks = 4000000;
    o.max_snapshot_nodes = 1000000;
    o.max_snapshot_path_bytes = 67108864;
    o.max_index_bytes = 268435456;
    o.max_total_snapshot_nodes = 16000000;
    o.max_total_snapshot_path_bytes = 536870912;
    o.max_cached_block_bytes = 0;
    o.max_cached_blocks = 128;
    o.is_cancelled = nullptr;
    // 16 MiB, twice PIECE, so the 8 MiB requests of nx_read_status fit under it.
    o.max_read_bytes = 16777216;
    o.atomic_reads = false;
    // pack_entry_facts answers PACK_CHECK_FULL for these entries, so this has to stay on for that
    // answer to hold.
    o.verify_read_blocks = true;
    o.zstd = nx_zstd_block;
    o.zstd_context = nullptr;
    o.block_sha256 = nullptr;
    o.collect_read_stats = false;
    o.collect_read_timing = false;

    // The error message dies with its Result on return, so it is copied here; the pointer holds
    // until this thread's next failure in here.
    static thread_local std::string why;
    *step = "open";
    nx::Result<nx::Archive> r = nx::Archive::open(p->src, o);
    if (!r.ok())
        return (why = r.error.message).c_str();
    p->archive = std::move(*r.value);
    *step = "mount";
    nx::Status m = p->archive.mount();
    if (!m.ok())
        return (why = m.error.message).c_str();
    *step = "snapshot";
    const auto& snaps = p->archive.snapshots();
    int64_t best = -1;
    for (size_t i = 0; i < snaps.size(); i++) {
        if (snaps[i].type == 2 || !p->archive.resolve_file((uint32_t)i, "exefs/main").ok())
            continue;
        // The highest version wins and a tie goes to the later snapshot: versions 3, 5, 5 choose
        // index 2.
        if (best < 0 || snaps[i].numeric_version >= snaps[(size_t)best].numeric_version)
            best = (int64_t)i;
    }
    if (best < 0)
        return "no game snapshot with exefs/main";
    p->snapshot = (uint32_t)best;
    static const char* const kPart[2] = {"exefs", "romfs"};
    nx::Result<nx::DirectoryHandle> root = p->archive.root_directory(p->snapshot);
    for (int k = 0; k < 2; k++) {
        if (!root.ok())
            break;
        nx::Result<nx::DirectoryEntryView> v = p->archive.lookup(*root.value, kPart[k]);
        int ok = 1;
        // A folder that is missing, or is no directory, leaves its list empty and the opening
        // still succeeds.
        if (v.ok() && v.value->type == nx::EntryType::directory && !walk(p->archive, v.value->directory, "", p->part[k], ok))
            return "memory";
        std::sort(p->part[k].e, p->part[k].e + p->part[k].n,
                  [](const PackEntry& a, const PackEntry& b) { return strcmp(a.name, b.name) < 0; });
    }
    rt_log("NX %s: snapshot %u of %zu (type %u, version %u), %zu exefs and %zu romfs files", path, p->snapshot,
           snaps.size(), (unsigned)snaps[p->snapshot].type, snaps[p->snapshot].numeric_version, p->part[0].n,
           p->part[1].n);
    if (const auto& r = p->archive.refused_newer())
        rt_log("NX %s: generation %llu read; the newer generation %llu was refused: %s", path,
               (unsigned long long)p->archive.generation(), (unsigned long long)r->generation,
               r->error.message.c_str());
    return nullptr;
}

} // namespace

int nx_is(const char* path)
{
    if (!path || plat_fs_kind(path) != 0)
        return 0;
    PlatFile f = plat_fs_open(path, 0, nullptr);   // regular files only: a FIFO is not waited on
    if (!f)
        return 0;
    uint32_t m = 0;
    // A file shorter than four bytes fails the count, before the mark is compared.
    int ok = plat_file_pread(f, &m, 4, 0) == 4 && m == 0x5241584E;
    plat_file_close(f);
    return ok;
}

// On success the NxPack goes on using the file opened here; on each failure path the file is
// closed before returning null.
NxPack* nx_open(const char* path)
{
    PlatFile f = plat_fs_open(path, 0, nullptr);
    PlatFileId id;
    if (!f || !plat_file_id(f, &id)) {
        if (f)
            plat_file_close(f);
        rt_log("NX %s: cannot open", path);
        t_open_why = "cannot open";
        return nullptr;
    }
    NxPack* p = new (std::nothrow) NxPack(f, id.size);
    if (!p) {
        plat_file_close(f);
        t_open_why = "out of memory";
        return nullptr;
    }
    const char* step = "open";
    const char* why;
    // Building paths and messages may throw for lack of memory; that becomes an ordinary failure,
    // so the cleanup below still runs.
    try {
        why = open_steps(p, path, &step);
    } catch (...) {
        why = "memory";
    }
    if (why) {
        rt_log("NX %s: %s failed: %s", path, step, why);
        try {
            t_open_why = std::string(step) + " failed: " + why;
        } catch (...) {
            // An empty reason makes nx_open_error fall back to "cannot open".
            t_open_why.clear();
        }
        for (Part& q : p->part)
            part_free(q);
        delete p;
        plat_file_close(f);
        return nullptr;
    }
    return p;
}

// The list still belongs to the pack. part must be 0 or 1; pack_entries checks that before
// calling.
size_t nx_entries(const NxPack* p, int part, const PackEntry** out)
{
    *out = p->part[part].e;
    return p->part[part].n;
}

const char* nx_open_error(void) { return t_open_why.empty() ? "cannot open" : t_open_why.c_str(); }

// Outputs are written only when 1 is returned, and why points into the archive's own record.
int nx_refused_generation(const NxPack* p, uint64_t* read, uint64_t* refused, const char** why)
{
    const auto& r = p->archive.refused_newer();
    if (!r)
        return 0;
    *read = p->archive.generation();
    *refused = r->generation;
    *why = r->error.message.c_str();
    return 1;
}

// On failure buf may already hold earlier pieces, so its contents must not be used.
int nx_read_status(NxPack* p, const PackEntry* e, uint64_t off, void* buf, uint64_t len, const char** why)
{
    uint8_t* dst = (uint8_t*)buf;
    while (len) {
        size_t k = (size_t)(len < PIECE ? len : PIECE);
        // Cleared before each piece, or an earlier failure on this thread would make real damage
        // look like a lack of memory.
        t_no_dctx = false;
        nx::PartialRead r = p->archive.read_file(nx::FileId{e->id}, off, k, dst, k);
        if (!r.status.ok() || r.bytes != k) {
            char shown[1024];
            rt_log("NX: %s at %llu: %s", pack_shown(e->name, shown, sizeof shown), (unsigned long long)off,
                   r.status.ok() ? "short read" : r.status.error.message.c_str());
            // A short read without an error status counts as an input error, not as damage.
            nx::ErrorCode c = r.status.ok() ? nx::ErrorCode::io : r.status.error.code;
            if (c == nx::ErrorCode::resource_limit || (c == nx::ErrorCode::decompression && t_no_dctx)) {
                *why = "out of memory";
                return PACK_READ_NO_MEMORY;
            }
            if (c == nx::ErrorCode::io) {
                *why = "read error";
                return PACK_READ_IO;
            }
            *why = "damaged data";
            return PACK_READ_DAMAGED;
        }
        dst += k, off += k, len -= k;
    }
    return PACK_READ_OK;
}

int nx_read_at(NxPack* p, const PackEntry* e, uint64_t off, void* buf, uint64_t len)
{
    const char* why;
    return nx_read_status(p, e, off, buf, len, &why) == PACK_READ_OK;
}
