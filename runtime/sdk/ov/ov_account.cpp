// The console's accounts as one local user per profile folder: its id is the
// one the save services use (account_uid), its nickname the player's, its
// picture a plain grey one. Open user handles carry a token that is never
// handed out twice in a run. Network-service accounts do not exist.
#include <string.h>

#include <initializer_list>

#include "core/base/host.h"
#include "platform/platform.h"
#include "sdk/fs/fs.h"
#include "sdk/ov/ov.h"

namespace {

// Answers the game's nn::account calls for a single local user. Handlers read their arguments from
// the guest registers in c->x and leave the result in x0, so a pointer passed in x0 has to be used
// or copied before the result replaces it. The user id is loaded on demand into local. Opening a
// user puts a fresh token both in a slot of tokens and in the game's handle, and closing or
// querying that handle looks the token up again. account_lock guards the id and the token table.
constexpr uint32_t kNoUser = ov_result(103, 62);
constexpr uint32_t kNoNetworkAccount = ov_result(124, 280);
constexpr uint32_t kNoProfileImage = ov_result(124, 100);

struct Uid {
    uint64_t lo, hi;
};
struct UserHandle {
    Uid uid;
    uint64_t token;
};

PlatMutex account_lock;   // shared for GetUserId, exclusive otherwise
Uid local;
// A slot holding 0 is free, which is why next_token starts at 1.
uint64_t tokens[64];
uint64_t next_token = 1;

// The local id; the caller holds account_lock exclusively.
void load_uid(void)
{
    // An all-zero id means not loaded yet, so repeated calls return here once an id is stored.
    if (local.lo || local.hi)
        return;
    uint64_t v[2];
    account_uid(v);
    local = {v[0], v[1]};
}

const Uid* uid_at(uint64_t a) { return (const Uid*)(uintptr_t)a; }
// Before the id is loaded, local is zero and a zeroed Uid would match it. Callers therefore run
// load_uid first or test local for non-zero themselves.
int is_local(const Uid* u) { return u->lo == local.lo && u->hi == local.hi; }

// Opens a handle for the local user; 0 when all 64 are taken. Lock held.
int open_handle(UserHandle* h)
{
    for (uint64_t& t : tokens)
        if (t == 0) {
            // Slots are reused but tokens are not: after opening 1 and 2 and closing 1, the next
            // open puts 3 in the first slot. A stale copy of the handle with token 1 then fails
            // token_open.
            t = next_token++;
            h->uid = local;
            h->token = t;
            return 1;
        }
    return 0;
}

int token_open(uint64_t token)
{
    // Without this test a handle with token 0 would match any free slot.
    if (!token)
        return 0;
    for (uint64_t t : tokens)
        if (t == token)
            return 1;
    return 0;
}

// A baseline JPEG of 256 x 256 pixels in a uniform middle grey: every 8 x 8
// block has a DC difference of 0 and ends at once, two one-bit codes each.
struct ProfileImage {
    // 2 (start) + 69 (quantisation) + 19 (frame) + 40 (Huffman tables) + 14 (scan header) + 384
    // (data) + 2 (end) = 530 bytes.
    uint8_t b[530];
    constexpr ProfileImage() : b{}
    {
        int n = 0;
        auto put = [&](std::initializer_list<int> v) {
            for (int x : v)
                b[n++] = (uint8_t)x;
        };
        put({0xFF, 0xD8});                                   // start of image
        put({0xFF, 0xDB, 0x00, 0x43, 0x00});                 // quantisation table 0, 8-bit
        for (int i = 0; i < 64; i++)
            put({1});
        put({0xFF, 0xC0, 0x00, 0x11, 8, 0x01, 0x00, 0x01, 0x00, 3,   // 256 x 256, 3 components
             1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0});
        put({0xFF, 0xC4, 0x00, 0x26});                       // DC table 0 and AC table 0
        for (int cls : {0x00, 0x10}) {
            put({cls, 1});
            for (int i = 1; i < 16; i++)
                put({0});
            put({0});                                        // one code of length 1: symbol 0
        }
        put({0xFF, 0xDA, 0x00, 0x0C, 3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0});
        // Skipping is enough because b starts zeroed and the single one-bit code is 0. Sampling
        // 0x22 makes an MCU 16 x 16 pixels with 4 luma and 2 chroma blocks, so 16 x 16 MCUs x 12
        // bits = 3072 bits = 384 bytes.
        n += 384;                                            // 256 MCUs x 6 blocks x 2 bits
        put({0xFF, 0xD9});                                   // end of image
    }
};
constexpr ProfileImage kProfileImage;
static_assert(kProfileImage.b[529] == 0xD9 && kProfileImage.b[528] == 0xFF, "the image is 530 bytes");

void account_initialize(Cpu*)
{
    plat_mutex_lock(&account_lock);
    load_uid();
    plat_mutex_unlock(&account_lock);
}

void account_get_user_count(Cpu* c)
{
    if (c->x[0])
        *(int32_t*)(uintptr_t)c->x[0] = 1;
    c->x[0] = 0;
}

void account_list_all_users(Cpu* c)
{
    int32_t* count = (int32_t*)(uintptr_t)c->x[0];
    Uid* list = (Uid*)(uintptr_t)c->x[1];
    int32_t cap = (int32_t)c->x[2];
    // A null list is accepted when cap is 0 or less, since nothing is written to it; the count is
    // then 0. With cap 8 one entry is written and the count is 1.
    if (!count || (!list && cap >= 1)) {
        c->x[0] = kNoUser;
        return;
    }
    plat_mutex_lock(&account_lock);
    load_uid();
    if (cap >= 1)
        list[0] = local;
    plat_mutex_unlock(&account_lock);
    *count = cap >= 1 ? 1 : 0;
    c->x[0] = 0;
}

void account_try_open_preselected_user(Cpu* c)
{
    UserHandle* h = (UserHandle*)(uintptr_t)c->x[0];
    if (!h)
        rt_fatal("nn::account::TryOpenPreselectedUser: null handle");
    plat_mutex_lock(&account_lock);
    load_uid();
    int opened = open_handle(h);
    plat_mutex_unlock(&account_lock);
    // Unlike the other open call this returns a flag, not a result code: 1 when opened, 0 when no
    // slot is free, in which case the handle is left unwritten.
    c->x[0] = (uint64_t)opened;
}

void account_open_user(Cpu* c)
{
    UserHandle* h = (UserHandle*)(uintptr_t)c->x[0];
    const Uid* u = uid_at(c->x[1]);
    plat_mutex_lock(&account_lock);
    load_uid();
    // The order matters: the null tests guard the reads in is_local, and open_handle comes last
    // because it takes a slot. A null pointer, a foreign id and a full table all end as kNoUser.
    int ok = h && u && is_local(u) && open_handle(h);
    plat_mutex_unlock(&account_lock);
    c->x[0] = ok ? 0 : kNoUser;
}

void account_close_user(Cpu* c)
{
    const UserHandle* h = (const UserHandle*)(uintptr_t)c->x[0];
    plat_mutex_lock(&account_lock);
    // No load_uid here: a handle can only have been opened after the id was loaded, so a zero
    // local already means the handle is not valid. Closing the same handle twice fails in
    // token_open and is fatal.
    int ok = h && (local.lo || local.hi) && is_local(&h->uid) && token_open(h->token);
    if (ok)
        for (uint64_t& t : tokens)
            if (t == h->token)
                t = 0;
    plat_mutex_unlock(&account_lock);
    if (!ok)
        rt_fatal("nn::account::CloseUser: not an open user handle");
}

void account_get_user_id(Cpu* c)
{
    Uid* out = (Uid*)(uintptr_t)c->x[0];
    const UserHandle* h = (const UserHandle*)(uintptr_t)c->x[1];
    uint32_t r = kNoUser;
    // The shared lock is enough because nothing is modified. load_uid must not be called here, as
    // it writes local.
    plat_mutex_lock_shared(&account_lock);
    if (out && h && (local.lo || local.hi) && is_local(&h->uid) && token_open(h->token)) {
        *out = local;
        r = 0;
    }
    plat_mutex_unlock_shared(&account_lock);
    c->x[0] = r;
}

void account_get_user_existence(Cpu* c)
{
    bool* out = (bool*)(uintptr_t)c->x[0];
    const Uid* u = uid_at(c->x[1]);
    if (!out || !u) {
        c->x[0] = kNoUser;
        return;
    }
    plat_mutex_lock(&account_lock);
    // An unknown id is a normal answer here: false is stored and the call still succeeds.
    load_uid();
    *out = is_local(u);
    plat_mutex_unlock(&account_lock);
    c->x[0] = 0;
}

int nickname_logged;

void account_get_nickname(Cpu* c)
{
    char* out = (char*)(uintptr_t)c->x[0];
    const Uid* u = uid_at(c->x[1]);
    plat_mutex_lock(&account_lock);
    load_uid();
    int ok = out && u && is_local(u);
    // Only the id check needs the lock; the name is looked up and logged after it is released.
    plat_mutex_unlock(&account_lock);
    if (!ok) {
        c->x[0] = kNoUser;
        return;
    }
    const RtConfig* cfg = rt_config();
    // Without a configuration or a profile folder the current directory is used.
    const char* dir = cfg && cfg->profile ? cfg->profile : ".";
    char name[33];
    player_name(dir, name);
    // The exchange lets just one caller see 0, so the name is logged once even when threads race.
    if (!__atomic_exchange_n(&nickname_logged, 1, __ATOMIC_RELAXED))
        rt_log("account: nickname '%s' (%s)", name, dir);
    // All 33 bytes are cleared and at most 32 copied, so the last byte stays a terminator and no
    // old bytes remain behind a short name.
    memset(out, 0, 33);
    memcpy(out, name, strnlen(name, 32));
    c->x[0] = 0;
}

void account_load_profile_image(Cpu* c)
{
    uint64_t* size = (uint64_t*)(uintptr_t)c->x[0];
    void* buf = (void*)(uintptr_t)c->x[1];
    uint64_t cap = c->x[2];
    if (!size) {
        c->x[0] = kNoProfileImage;
        return;
    }
    *size = 0;
    // The size was set to 0 above, so a failed call reports an empty image. A buffer of 529 bytes
    // is refused; with 530 the whole image is copied and the size becomes 530.
    if (!buf || cap < sizeof kProfileImage.b) {
        c->x[0] = kNoProfileImage;
        return;
    }
    memcpy(buf, kProfileImage.b, sizeof kProfileImage.b);
    *size = sizeof kProfileImage.b;
    c->x[0] = 0;
}

void account_is_network_service_account_available(Cpu* c)
{
    // The handle in x1 is tested for null only; its token is not looked up. Otherwise the call
    // succeeds with the answer false.
    if (!c->x[0] || !c->x[1]) {
        c->x[0] = kNoUser;
        return;
    }
    *(bool*)(uintptr_t)c->x[0] = false;
    c->x[0] = 0;
}

void account_no_network_service_account(Cpu* c) { c->x[0] = kNoNetworkAccount; }

}  // namespace

// The strings are mangled C++ names, whose parameter types tell which register holds what:
// EPiPNS0_3UidEi in ListAllUsers means int* in x0, Uid* in x1 and int in x2.
RT_OVERRIDE(ov_account_initialize, "_ZN2nn7account10InitializeEv", account_initialize);
RT_OVERRIDE(ov_account_get_user_count, "_ZN2nn7account12GetUserCountEPi", account_get_user_count);
RT_OVERRIDE(ov_account_list_all_users, "_ZN2nn7account12ListAllUsersEPiPNS0_3UidEi", account_list_all_users);
RT_OVERRIDE(ov_account_try_open_preselected_user, "_ZN2nn7account22TryOpenPreselectedUserEPNS0_10UserHandleE",
            account_try_open_preselected_user);
RT_OVERRIDE(ov_account_open_user, "_ZN2nn7account8OpenUserEPNS0_10UserHandleERKNS0_3UidE", account_open_user);
RT_OVERRIDE(ov_account_close_user, "_ZN2nn7account9CloseUserERKNS0_10UserHandleE", account_close_user);
RT_OVERRIDE(ov_account_get_user_id, "_ZN2nn7account9GetUserIdEPNS0_3UidERKNS0_10UserHandleE", account_get_user_id);
RT_OVERRIDE(ov_account_get_user_existence, "_ZN2nn7account16GetUserExistenceEPbRKNS0_3UidE",
            account_get_user_existence);
RT_OVERRIDE(ov_account_get_nickname, "_ZN2nn7account11GetNicknameEPNS0_8NicknameERKNS0_3UidE", account_get_nickname);
RT_OVERRIDE(ov_account_load_profile_image, "_ZN2nn7account16LoadProfileImageEPmPvmRKNS0_3UidE",
            account_load_profile_image);
RT_OVERRIDE(ov_account_is_nsa_available, "_ZN2nn7account32IsNetworkServiceAccountAvailableEPbRKNS0_10UserHandleE",
            account_is_network_service_account_available);
RT_OVERRIDE(ov_account_ensure_nsa_available,
            "_ZN2nn7account36EnsureNetworkServiceAccountAvailableERKNS0_10UserHandleE",
            account_no_network_service_account);
RT_OVERRIDE(ov_account_get_nsa_id,
            "_ZN2nn7account26GetNetworkServiceAccountIdEPNS0_23NetworkServiceAccountIdERKNS0_10UserHandleE",
            account_no_network_service_account);
RT_OVERRIDE(ov_account_load_nsa_token_cache,
            "_ZN2nn7account37LoadNetworkServiceAccountIdTokenCacheEPmPcmRKNS0_10UserHandleE",
            account_no_network_service_account);
RT_OVERRIDE(ov_account_ensure_nsa_token_cache,
            "_ZN2nn7account44EnsureNetworkServiceAccountIdTokenCacheAsyncEPNS0_12AsyncContextERKNS0_10UserHandleE",
            account_no_network_service_account);
