// The block cache: decoded, verified zstd blocks shared by every reading thread,
// bounded in bytes and entries, second-chance eviction, one loader per block.
// Lock order: a block's load lock before the cache mutex, never the reverse.
#include "nxformat/nx_internal.h"

namespace nx {

using namespace detail;

// Gives each thread a fixed slot number from 0 to 15 on its first call, handed out in turn, so
// threads mostly update different counters. The seventeenth thread gets 16 % 16 = 0 and shares
// slot 0 with the first, so a slot may have several writers.
unsigned Archive::counter_slot() {
    static std::atomic<unsigned> next{0};
    thread_local unsigned slot = next.fetch_add(1, std::memory_order_relaxed) % 16;
    return slot;
}

Archive::CounterSlot& Archive::BlockCache::counter() { return counters[counter_slot()]; }

// Adds up the per-slot counters without a lock, so while readers are running the totals may come
// from slightly different moments. With no block cache the result is returned as constructed.
CacheStats Archive::cache_stats() const {
    CacheStats s;
    BlockCache* cache = block_cache_.get();
    if (!cache) return s;
    for (const CounterSlot& c : cache->counters) {
        s.hits += c.hits.load();
        s.misses += c.misses.load();
        s.coalesced += c.coalesced.load();
        s.load_waits += c.load_waits.load();
        s.raw_reads += c.raw_reads.load();
        s.decompressions += c.decompressions.load();
        s.decompression_ns += c.decompression_ns.load();
        s.stored_bytes_read += c.stored_bytes_read.load();
    }
    // These figures change under the exclusive mutex, so a shared hold reads them as one
    // consistent set.
    std::shared_lock<std::shared_mutex> lock(cache->mutex);
    s.evictions = cache->stats.evictions;
    s.peak_bytes = cache->stats.peak_bytes;
    s.bytes = cache->bytes;
    s.entries = cache->entries.size();
    return s;
}

// Looks for the block, and on a miss takes its load lock, looks again, loads it, makes room,
// inserts it and copies out the slice. An offset at or past the block's end succeeds with copied
// left at 0, and a slice that runs over the end is cut short.
Status Archive::read_cached_slice(uint32_t id, size_t offset, size_t wanted, uint8_t* output, size_t& copied,
                                  ReadBuffer& stored) const {
    BlockCache& cache = *block_cache_;
    copied = 0;
    // Takes the pin while the shared lock still keeps eviction out. Each block returned must go
    // through copy, which drops the pin.
    auto pin = [&](bool coalesced) -> BlockBytes {
        BlockBytes found;
        {
            std::shared_lock<std::shared_mutex> lock(cache.mutex);
            auto it = cache.entries.find(id);
            if (it != cache.entries.end()) {
                found = it->second.bytes;
                found->pins.fetch_add(1, std::memory_order_acq_rel);
                // Testing first avoids writing to a shared cache line on every hit once the flag
                // is set.
                if (!found->referenced.load(std::memory_order_relaxed))
                    found->referenced.store(true, std::memory_order_relaxed);
            }
        }
        CounterSlot& c = cache.counter();
        if (found) {
            BlockCache::add(c.hits, 1);
            // A request that missed and then finds the block under the load lock counts once as a
            // miss, once as a hit and once as coalesced.
            if (coalesced) BlockCache::add(c.coalesced, 1);
        } else if (!coalesced) {
            BlockCache::add(c.misses, 1);
        }
        return found;
    };
    auto copy = [&](const BlockBytes& block) -> Status {
        const LogicalBytes& bytes = block->bytes;
        if (offset < bytes.size()) {
            copied = std::min(bytes.size() - offset, wanted);
            memcpy(output, bytes.data() + offset, copied);
        }
        block->pins.fetch_sub(1, std::memory_order_acq_rel);
        return ok();
    };

    NX_TRY(check_cancelled());
    if (BlockBytes hit = pin(false)) return copy(hit);

    // Locks are shared by remainder: blocks 5 and 261 both use lock 5, so a load may also wait for
    // an unrelated block.
    std::mutex& load = cache.loads[id % 256];
    if (!load.try_lock()) {
        BlockCache::add(cache.counter().load_waits, 1);
        load.lock();
    }
    std::unique_lock<std::mutex> load_lock(load, std::adopt_lock);
    NX_TRY(check_cancelled());
    // Another thread may have inserted the block while this one waited; without this second look
    // it would be loaded twice.
    if (BlockBytes hit = pin(true)) {
        // The pinned block no longer needs the load lock, so waiting threads can go on during the
        // copy.
        load_lock.unlock();
        return copy(hit);
    }

    LogicalBytes local;
    BlockBytes reuse;
    {
        std::unique_lock<std::shared_mutex> lock(cache.mutex);
        // Moving the spare out under the exclusive lock gives its buffer to one loader only.
        reuse = std::move(cache.spare);
        cache.spare.reset();
    }
    if (reuse) local.swap(reuse->bytes);
    NX_TRY(load_block(id, true, local, nullptr, &stored));
    NX_TRY(check_cancelled());

    const uint64_t size = local.size();
    // A block that can't fit even in an empty cache is served from the local buffer. This also
    // ensures that the eviction loop below can make enough room.
    if (options_.max_cached_blocks == 0 || size > options_.max_cached_block_bytes) {
        if (offset < size) {
            copied = std::min<size_t>(size - offset, wanted);
            memcpy(output, local.data() + offset, copied);
        }
        return ok();
    }

    BlockBytes block;
    if (reuse) {
        block = std::move(reuse);
        block->bytes.swap(local);
    } else {
        block = std::make_shared<BlockData>();
        block->bytes.swap(local);
    }
    // This is the reader's own pin, set before other threads can see the block and dropped by
    // copy.
    block->pins.store(1, std::memory_order_relaxed);
    block->referenced.store(false, std::memory_order_relaxed);

    {
        std::unique_lock<std::shared_mutex> lock(cache.mutex);
        // cache.bytes never exceeds the limit, so the subtraction can't wrap. With a limit of 100,
        // 70 bytes held and a size of 40, 40 > 30 forces an eviction.
        while (!cache.entries.empty() &&
               (size > options_.max_cached_block_bytes - cache.bytes || cache.entries.size() >= options_.max_cached_blocks)) {
            uint32_t candidate = cache.lru.front();
            auto it = cache.entries.find(candidate);
            BlockData& data = *it->second.bytes;
            // A recently used block loses its flag and moves to the back instead of being evicted.
            // Readers can't set flags while the lock is exclusive, so a victim turns up after at
            // most one lap.
            if (data.referenced.load(std::memory_order_relaxed)) {
                data.referenced.store(false, std::memory_order_relaxed);
                cache.lru.splice(cache.lru.end(), cache.lru, cache.lru.begin());
                continue;
            }
            auto node = cache.entries.extract(it);
            BlockBytes evicted = std::move(node.mapped().bytes);
            cache.bytes -= evicted->bytes.size();
            // Only a buffer no reader still holds may be reused, since the next loader overwrites
            // it. Of two candidates the one with the larger capacity is kept.
            if (evicted.use_count() == 1 && evicted->pins.load(std::memory_order_acquire) == 0 &&
                (!cache.spare || cache.spare->bytes.capacity() < evicted->bytes.capacity()))
                cache.spare = std::move(evicted);
            evicted.reset();
            // The map node and list position are kept so that the insertion below can reuse them
            // instead of allocating.
            cache.spare_node = std::move(node);
            cache.spare_position.clear();
            cache.spare_position.splice(cache.spare_position.begin(), cache.lru, cache.lru.begin());
            cache.stats.evictions++;
        }
        if (!cache.spare_position.empty()) {
            cache.spare_position.front() = id;
            cache.lru.splice(cache.lru.end(), cache.spare_position, cache.spare_position.begin());
        } else {
            cache.lru.push_back(id);
        }
        try {
            bool inserted;
            if (cache.spare_node) {
                cache.spare_node.key() = id;
                cache.spare_node.mapped().bytes = block;
                inserted = cache.entries.insert(std::move(cache.spare_node)).inserted;
            } else {
                inserted = cache.entries.emplace(id, CachedBlock{block}).second;
            }
            // Only the holder of this block's load lock inserts it, so the id is new.
            (void)inserted;
        } catch (...) {
            // The id is already in the list, so it is taken out again; otherwise eviction would
            // look up an id that has no map entry.
            cache.lru.pop_back();
            block->pins.fetch_sub(1, std::memory_order_acq_rel);
            throw;
        }
        cache.bytes += size;
        if (cache.bytes > cache.stats.peak_bytes) cache.stats.peak_bytes = cache.bytes;
    }
    load_lock.unlock();
    return copy(block);
}

}  // namespace nx
