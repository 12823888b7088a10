// The "--probe-services" sections of the application environment, its
// languages and notification messages, play reports, errors and random bytes,
// the local account, time, the shared-font load state and the shared font
// against its file. Each calls the overrides the way the game does and checks
// what one local console with one user and no online services must answer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/kernel/kernel.h"
#include "platform/platform.h"
#include "probes/ov_probe.h"
#include "sdk/fs/fs.h"
#include "sdk/ov/ov.h"

namespace {

// Runs the application-side services through ovp_call and hands what they answer to ovp_check,
// which keeps the tally. Arguments travel as raw 64-bit register values, so P turns pointers to
// host locals or to ovp_alloc memory into integers that the overrides write through. probe_oe
// rewrites the language settings while it works and puts them back through Saved, so nothing else
// may depend on them meanwhile. probe_account works through the life of one user handle and leaves
// the user id in probe_uid for other sections. probe_time decodes calendar times packed in a
// register with unpack, and probe_fonts compares the mapped font with the file on disk.
#define P(p) ((uint64_t)(uintptr_t)(p))


// The language answer as text: the 8-byte code, ended after its eighth byte.
const char* lang(void)
{
    // One buffer serves all calls, so a result lasts only until the next lang(); probe_oe copies
    // it before asking again. Only 8 of the 16 bytes are filled, which leaves a terminator even
    // for a code that uses all eight.
    static char s[16];
    uint64_t v = ovp_call("oe.GetDesiredLanguage");
    memset(s, 0, sizeof s);
    memcpy(s, &v, 8);
    return s;
}

// Sets a setting in the process environment; null or empty removes it.
void env(const char* name, const char* value) { plat_setenv(name, value ? value : ""); }

// One row for the first loop of probe_oe, which runs with QELT_MENU_LANG removed so that these two
// settings alone decide the answer.
struct LangCase {
    const char* lang;     // QELT_LANG, null = removed
    const char* locale;   // QELT_LOCALE, null = removed
    const char* want;
};
const LangCase cases[] = {
    {nullptr, "en-US", "en-US"},    {nullptr, "be-BY", "en-US"},   {nullptr, "xx", "en-US"},
    {nullptr, "ja-JP", "ja"},       {nullptr, "fr-CA", "fr-CA"},   {nullptr, "es-MX", "es-419"},
    {nullptr, "es_ES", "es"},       {nullptr, "zh-Hant-TW", "zh-Hant"}, {nullptr, "zh-CN", "zh-Hans"},
    {nullptr, "en-GB", "en-GB"},    {nullptr, "ru", "ru"},         {"ja", "fr-FR", "ja"},
    {"zh-CN", "en-US", "zh-Hans"},  {"zh-TW", "en-US", "zh-Hant"}, {"en-US", nullptr, "en-US"},
    {nullptr, "ca-ES", "es"},       {nullptr, "eu", "es"},         {nullptr, "pl-PL", "en-US"},
    {"ca", nullptr, "es"},          {nullptr, "tr-TR", "en-GB"},   {"tr", nullptr, "en-GB"},
    {nullptr, "vi-VN", "en-GB"},    {"vi", nullptr, "en-GB"},      {nullptr, "uk-UA", "en-GB"},
    {"uk", nullptr, "en-GB"},       {nullptr, "id-ID", "en-GB"},   {"id", nullptr, "en-GB"},
    {nullptr, "ar-SA", "en-GB"},    {"ar", nullptr, "en-GB"},      {nullptr, "hi-IN", "en-GB"},
    {"hi", nullptr, "en-GB"},
};

struct MenuCase {
    const char* menu;     // QELT_MENU_LANG
    const char* locale;   // QELT_LOCALE
    const char* want;
};
// These rows run with QELT_LANG removed. The menu language beats the locale ("pt-BR" with "pt-PT"
// stays "pt-BR"), but for plain "en" the locale still picks the variant: "en-GB" gives "en-GB",
// while "de-DE" gives "en-US".
const MenuCase menus[] = {
    {"ja", "en-US", "ja"},      {"en", "en-GB", "en-GB"},       {"en", "de-DE", "en-US"},
    {"uk", "de-DE", "en-GB"},   {"tr", "de-DE", "en-GB"},       {"vi", "de-DE", "en-GB"},
    {"zh-Hant", "en-US", "zh-Hant"}, {"pt-BR", "pt-PT", "pt-BR"}, {"ca", "en-US", "es"},
};

// A copy of a setting's value (null when unset) to restore it afterwards.
struct Saved {
    // The text is copied instead of keeping the pointer, since the setting is overwritten many
    // times before put() needs the old value. It holds up to 255 characters.
    char value[256];
    int set;
    void take(const char* name)
    {
        const char* v = cfg_get(name);
        set = v != nullptr;
        snprintf(value, sizeof value, "%s", v ? v : "");
    }
    // Needs an earlier take() on the same setting, because neither field has a value before that.
    void put(const char* name) const { env(name, set ? value : nullptr); }
};

// Runs on its own host thread. The delay gives the probe's thread time to enter the blocking Pop
// first, so the message arrives while that call is already waiting.
void late_push(void*)
{
    plat_sleep_ms(50);
    oe_push_message(33);
}

}  // namespace

void probe_oe(void)
{
    // The three settings must be saved before the first env() call below, or the test's own values
    // would be restored at the end.
    Saved saved_lang, saved_locale, saved_menu;
    saved_lang.take("QELT_LANG");
    saved_locale.take("QELT_LOCALE");
    saved_menu.take("QELT_MENU_LANG");
    env("QELT_MENU_LANG", nullptr);

    // Failing rows are printed one by one but reach ovp_check as a single check after both loops,
    // so the tables add one to the tally however long they are.
    int failed = 0;
    for (const LangCase& k : cases) {
        env("QELT_LANG", k.lang);
        env("QELT_LOCALE", k.locale);
        const char* got = lang();
        if (strcmp(got, k.want) != 0) {
            printf("  FAIL: language for QELT_LANG=%s QELT_LOCALE=%s is %s, not %s\n", k.lang ? k.lang : "",
                   k.locale ? k.locale : "", got, k.want);
            failed++;
        }
    }
    // The last row above leaves QELT_LANG at "hi"; it is removed so that the menu rows are
    // answered from the menu language and locale alone.
    env("QELT_LANG", nullptr);
    for (const MenuCase& k : menus) {
        env("QELT_MENU_LANG", k.menu);
        env("QELT_LOCALE", k.locale);
        const char* got = lang();
        if (strcmp(got, k.want) != 0) {
            printf("  FAIL: language for QELT_MENU_LANG=%s QELT_LOCALE=%s is %s, not %s\n", k.menu, k.locale, got,
                   k.want);
            failed++;
        }
    }
    // With all three settings removed, lang() has to fall back on the locale of the user running
    // the probe.
    env("QELT_LANG", nullptr);
    env("QELT_LOCALE", nullptr);
    env("QELT_MENU_LANG", nullptr);
    char own[16], by_default[16];
    // Copied out because the next lang() call reuses the same static buffer.
    snprintf(own, sizeof own, "%s", lang());
    env("QELT_LOCALE", "en-US");
    snprintf(by_default, sizeof by_default, "%s", lang());
    saved_lang.put("QELT_LANG");
    saved_locale.put("QELT_LOCALE");
    saved_menu.put("QELT_MENU_LANG");
    // Taken from the array sizes, now 31 + 9 = 40, so added rows are counted without a change
    // here.
    int total = (int)(sizeof cases / sizeof cases[0] + sizeof menus / sizeof menus[0]);
    ovp_check(!failed, "%d of %d language cases", failed, total);
    printf("oe: language %s by default (en-US locale), %s for this user's locale; %d locale, QELT_LANG and menu "
           "cases %s\n",
           by_default, own, total, failed ? "FAILED" : "ok");

    ovp_call("oe.Initialize");
    ovp_call("oe.SetCpuBoostMode");
    uint64_t op = ovp_call("oe.GetOperationMode"), perf = ovp_call("oe.GetPerformanceMode");
    // Both modes must give the same number: 0 when the host is set to handheld, 1 otherwise.
    uint64_t want = ov_handheld() ? 0 : 1;
    ovp_check(op == want && perf == want, "operation/performance mode %llu/%llu", (unsigned long long)op,
              (unsigned long long)perf);
    ovp_call("oe.SetFocusHandlingMode", {1});
    ovp_check(ovp_call("oe.GetCurrentFocusState") == 1, "focus state");
    ovp_call("oe.SetResumeNotificationEnabled", {1});
    ovp_call("oe.SetOperationModeChangedNotificationEnabled", {1});
    ovp_call("oe.SetPerformanceModeChangedNotificationEnabled", {1});
    // The result is a 32-bit int, so only the low half of x0 counts; without the cast -1 could
    // arrive as 0xFFFFFFFF and not match.
    ovp_check((int32_t)ovp_call("applet.GetPreviousProgramIndex") == -1, "previous program index");
    ovp_check(ovp_call("applet.GetAppletResourceUserId") == 1 && ovp_call("am.GetAppletResourceUserId") == 1, "ARUID");
    int64_t t1 = (int64_t)ovp_call("oe.GetProgramTotalActiveTime");
    // The second reading must be strictly greater, so some time has to pass between the two calls.
    plat_sleep_ms(2);
    int64_t t2 = (int64_t)ovp_call("oe.GetProgramTotalActiveTime");
    ovp_check(t1 > 0 && t2 > t1, "program total active time %lld, %lld", (long long)t1, (long long)t2);
    ovp_call("oe.SetUserInactivityDetectionTimeExtended", {1});
    ovp_call("oe.FinishStartupLogo");
}

void probe_messages(void)
{
    // Two different messages are queued before the first Pop, so a last-in-first-out queue or one
    // that keeps only the newest message fails. The queue must be empty on entry, or an older
    // message would come out first.
    oe_push_message(31);
    oe_push_message(32);
    ovp_check(ovp_call("oe.PopNotificationMessage") == 31, "first Pop after two pushes");
    ovp_check(ovp_call("oe.PopNotificationMessage") == 32, "second Pop after two pushes");
    PlatThread* t = plat_thread_new(late_push, nullptr, "late push");
    if (!t)
        oe_push_message(0);   // no thread to push: the Pop must not wait for ever, and the check fails
    // The clock is read after the thread has started, so part of its 50 ms sleep may already be
    // over. That is why the check asks for only 40 ms (40000000 ns) of waiting.
    uint64_t t0 = kern_now_ns();
    uint64_t m = ovp_call("oe.PopNotificationMessage");
    uint64_t waited = kern_now_ns() - t0;
    if (t)
        plat_thread_join(t);
    unsigned long long ms = waited / 1000000;
    ovp_check(m == 33 && waited >= 40000000, "blocking Pop got %#llx after %llu ms", (unsigned long long)m, ms);
    printf("oe: notification messages pushed then popped in order (Pop blocked %llu ms until a host push): %s\n", ms,
           m == 33 ? "ok" : "FAILED");
}

void probe_applet(void)
{
    void* report = ovp_alloc(256);
    // An arbitrary id; the section does not need the local user's, and probe_account has its own
    // check for that.
    uint64_t uid[2] = {1, 2};
    ovp_check(ovp_call("prepo.Save", {P(report)}) == 0 && ovp_call("prepo.SaveUid", {P(report), P(uid)}) == 0,
              "PlayReport::Save");
    ovp_check(ovp_call("prepo.RequestImmediateTransmission") == 0, "RequestImmediateTransmission");
    ovp_check(ovp_call("prepo.AddInternetConnectionStatus", {P(report), P("a"), P("b"), P("c")}) == 0,
              "AddInternetConnectionStatus");
    uint8_t* device = (uint8_t*)ovp_alloc(32);
    ovp_check((uint32_t)ovp_call("nfp.Mount", {P(device), 0, 0}) == 0x8073, "nfp Mount: not device-not-found");
    // No result is checked here or for ShowErrorVariant: the test is that both calls return to the
    // caller.
    ovp_call("err.ShowError", {680});
    uint32_t* variant = (uint32_t*)ovp_alloc(16);
    variant[0] = 2, variant[1] = 0x902, variant[2] = 501;
    ovp_call("err.ShowErrorVariant", {P(variant)});
    uint8_t* a = (uint8_t*)ovp_alloc(32);
    uint8_t* b = (uint8_t*)ovp_alloc(32);
    ovp_call("crypto.GenerateCryptographicallyRandomBytes", {P(a), 32});
    ovp_call("crypto.GenerateCryptographicallyRandomBytes", {P(b), 32});
    static const uint8_t zero[32] = {};
    // ovp_alloc memory starts as zeros, so a call that writes nothing is caught by the comparison
    // with zero, and a generator that repeats its sequence by the comparison of the two buffers.
    ovp_check(memcmp(a, b, 32) != 0 && memcmp(a, zero, 32) != 0, "crypto random bytes: zero or repeated");
    // These start-up calls are only exercised, and their results are ignored.
    ovp_call("nndiagStartup");
    ovp_call("aoc.Initialize");
    ovp_call("err.InitializeContextWriterApi");
    ovp_call("pctl.Initialize");
    ovp_call("diag.InitializeApplicationAbortObserver");
    printf("applet/prepo/nfp/err: play reports local, no NFC device\n");
}

void probe_account(void)
{
    // Filled by TryOpenPreselectedUser and then passed to GetUserId and CloseUser, so those calls
    // must keep this order.
    uint64_t handle[3] = {};
    uint64_t u[2] = {};
    uint8_t exists = 0;
    ovp_call("account.Initialize");
    // A bool result defines only the low byte of the register, hence the mask.
    ovp_check((ovp_call("account.TryOpenPreselectedUser", {P(handle)}) & 0xFF) == 1, "TryOpenPreselectedUser");
    ovp_check(ovp_call("account.GetUserId", {P(u), P(handle)}) == 0 && (u[0] || u[1]), "GetUserId");
    uint64_t own[2] = {};
    account_uid(own);
    ovp_check(own[0] == u[0] && own[1] == u[1], "GetUserId differs from account_uid");
    ovp_check(ovp_call("account.GetUserExistence", {P(&exists), P(u)}) == 0 && exists == 1, "GetUserExistence");
    uint64_t other[2] = {5, 6};
    // Set to the wrong answer first, so the expected 0 proves that the call wrote it; the check
    // above does the same from 0 to 1.
    exists = 1;
    ovp_check(ovp_call("account.GetUserExistence", {P(&exists), P(other)}) == 0 && exists == 0,
              "GetUserExistence (other)");

    char clean[33];
    // The spaces at the ends and the control byte are dropped, then ten characters are kept: "Ab"
    // plus "cdefghij". The literal is split because "c" is a hex digit and would otherwise become
    // part of the \x01 escape.
    player_name_clean("  Ab\x01" "cdefghijklm  ", clean);
    ovp_check(strcmp(clean, "Abcdefghij") == 0, "player_name_clean: '%s'", clean);
    // The limit counts characters, not bytes: 12 characters of 3 bytes each are cut to 10, which
    // makes 30 bytes and fits the 33-byte buffer with its terminator.
    player_name_clean("マリオルイージマリオルイ", clean);
    ovp_check(strlen(clean) == 30, "player_name_clean on 3-byte characters: %zu bytes", strlen(clean));
    // Neither byte can start a UTF-8 character, so once the spaces are trimmed the result must be
    // an empty string.
    player_name_clean(" \x80\xFF ", clean);
    ovp_check(clean[0] == 0, "player_name_clean of nothing usable: '%s'", clean);

    const RtConfig* cfg = rt_config();
    char expected[33], nick[40] = {};
    // The expected name comes from the host's player_name for the same profile folder, with "."
    // when none is configured, so the check follows the user's setting.
    player_name(cfg && cfg->profile ? cfg->profile : ".", expected);
    ovp_check(ovp_call("account.GetNickname", {P(nick), P(u)}) == 0 && strcmp(nick, expected) == 0,
              "GetNickname: %s, not %s", nick, expected);
    ovp_call("account.CloseUser", {P(handle)});
    // Must come after CloseUser: the handle that worked above now has to be refused.
    ovp_check((uint32_t)ovp_call("account.GetUserId", {P(u), P(handle)}) != 0, "GetUserId on a closed handle");
    // Taken from own rather than u, because u was also the output of the call on the closed
    // handle.
    probe_uid[0] = own[0];
    probe_uid[1] = own[1];
}

namespace {

// Exactly 8 bytes with no gaps (2 + 6 × 1), so the whole struct comes back in x0 and unpack can
// copy it straight from the register value.
struct Cal {
    int16_t year;
    int8_t month, day, hour, minute, second, pad;
};
// Written by the override, so the layout must stay at 24 bytes; the explicit padding after dst
// puts utc_offset at byte 20.
struct CalInfo {
    int32_t day_of_week, day_of_year;
    // May fill all eight bytes without a terminator, so it is copied into a 9-byte buffer before
    // printing.
    char name[8];
    uint8_t dst, pad[3];
    int32_t utc_offset;
};

Cal unpack(uint64_t v)
{
    Cal c;
    memcpy(&c, &v, 8);
    return c;
}

}  // namespace

void probe_time(void)
{
    // Opens the bracket that time.Finalize closes at the end; the calls between them run with the
    // service initialised.
    ovp_check(ovp_call("time.Initialize") == 0 && (ovp_call("time.IsInitialized") & 0xFF) == 1, "time initialize");

    int64_t now = (int64_t)(plat_unix_time_ns() / 1000000000ull);
    int64_t user = 0, net = 0;
    int ok = (uint32_t)ovp_call("time.UserClock.GetCurrentTime", {P(&user)}) == 0 &&
             (uint32_t)ovp_call("time.NetworkClock.GetCurrentTime", {P(&net)}) == 0;
    // The host time is read before the two calls and cut to whole seconds, so a difference of up
    // to 2 seconds either way is accepted.
    ok = ok && user >= now - 2 && user <= now + 2 && net >= now - 2 && net <= now + 2;
    ovp_check(ok, "system clocks %lld/%lld vs %lld", (long long)user, (long long)net, (long long)now);

    // Covers zero, the last second of a day (86399 = 86400 - 1), a leap day, far future values and
    // times before 1970, where rounding towards zero would give the wrong day. The count 8 is
    // repeated in the messages below and must change with the array.
    static const int64_t trips[8] = {0, 86399, 951782400, 1700000000, 4102444800, -31536000, -62135596800,
                                     253402300799};
    int trip_failures = 0;
    for (int64_t t : trips) {
        Cal c = unpack(ovp_call("time.ToCalendarTimeInUtc", {P(&t)}));
        if ((int64_t)ovp_call("time.ToPosixTimeFromUtc", {P(&c)}) != t)
            trip_failures++;
    }
    // A round trip also passes when both conversions share the same mistake, so this one value is
    // checked field by field.
    int64_t leap = 951782400;
    Cal l = unpack(ovp_call("time.ToCalendarTimeInUtc", {P(&leap)}));
    ovp_check(l.year == 2000 && l.month == 2 && l.day == 29 && !l.hour && !l.minute && !l.second, "951782400 is %d-%d-%d",
              l.year, l.month, l.day);
    // Month 13 of 2023 must be read as January 2024: 19723 days after 1970 × 86400 = 1704067200.
    Cal carry{2023, 13, 1, 0, 0, 0, 0};
    ovp_check((int64_t)ovp_call("time.ToPosixTimeFromUtc", {P(&carry)}) == 1704067200,
              "ToPosixTimeFromUtc does not carry month 13");
    ovp_check(trip_failures == 0, "%d of %d UTC round trips failed", trip_failures, 8);

    int64_t t = 1700000000;
    Cal c{};
    CalInfo info{};
    ovp_check((uint32_t)ovp_call("time.ToCalendarTime", {P(&c), P(&info), P(&t)}) == 0, "ToCalendarTime");
    // Reading the local fields as if they were UTC shifts the result by exactly the zone offset.
    // One hour ahead of UTC, s is 1700003600 and s - t must equal a utc_offset of 3600.
    int64_t s = (int64_t)ovp_call("time.ToPosixTimeFromUtc", {P(&c)});
    // Rounds down for negative times too, as C++ division rounds towards zero. In the weekday
    // check below, 4 is added because day 0 was a Thursday and Sunday is 0: at offset 0,
    // 1700000000 gives day 19675, and 19679 % 7 = 2, a Tuesday.
    int64_t days = s / 86400 - (s % 86400 < 0);
    ovp_check(s - t == info.utc_offset && info.day_of_week == (int)(((days + 4) % 7 + 7) % 7),
              "local calendar time does not round trip (offset %d, day of week %d)", info.utc_offset,
              info.day_of_week);
    // Separate outputs keep c and info intact for the closing printf.
    Cal junk{};
    CalInfo junk_info{};
    // The local conversion has a narrower range than the UTC one, which accepted negative and much
    // later times in the round trips above.
    int64_t before = -1, after = 32535216000;
    ovp_check((uint32_t)ovp_call("time.ToCalendarTime", {P(&junk), P(&junk_info), P(&before)}) != 0,
              "ToCalendarTime of an invalid time succeeded");
    ovp_check((uint32_t)ovp_call("time.ToCalendarTime", {P(&junk), P(&junk_info), P(&after)}) != 0,
              "ToCalendarTime after year 3000 succeeded");

    uint8_t* a = (uint8_t*)ovp_alloc(208);
    uint8_t* b = (uint8_t*)ovp_alloc(208);
    // The block arrives zeroed, so it is filled with another value first; otherwise a constructor
    // that does nothing would pass.
    memset(a, 0xAA, 208);
    ovp_call("time.ClockSnapshot.C1", {P(a)});
    int cleared = 1;
    for (int i = 0; i < 208; i++)
        cleared &= a[i] == 0;
    ovp_check(cleared, "ClockSnapshot() did not clear the snapshot");
    memset(b, 0, 208);
    int64_t v;
    // The two clocks get different gaps so that a mix-up shows: at byte 144 they are 105 - 100 = 5
    // s apart, the span of 5000000000 ns, and at byte 0 they are 13 - 10 = 3 s apart, the user
    // clock difference of 3000000000 ns.
    v = 100, memcpy(a + 144, &v, 8);
    v = 105, memcpy(b + 144, &v, 8);
    v = 10, memcpy(a, &v, 8);
    v = 13, memcpy(b, &v, 8);
    int64_t span = -1;
    ovp_check((uint32_t)ovp_call("time.CalculateSpanBetween", {P(&span), P(a), P(b)}) == 0 && span == 5000000000ll,
              "span between snapshots");
    ovp_check((int64_t)ovp_call("time.UserDifference", {P(a), P(b)}) == 3000000000ll, "user clock difference");
    // Changing one bit just past the value at byte 144 makes the snapshots come from different
    // sources, so their span must be refused. This has to follow the successful span check, which
    // needs equal sources.
    b[152] ^= 1;
    ovp_check((uint32_t)ovp_call("time.CalculateSpanBetween", {P(&span), P(a), P(b)}) == 0x18074, "span across sources");
    ovp_check(ovp_call("time.Finalize") == 0 && (ovp_call("time.IsInitialized") & 0xFF) == 0, "time finalize");

    char name[9] = {};
    memcpy(name, info.name, 8);
    printf("time: ToCalendarTimeInUtc/ToPosixTimeFromUtc round trip %d values %s; local %04d-%02d-%02d %02d:%02d "
           "zone %s offset %+d s\n",
           8, trip_failures ? "FAILED" : "ok", c.year, c.month, c.day, c.hour, c.minute, name, info.utc_offset);
}

void probe_font_state(void)
{
    ovp_check(ovp_call("pl.GetSharedFontLoadState", {0}) == 1, "shared font load state");
}

void probe_fonts(void)
{
    char dir[2048], path[2400];
    ov_shared_font_dir(dir, sizeof dir);
    snprintf(path, sizeof path, "%s/0-standard.bfttf", dir);
    PlatFile f = plat_file_open(path);
    // Without the file there is nothing to compare with, so the section ends here, before it calls
    // the size and address overrides, and adds no failure.
    if (!f) {
        printf("pl: no shared fonts in %s (extract them from the console's firmware with the Qelt setup tools, or "
               "set QELT_SHARED_FONTS): the address and size calls are checked only as fatal stubs\n",
               dir);
        return;
    }
    // Eight header bytes plus the first four bytes of the font data, enough to compare both sides
    // of the returned address.
    uint8_t head[12] = {};
    int64_t got = plat_file_pread(f, head, sizeof head, 0);
    plat_file_close(f);
    int64_t len = plat_file_size(path);
    uint64_t size = ovp_call("pl.GetSharedFontSize", {0});
    uint64_t at = ovp_call("pl.GetSharedFontAddress", {0});
    // The reported size leaves out the 8-byte header, so a file of 1008 bytes must be reported as
    // 1000.
    ovp_check(got == 12 && size != 0 && (int64_t)(size + 8) == len, "shared font 0: size %llu, file %lld bytes",
              (unsigned long long)size, (long long)len);
    const uint8_t* p = (const uint8_t*)(uintptr_t)at;
    // The null test comes first because the comparisons after it read from p - 8. They need the
    // header to lie in memory directly before the returned address.
    ovp_check(at != 0 && !memcmp(p - 8, head, 8) && !memcmp(p, head + 8, 4) && ov_bfttf_size(p - 8, size + 8) == size,
              "shared font 0: the address is not 8 bytes into the BFTTF file");
    // A second call must return the same address, so a pointer kept from the first one still
    // refers to the font.
    ovp_check(ovp_call("pl.GetSharedFontAddress", {0}) == at, "shared font 0: the address changed");
    printf("pl: shared font 0 (Standard) at %#llx, %llu bytes, BFTTF header checked (%s)\n", (unsigned long long)at,
           (unsigned long long)size, path);
}
