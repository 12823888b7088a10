// Open-addressing hash maps of the graphics code: nvn_hmap with fixed-length
// byte keys and nvn_hmap64 with 64-bit keys, both mapping to non-null
// pointers. Linear probing in a power-of-two table that doubles at three
// quarters load from 64 slots; deletion shifts entries back, so there are no
// tombstones. No locking: each user guards its map with its own lock.
//
// A map whose fields are all zero is valid and empty (a byte-key map also
// needs its klen). Storing a null value is not allowed: it reads as empty.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"

// Lookup, insertion and deletion start at the key's hash masked by cap - 1 and step forward one
// slot, wrapping, until they meet the key or an empty slot. Nothing counts those steps: the walk
// ends because put grows the table before it can fill, and it finds every entry because del leaves
// no hole between an entry and its home slot. The maps own their arrays but not the values, so put
// and del hand the displaced pointer back and clear passes each one to a callback.
struct nvn_hmap {
    uint8_t* keys;     // cap x klen bytes
    void** vals;       // cap entries; null = empty slot
    uint32_t klen;
    uint32_t cap;      // 0 or a power of two
    uint32_t n;
    const char* name;  // names the table in the out-of-memory message
};

// A null val alone marks the slot empty, so key 0 is an ordinary key and a deleted slot may keep a
// stale key.
struct nvn_hm64_slot {
    uint64_t key;
    void* val;
};

struct nvn_hmap64 {
    nvn_hm64_slot* slots;
    uint32_t cap, n;
    const char* name;
};

// The growers use their new arrays right after this check, so it must not return.
[[noreturn]] inline void nvn_hm_oom(const char* name)
{
    rt_fatal("nvn: out of memory growing the %s table", name ? name : "hash map");
}

// ---- byte keys -------------------------------------------------------------------
inline void nvn_hm_init(nvn_hmap* m, uint32_t klen, const char* name = nullptr)
{
    // Drops the array pointers without freeing them, so the map must be new or hold no arrays.
    memset(m, 0, sizeof *m);
    m->klen = klen;
    m->name = name;
}

inline uint64_t nvn_hm_hash(const void* k, uint32_t len)
{
    const uint8_t* p = (const uint8_t*)k;
    uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
    uint32_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        h ^= w;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    if (i < len) {
        // The last len % 8 bytes are zero-extended, so nothing past the key is read: a 20-byte key
        // gives two full words and a 4-byte tail.
        uint64_t t = 0;
        memcpy(&t, p + i, len - i);
        h ^= t;
        h *= 0xff51afd7ed558ccdull;
    }
    // Callers keep only the low bits, and multiplication carries only upwards, so the shifts fold
    // the high bits down.
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

inline void* nvn_hm_get(const nvn_hmap* m, const void* k)
{
    // Also covers a zeroed map, where cap - 1 would wrap and vals is null.
    if (!m->n)
        return nullptr;
    uint32_t mask = m->cap - 1;
    for (uint32_t i = (uint32_t)nvn_hm_hash(k, m->klen) & mask;; i = (i + 1) & mask) {
        if (!m->vals[i])
            return nullptr;
        if (memcmp(m->keys + (size_t)i * m->klen, k, m->klen) == 0)
            return m->vals[i];
    }
}

void* nvn_hm_put(nvn_hmap* m, const void* k, void* v);

inline void nvn_hm_grow(nvn_hmap* m)
{
    uint32_t ocap = m->cap;
    uint64_t ncap = ocap ? 2ull * ocap : 64;
    // A cap of 2^31 is the largest power of two that fits the field; the next doubling would store
    // 0.
    if (ncap > 0x80000000ull)
        nvn_hm_oom(m->name);
    uint8_t* okeys = m->keys;
    void** ovals = m->vals;
    size_t kbytes = (size_t)ncap * m->klen;
    // malloc(0) may return null, which would pass for running out of memory.
    uint8_t* keys = (uint8_t*)malloc(kbytes ? kbytes : 1);
    void** vals = (void**)calloc((size_t)ncap, sizeof(void*));
    if (!keys || !vals)
        nvn_hm_oom(m->name);
    m->keys = keys;
    m->vals = vals;
    m->cap = (uint32_t)ncap;
    // The puts below count every entry again. They cannot grow the table in turn, since the old
    // entries fill at most three eighths of the new one.
    m->n = 0;
    for (uint32_t i = 0; i < ocap; i++)
        if (ovals[i])
            nvn_hm_put(m, okeys + (size_t)i * m->klen, ovals[i]);
    free(okeys);
    free(ovals);
}

inline void* nvn_hm_put(nvn_hmap* m, const void* k, void* v)
{
    // At cap 64, 47 entries give 192 < 192 and stay, while 48 give 192 < 196 and grow. The test
    // precedes the search, so replacing a value at that load grows the table too.
    if ((uint64_t)m->cap * 3 < (uint64_t)m->n * 4 + 4)
        nvn_hm_grow(m);
    uint32_t mask = m->cap - 1;
    for (uint32_t i = (uint32_t)nvn_hm_hash(k, m->klen) & mask;; i = (i + 1) & mask) {
        uint8_t* key = m->keys + (size_t)i * m->klen;
        if (!m->vals[i]) {
            memcpy(key, k, m->klen);
            m->vals[i] = v;
            m->n++;
            return nullptr;
        }
        if (memcmp(key, k, m->klen) == 0) {
            void* old = m->vals[i];
            m->vals[i] = v;
            return old;
        }
    }
}

// True when home slot h lies cyclically in (i, j].
inline bool nvn_hm_stays(uint32_t h, uint32_t i, uint32_t j)
{
    // An entry that stays is reached from its home without crossing the hole at i. With i = 62 and
    // j = 1 in 64 slots, homes 63, 0 and 1 stay, while 62 or 60 must move.
    return j >= i ? (i < h && h <= j) : (h > i || h <= j);
}

inline void* nvn_hm_del(nvn_hmap* m, const void* k)
{
    if (!m->n)
        return nullptr;
    uint32_t mask = m->cap - 1;
    uint32_t i = (uint32_t)nvn_hm_hash(k, m->klen) & mask;
    for (;; i = (i + 1) & mask) {
        if (!m->vals[i])
            return nullptr;
        if (memcmp(m->keys + (size_t)i * m->klen, k, m->klen) == 0)
            break;
    }
    void* out = m->vals[i];
    m->vals[i] = nullptr;
    // Repairs the run after the hole up to the next empty slot. With homes 5, 5, 6 in slots 5, 6,
    // 7, deleting the first moves the others to 5 and 6 and leaves 7 empty.
    for (uint32_t j = (i + 1) & mask; m->vals[j]; j = (j + 1) & mask) {
        uint8_t* kj = m->keys + (size_t)j * m->klen;
        uint32_t h = (uint32_t)nvn_hm_hash(kj, m->klen) & mask;
        if (nvn_hm_stays(h, i, j))
            continue;
        memcpy(m->keys + (size_t)i * m->klen, kj, m->klen);
        m->vals[i] = m->vals[j];
        m->vals[j] = nullptr;
        i = j;
    }
    m->n--;
    return out;
}

// Keeps the arrays and cap for reuse. rel runs while its entry is still listed, so it must not
// change this map.
inline void nvn_hm_clear(nvn_hmap* m, void (*rel)(void*))
{
    for (uint32_t i = 0; i < m->cap; i++)
        if (m->vals[i]) {
            if (rel)
                rel(m->vals[i]);
            m->vals[i] = nullptr;
        }
    m->n = 0;
}

// ---- 64-bit keys -----------------------------------------------------------------
inline uint64_t nvn_hm64_hash(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return k;
}

inline void* nvn_hm64_get(const nvn_hmap64* m, uint64_t k)
{
    if (!m->n)
        return nullptr;
    uint32_t mask = m->cap - 1;
    for (uint32_t i = (uint32_t)nvn_hm64_hash(k) & mask;; i = (i + 1) & mask) {
        if (!m->slots[i].val)
            return nullptr;
        if (m->slots[i].key == k)
            return m->slots[i].val;
    }
}

void* nvn_hm64_put(nvn_hmap64* m, uint64_t k, void* v);

inline void nvn_hm64_grow(nvn_hmap64* m)
{
    uint32_t ocap = m->cap;
    uint64_t ncap = ocap ? 2ull * ocap : 64;
    if (ncap > 0x80000000ull)
        nvn_hm_oom(m->name);
    nvn_hm64_slot* old = m->slots;
    nvn_hm64_slot* s = (nvn_hm64_slot*)calloc((size_t)ncap, sizeof(nvn_hm64_slot));
    if (!s)
        nvn_hm_oom(m->name);
    m->slots = s;
    m->cap = (uint32_t)ncap;
    m->n = 0;
    // Slots depend on the mask, so entries are placed anew rather than copied across.
    for (uint32_t i = 0; i < ocap; i++)
        if (old[i].val)
            nvn_hm64_put(m, old[i].key, old[i].val);
    free(old);
}

inline void* nvn_hm64_put(nvn_hmap64* m, uint64_t k, void* v)
{
    if ((uint64_t)m->cap * 3 < (uint64_t)m->n * 4 + 4)
        nvn_hm64_grow(m);
    uint32_t mask = m->cap - 1;
    for (uint32_t i = (uint32_t)nvn_hm64_hash(k) & mask;; i = (i + 1) & mask) {
        // Taken after any growth, which frees the old slot array.
        nvn_hm64_slot* s = &m->slots[i];
        if (!s->val) {
            s->key = k;
            s->val = v;
            m->n++;
            return nullptr;
        }
        if (s->key == k) {
            void* old = s->val;
            s->val = v;
            return old;
        }
    }
}

inline void* nvn_hm64_del(nvn_hmap64* m, uint64_t k)
{
    if (!m->n)
        return nullptr;
    uint32_t mask = m->cap - 1;
    uint32_t i = (uint32_t)nvn_hm64_hash(k) & mask;
    for (;; i = (i + 1) & mask) {
        if (!m->slots[i].val)
            return nullptr;
        if (m->slots[i].key == k)
            break;
    }
    void* out = m->slots[i].val;
    m->slots[i].val = nullptr;
    for (uint32_t j = (i + 1) & mask; m->slots[j].val; j = (j + 1) & mask) {
        uint32_t h = (uint32_t)nvn_hm64_hash(m->slots[j].key) & mask;
        if (nvn_hm_stays(h, i, j))
            continue;
        // Copies key and value together; slot j then becomes the hole that later entries are
        // tested against.
        m->slots[i] = m->slots[j];
        m->slots[j].val = nullptr;
        i = j;
    }
    m->n--;
    return out;
}
