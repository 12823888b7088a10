// libFuzzer target over the whole open-and-read path: open, mount, walk every
// snapshot tree, resolve and read every file in pieces. Its mutator repairs the
// checksums after most mutations (slot CRC-32C, the Catalog, Manifest and index
// SHA-256, the block slice CRC-32C), so that mutated tables reach their parsers
// instead of failing a digest first.
#include <stdint.h>
#include <string.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "nxformat/nx_reader.h"

namespace {

// Borrows the fuzzer's bytes without copying them, so the input has to outlive each archive opened
// on it.
class Source : public nx::RandomAccessSource {
public:
    Source(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    uint64_t size() const override { return n_; }
    bool read_at(uint64_t off, void* out, size_t count) const override {
        // Subtracting after the first test avoids a sum that could wrap: with 100 bytes, offset 90
        // and count 20, 20 > 10 refuses the read.
        if (off > n_ || count > n_ - off) return false;
        memcpy(out, d_ + off, count);
        return true;
    }

private:
    const uint8_t* d_;
    size_t n_;
};

// Decompresses just the first frame found in the input and reports its length in consumed, so
// bytes after the frame are left to the caller. A frame that doesn't declare its content size is
// refused, as is one declaring more than cap.
bool decode(void*, const uint8_t* frame, size_t frame_size, uint8_t* out, size_t cap, size_t* written,
            size_t* consumed) {
    size_t len = ZSTD_findFrameCompressedSize(frame, frame_size);
    if (ZSTD_isError(len)) return false;
    unsigned long long content = ZSTD_getFrameContentSize(frame, len);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content > cap) return false;
    size_t n = ZSTD_decompress(out, cap, frame, len);
    if (ZSTD_isError(n)) return false;
    *written = n;
    *consumed = len;
    return true;
}

// Depth-first over one snapshot tree, with one 70000-byte buffer shared by all levels. Read
// results are ignored: the target looks for crashes, not for right contents.
void walk(const nx::Archive& a, nx::DirectoryHandle d, int depth, uint8_t* buf) {
    if (depth > 300) return;
    a.enumerate(d, [&](const nx::DirectoryEntryView& v) {
        if (v.type == nx::EntryType::directory) {
            walk(a, v.directory, depth + 1, buf);
            return;
        }
        auto info = a.file_info(v.file);
        if (!info) return;
        // The size comes from mutated tables, so reading stops at 4 MiB, which is at most 60
        // pieces.
        uint64_t size = info.value->size < (1u << 22) ? info.value->size : (1u << 22);
        for (uint64_t off = 0; off < size; off += 70000) {
            // A 150000-byte file is read as 70000, 70000 and 10000. As 70000 is no multiple of the
            // 16384-byte slice, later pieces start inside a slice.
            size_t n = size - off < 70000 ? (size_t)(size - off) : 70000;
            a.read_file(v.file, off, n, buf, 70000);
        }
    });
}

uint64_t rd64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
bool inside(uint64_t off, uint64_t len, size_t n) { return off <= n && len <= n - off; }

// Rewrites every checksum that the slots' ranges name, in place (sizes unchanged).
void repair(uint8_t* d, size_t n) {
    if (n < 8192) return;
    for (int slot = 0; slot < 2; slot++) {
        uint8_t* s = d + 4096 * slot;
        if (memcmp(s, "NXAR", 4) != 0) continue;
        uint64_t co = rd64(s + 24), cs = rd64(s + 32), mo = rd64(s + 72), ms = rd64(s + 80);
        uint64_t io = rd64(s + 88), nb = rd64(s + 96), go = rd64(s + 104), gs = rd64(s + 112);
        // The limit on nb comes first so that 24 * nb cannot overflow in the range test.
        if (nb <= 4096 && inside(io, 24 * nb, n) && inside(go, gs, n)) {
            // Block slice checks over the logical bytes (the first 64 blocks).
            std::vector<uint8_t> logical;
            for (uint64_t b = 0; b < nb && b < 64; b++) {
                const uint8_t* r = d + io + 24 * b;
                uint64_t off = rd64(r);
                uint32_t stored = rd32(r + 8), size = rd32(r + 12), first = rd32(r + 20);
                // A skipped block keeps its old slice checks; the size limit also bounds the
                // buffer allocated below.
                if (!inside(off, stored, n) || size > (1u << 20)) continue;
                const uint8_t* bytes = d + off;
                if (r[16] == 1) {
                    logical.resize(size);
                    if (ZSTD_decompress(logical.data(), size, bytes, stored) != size) continue;
                    bytes = logical.data();
                } else if (stored != size) {
                    continue;
                }
                // A block of 40000 bytes has three slices, the last of 7232 bytes.
                for (uint32_t k = 0; k * 16384u < size; k++) {
                    // The sum is made in 64 bits, so a large first cannot wrap back into the
                    // table.
                    uint64_t at = go + 4ull * (first + (uint64_t)k);
                    if (!inside(at, 4, go + gs > n ? n : go + gs)) break;
                    uint32_t c = nx::Archive::crc32c(bytes + 16384u * k, size - 16384u * k < 16384u ? size - 16384u * k : 16384u);
                    memcpy(d + at, &c, 4);
                }
            }
            // One digest runs over the block entries and then the slice checks, so it has to
            // follow the CRC writes above.
            nx::Sha256 h;
            h.update(d + io, 24 * nb);
            h.update(d + go, gs);
            nx::Digest x = h.finish();
            memcpy(s + 184, x.data(), 32);
        }
        if (inside(co, cs, n)) {
            nx::Digest x = nx::Sha256::digest(d + co, cs);
            memcpy(s + 120, x.data(), 32);
        }
        if (inside(mo, ms, n)) {
            nx::Digest x = nx::Sha256::digest(d + mo, ms);
            memcpy(s + 152, x.data(), 32);
        }
        // Comes last because the slot's first 252 bytes include the three digests just written.
        uint32_t c = nx::Archive::crc32c(s, 252);
        memcpy(s + 252, &c, 4);
    }
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

// Three mutations in four are repaired; the rest still test the checksum paths.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    // Works in place and never changes the size, so max_size still holds.
    if (seed & 3) repair(data, size);
    return size;
}

// Runs each input twice, first with the default read options, then with atomic reads and a 4 MiB
// block cache. An input that fails to open or mount ends the run at once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint8_t buf[70000];
    Source src(data, size);
    for (int mode = 0; mode < 2; mode++) {
        nx::OpenOptions o;
        o.zstd = decode;
        o.max_manifest_bytes = 1 << 24;
        o.max_snapshot_nodes = 100000;
        if (mode) {
            o.atomic_reads = true;
            o.max_cached_block_bytes = 1 << 22;
        }
        auto r = nx::Archive::open(src, o);
        if (!r) return 0;
        nx::Archive a = std::move(*r.value);
        if (!a.mount()) return 0;
        for (uint32_t s = 0; s < a.snapshots().size(); s++) {
            auto root = a.root_directory(s);
            if (root) walk(a, *root.value, 0, buf);
            a.resolve_file(s, "exefs/main");
        }
    }
    return 0;
}
