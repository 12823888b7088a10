// Shared pieces of the reader's tests: an in-memory source that counts and can
// fail reads, and a zstd decoder callback over libzstd.
#pragma once

#include <string.h>
#include <zstd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "nx_writer.h"
#include "nxformat/nx_reader.h"

namespace nxt {

// Stands in for the archive file and the decompressor when the reader is tested. MemSource serves
// reads from a byte vector, counting and logging each request before it applies the configured
// failures, so refused reads appear in the log too. zstd_options plugs zstd_decode into the
// reader's options and passes the optional ZstdCounter as its context, which counts calls and can
// misreport the output size.
class MemSource : public nx::RandomAccessSource {
public:
    explicit MemSource(nxw::Bytes b) : bytes(std::move(b)) {}
    uint64_t size() const override { return bytes.size(); }
    bool read_at(uint64_t offset, void* out, size_t count) const override {
        reads++;
        {
            std::lock_guard<std::mutex> g(log_lock);
            log.push_back({offset, count});
        }
        // The failing range is half open: with 100 and 200, a read of 10 bytes at 90 passes, while
        // 11 bytes at 90 or 1 byte at 199 fails.
        if (fail_at_or_after != UINT64_MAX && offset + count > fail_at_or_after && offset < fail_until) return false;
        if (fail_larger_than && count > fail_larger_than) return false;
        // Comparing with the remaining length keeps a huge count from wrapping the sum.
        if (offset > bytes.size() || count > bytes.size() - offset) return false;
        memcpy(out, bytes.data() + offset, count);
        return true;
    }
    void clear_log() {
        std::lock_guard<std::mutex> g(log_lock);
        log.clear();
        reads = 0;
    }
    nxw::Bytes bytes;
    // Reads touching [fail_at_or_after, fail_until) fail.
    uint64_t fail_at_or_after = UINT64_MAX, fail_until = UINT64_MAX;
    size_t fail_larger_than = 0;
    mutable std::atomic<uint64_t> reads{0};
    mutable std::mutex log_lock;
    mutable std::vector<std::pair<uint64_t, size_t>> log;
};

struct ZstdCounter {
    std::atomic<uint64_t> calls{0};
    int short_by = 0;  // report this many bytes fewer than produced
};

inline bool zstd_decode(void* context, const uint8_t* frame, size_t frame_size, uint8_t* out, size_t capacity,
                        size_t* written, size_t* consumed) {
    ZstdCounter* counter = static_cast<ZstdCounter*>(context);
    if (counter) counter->calls++;
    // Bytes after the first frame are left alone, and consumed reports that frame's length.
    size_t frame_len = ZSTD_findFrameCompressedSize(frame, frame_size);
    if (ZSTD_isError(frame_len)) return false;
    unsigned long long content = ZSTD_getFrameContentSize(frame, frame_len);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content > capacity) return false;
    size_t n = ZSTD_decompress(out, capacity, frame, frame_len);
    if (ZSTD_isError(n)) return false;
    *written = n - (counter ? counter->short_by : 0);
    *consumed = frame_len;
    return true;
}

inline nx::OpenOptions zstd_options(ZstdCounter* counter = nullptr) {
    nx::OpenOptions o;
    o.zstd = zstd_decode;
    o.zstd_context = counter;
    return o;
}

}  // namespace nxt
