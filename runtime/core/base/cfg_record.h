// A record of settings read once: the first get() reads it under the record's
// lock, later calls take it without a lock. Each owner keeps one as a file
// static beside the function that fills it.
//
// Any thread may call get(); only the first call (or one racing it) blocks,
// for the length of the read. The reference it returns stays valid for the
// run. set() publishes a filled record; the owner's read calls it, under
// lock() when the read may run while another thread calls get() for the
// first time. A read again (tests that change the environment) replaces the
// values in place and must not race readers of the record.
#pragma once

#include <atomic>

#include "platform/platform.h"

template <class K>
class CfgRecord {
public:
    // The record; fill reads it and calls set() when nothing was read yet.
    const K& get(void (*fill)(void))
    {
        if (!done_.load(std::memory_order_acquire)) {
            plat_mutex_lock(&lock_);
            if (!done_.load(std::memory_order_relaxed))
                fill();
            plat_mutex_unlock(&lock_);
        }
        return rec_;
    }
    void set(const K& k)
    {
        rec_ = k;
        done_.store(1, std::memory_order_release);
    }
    // Whether set() ran (the owner's read, to tell a first read from another).
    bool is_set(void) const { return done_.load(std::memory_order_relaxed) != 0; }
    // The values as they stand, for the owner's log (no read).
    const K& value(void) const { return rec_; }
    PlatMutex* lock(void) { return &lock_; }

private:
    K rec_{};
    std::atomic<int> done_{0};
    PlatMutex lock_{};
};
