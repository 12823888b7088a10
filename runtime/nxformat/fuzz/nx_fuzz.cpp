// libFuzzer target over the whole open-and-read path: open, mount, walk every
// snapshot tree, resolve and read every file in pieces.
#include <stdint.h>
#include <string.h>
#include <zstd.h>

#include <string>

#include "nxformat/nx_reader.h"

namespace {

class Source : public nx::RandomAccessSource {
public:
    Source(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    uint64_t size() const override { return n_; }
    bool read_at(uint64_t off, void* out, size_t count) const override {
        if (off > n_ || count > n_ - off) return false;
        memcpy(out, d_ + off, count);
        return true;
    }

private:
    const uint8_t* d_;
    size_t n_;
};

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

void walk(const nx::Archive& a, nx::DirectoryHandle d, int depth, uint8_t* buf) {
    if (depth > 300) return;
    a.enumerate(d, [&](const nx::DirectoryEntryView& v) {
        if (v.type == nx::EntryType::directory) {
            walk(a, v.directory, depth + 1, buf);
            return;
        }
        auto info = a.file_info(v.file);
        if (!info) return;
        uint64_t size = info.value->size < (1u << 22) ? info.value->size : (1u << 22);
        for (uint64_t off = 0; off < size; off += 70000) {
            size_t n = size - off < 70000 ? (size_t)(size - off) : 70000;
            a.read_file(v.file, off, n, buf, 70000);
        }
    });
}

}  // namespace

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
