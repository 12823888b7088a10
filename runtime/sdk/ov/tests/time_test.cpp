// The nn::time overrides: UTC conversions checked against Python's datetime
// over random instants and calendar fields, local conversions in fixed time
// zones, clock snapshots, and the refusals and fatal ends of bad arguments.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sstream>

#include "core/boot/boot.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "guest_call.h"
#include "platform/platform.h"
#include "qelt_test_paths.h"

namespace {

// GuestCall looks a function up by its mangled symbol, so the parameter types spelled in each name
// fix the argument order the tests must pass.
const char* kUtc = "_ZN2nn4time19ToCalendarTimeInUtcERKNS0_9PosixTimeE";
const char* kFromUtc = "_ZN2nn4time18ToPosixTimeFromUtcERKNS0_12CalendarTimeE";
const char* kLocal = "_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_22CalendarAdditionalInfoERKNS0_9PosixTimeE";
const char* kSnapshot = "_ZN2nn4time13ClockSnapshotC1Ev";
const char* kSpan = "_ZN2nn4time20CalculateSpanBetweenEPNS_8TimeSpanERKNS0_13ClockSnapshotES5_";
const char* kUserDiff = "_ZN2nn4time48CalculateStandardUserSystemClockDifferenceByUserERKNS0_13ClockSnapshotES3_";
const char* kUserClock = "_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE";
const char* kNetClock = "_ZN2nn4time26StandardNetworkSystemClock14GetCurrentTimeEPNS0_9PosixTimeE";
const char* kLocation = "_ZN2nn4time21GetDeviceLocationNameEPNS0_12LocationNameE";

// Eight bytes with no padding, so the whole record fits in one 64-bit return register; adding or
// widening a field breaks unpack.
struct Cal {
    int16_t year;
    int8_t month, day, hour, minute, second, pad;
};
// Laid out as 24 bytes with utc_offset at byte 20; pad spells out the gap that the alignment of
// utc_offset requires after dst.
struct CalInfo {
    int32_t day_of_week, day_of_year;
    char name[8];
    uint8_t dst, pad[3];
    int32_t utc_offset;
};

// The call returns the record's raw bytes as an integer with the year in the low 16 bits:
// 1970-01-01 00:00:00 arrives as 0x010107B2. Copying the bytes avoids an aliasing cast.
Cal unpack(uint64_t v)
{
    Cal c;
    memcpy(&c, &v, 8);
    return c;
}

// The script goes between single quotes on a shell command line, so it must not contain a single
// quote itself. Error output is dropped, and callers take an empty string as the sign to skip.
std::string run_python(const char* script)
{
    FILE* p = popen(("python3 -c '" + std::string(script) + "' 2>/dev/null").c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // A non-zero exit throws away even partial output, so a script that dies midway skips the test
    // instead of checking only some rows. A shell that finds no python3 ends up here too.
    return pclose(p) == 0 ? out : "";
}

// Python's answer for the edges and 2000 random instants from year 1 to 9999:
// "t year month day hour minute second" per line.
const char* kInstants = R"(
import datetime, random
r = random.Random(20240229)
lo, hi = -62135596800, 253402300799
ts = [0, -1, 86399, 86400, 951782400, 951868799, 1700000000, 4102444800, -31536000, -2208988800, lo, hi]
ts += [r.randint(lo, hi) for _ in range(2000)]
e = datetime.datetime(1970, 1, 1)
for t in ts:
    d = e + datetime.timedelta(seconds=t)
    print(t, d.year, d.month, d.day, d.hour, d.minute, d.second)
)";

TEST(TimeUtc, RoundTripsAgreeWithPython)
{
    std::string out = run_python(kInstants);
    if (out.empty())
        GTEST_SKIP() << "no python3";
    std::istringstream in(out);
    GuestCall call;
    int64_t t;
    int y, mo, d, h, mi, s, rows = 0;
    while (in >> t >> y >> mo >> d >> h >> mi >> s) {
        rows++;
        Cal c = unpack(call(kUtc, {U(&t)}));
        ASSERT_TRUE(c.year == y && c.month == mo && c.day == d && c.hour == h && c.minute == mi && c.second == s &&
                    c.pad == 0)
            << t << " gave " << c.year << "-" << (int)c.month << "-" << (int)c.day << " " << (int)c.hour << ":"
            << (int)c.minute << ":" << (int)c.second << ", Python " << y << "-" << mo << "-" << d;
        // The record just checked goes back in unchanged, so the inverse has to return the very
        // second it came from.
        ASSERT_EQ((int64_t)call(kFromUtc, {U(&c)}), t);
    }
    // 12 listed edges plus 2000 random instants. The read loop simply stops at a line it cannot
    // parse, and this count is what would show it.
    EXPECT_EQ(rows, 2012);
    EXPECT_EQ(call.faults, "");
}

// Calendar fields outside their ranges: the month carries into the year, the
// day, hour, minute and second simply shift the result.
const char* kFields = R"(
import datetime, random
r = random.Random(7)
rows = [(2024, 13, 1, 0, 0, 0), (2023, 13, 1, 0, 0, 0), (2024, 0, 1, 0, 0, 0), (2024, -12, 31, 0, 0, 0),
        (2024, 2, 30, 0, 0, 0), (1970, 1, 1, 0, 0, 0), (1, 1, 1, 0, 0, 0), (9999, 12, 31, 23, 59, 59)]
rows += [(r.randint(10, 9980), r.randint(-100, 100), r.randint(-128, 127), r.randint(-128, 127),
          r.randint(-128, 127), r.randint(-128, 127)) for _ in range(1000)]
e = datetime.datetime(1970, 1, 1)
for y, m, d, h, mi, s in rows:
    y2, m2 = y + (m - 1) // 12, (m - 1) % 12 + 1
    base = datetime.datetime(y2, m2, 1) - e
    t = base.days * 86400 + (d - 1) * 86400 + h * 3600 + mi * 60 + s
    print(y, m, d, h, mi, s, t)
)";

// Month 0 of 2024 becomes December 2023, since (0 - 1) // 12 is -1 and (0 - 1) % 12 + 1 is 12; 30
// February 2024 runs on to 1 March. The script draws years from 10 to 9980 because months of -100
// to 100 move them by at most nine years, which stays within datetime's 1 to 9999.
TEST(TimeUtc, CalendarFieldsOutOfRangeCarryAsPythonCounts)
{
    std::string out = run_python(kFields);
    if (out.empty())
        GTEST_SKIP() << "no python3";
    std::istringstream in(out);
    GuestCall call;
    int y, mo, d, h, mi, s, rows = 0;
    int64_t t;
    while (in >> y >> mo >> d >> h >> mi >> s >> t) {
        rows++;
        // The casts lose nothing: the script keeps the small fields within -128 to 127 and the
        // year within 16 bits.
        Cal c{(int16_t)y, (int8_t)mo, (int8_t)d, (int8_t)h, (int8_t)mi, (int8_t)s, 0};
        ASSERT_EQ((int64_t)call(kFromUtc, {U(&c)}), t) << y << " " << mo << " " << d << " " << h << ":" << mi << ":" << s;
    }
    EXPECT_EQ(rows, 1008);
}

TEST(TimeUtc, ANullTimeCountsAsTheEpochAndANullCalendarEndsTheRun)
{
    GuestCall call;
    Cal c = unpack(call(kUtc, {0}));
    EXPECT_TRUE(c.year == 1970 && c.month == 1 && c.day == 1 && c.hour == 0);
    // The exit status tells the outcomes apart: _exit(0) is reached only if the call returns, and
    // then the expected 70 does not match.
    EXPECT_EXIT(
        {
            GuestCall g;
            g(kFromUtc, {0});
            _exit(0);
        },
        testing::ExitedWithCode(70), "nn::time::ToPosixTimeFromUtc: null calendar time");
}

// The game may pass any 64-bit time: the ends of the range give their time of
// day (the year no longer fits its 16 bits) and no arithmetic fault.
TEST(TimeUtc, TheEndsOfThe64BitRangeConvertWithoutOverflow)
{
    struct End {
        int64_t t;
        int hour, minute, second;
    };
    // The times of day come from a remainder rounded down. INT64_MAX leaves 55807 seconds, which
    // is 15:30:07; INT64_MIN lies 55808 seconds before a midnight, so its time is 86400 - 55808 =
    // 30592, or 08:29:52.
    for (const End& e : {End{INT64_MIN, 8, 29, 52}, End{INT64_MIN + 1, 8, 29, 53}, End{INT64_MAX, 15, 30, 7}}) {
        // The body reports by its returned string: empty means success, otherwise it holds the
        // wrong time of day or the recorded faults.
        EXPECT_EQ(in_child([&]() -> std::string {
                      GuestCall call;
                      int64_t t = e.t;
                      Cal c = unpack(call(kUtc, {U(&t)}));
                      if (c.hour != e.hour || c.minute != e.minute || c.second != e.second || c.pad != 0)
                          return std::to_string(c.hour) + ":" + std::to_string(c.minute) + ":" +
                                 std::to_string(c.second);
                      return call.faults;
                  }),
                  "")
            << e.t;
    }
}

// POSIX TZ strings count hours west of Greenwich as positive, so the sign in tz is the reverse of
// offset: IST-5:30 is 19800 seconds east. The expected name is the numeric form, such as +0530,
// even where tz has a letter abbreviation; only the UTC row keeps its letters.
struct Zone {
    const char* tz;
    int64_t t;
    const char* name;
    int32_t offset;
    int dst;
};

TEST(TimeLocal, ZonesGiveTheirOffsetNameAndWeekday)
{
    const Zone zones[] = {
        {"UTC0", 1700000000, "UTC", 0, 0},
        {"IST-5:30", 1700000000, "+0530", 19800, 0},
        {"<-03>3", 1700000000, "-03", -10800, 0},
        {"NPT-5:45", 0, "+0545", 20700, 0},
        // Central European time with its summer rule: July is summer time.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1720000000, "+02", 7200, 1},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1700000000, "+01", 3600, 0},
    };
    for (const Zone& z : zones) {
        EXPECT_EQ(in_child([&]() -> std::string {
                      setenv("TZ", z.tz, 1);
                      // Makes the C library reread TZ, so it has to follow setenv and precede the
                      // conversion.
                      tzset();
                      GuestCall call;
                      Cal c{};
                      CalInfo info{};
                      if (call.result(kLocal, {U(&c), U(&info), U(&z.t)}) != 0)
                          return "refused";
                      // Reading the local fields as if they were UTC gives the instant shifted by
                      // the zone's offset, so s - z.t must equal utc_offset. For IST-5:30, s is
                      // 1700019800 and the difference 19800.
                      int64_t s = (int64_t)call(kFromUtc, {U(&c)});
                      std::ostringstream o;
                      if (std::string(info.name) != z.name)
                          o << "name " << info.name << "; ";
                      if (info.utc_offset != z.offset || s - z.t != z.offset)
                          o << "offset " << info.utc_offset << " / " << s - z.t << "; ";
                      if (info.dst != z.dst)
                          o << "dst " << (int)info.dst << "; ";
                      // Rounds down to whole days, as plain division would round towards zero: s =
                      // -1 must give day -1, not 0.
                      int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
                      // Sunday is 0, and day 0, 1 January 1970, was a Thursday, hence the 4.
                      // 1700000000 is day 19675 in UTC, and 19679 % 7 is 2, a Tuesday; in the IST
                      // row it is already day 19676, a Wednesday. Adding 7 keeps the remainder
                      // positive for days before 1970.
                      if (info.day_of_week != (int)(((days + 4) % 7 + 7) % 7))
                          o << "weekday " << info.day_of_week << "; ";
                      if (!call.faults.empty())
                          o << call.faults;
                      return o.str();
                  }),
                  "")
            << z.tz;
    }
}

TEST(TimeLocal, TimesOutsideTheHostRangeAndNullArgumentsAreRefused)
{
    GuestCall call;
    Cal c{};
    CalInfo info{};
    int64_t ok = 1700000000;
    // One second before the epoch, the first second of the year 3001, and the first second of year
    // 1, which the UTC conversion does accept.
    for (int64_t t : {(int64_t)-1, (int64_t)32535216000, (int64_t)-62135596800})
        EXPECT_EQ(call.result(kLocal, {U(&c), U(&info), U(&t)}), 0x74u) << t;
    EXPECT_EQ(call.result(kLocal, {0, U(&info), U(&ok)}), 0x74u);
    EXPECT_EQ(call.result(kLocal, {U(&c), U(&info), 0}), 0x74u);
    EXPECT_EQ(call.result(kLocal, {U(&c), 0, U(&ok)}), 0u) << "the information is optional";
}

TEST(TimeClocks, SystemClocksAreTheHostsWallClock)
{
    GuestCall call;
    int64_t user = 0, net = 0;
    // Read before both calls, so the two-second margin has to cover a change of second and any
    // delay between the readings.
    int64_t now = (int64_t)time(nullptr);
    EXPECT_EQ(call.result(kUserClock, {U(&user)}), 0u);
    EXPECT_EQ(call.result(kNetClock, {U(&net)}), 0u);
    EXPECT_LE(llabs(user - now), 2);
    EXPECT_LE(llabs(net - now), 2);
    EXPECT_EQ(call.result(kUserClock, {0}), 0x74u);
    char loc[40];
    // The filler shows where the call wrote: a terminator must appear within the first 36 bytes,
    // and byte 36 must still be an x.
    memset(loc, 'x', sizeof loc);
    call(kLocation, {U(loc)});
    EXPECT_GT(strlen(loc), 0u);
    EXPECT_LT(strlen(loc), 36u);
    EXPECT_EQ(loc[36], 'x') << "36 bytes at most";
}

TEST(TimeClocks, SnapshotsGiveSpansOfOneSteadyClock)
{
    alignas(8) uint8_t a[208], b[208];
    GuestCall call;
    // Non-zero filler, so that the zeros checked below can only come from the constructor.
    memset(a, 0xAA, sizeof a);
    call(kSnapshot, {U(a)});
    EXPECT_EQ(std::string((char*)a, 208), std::string(208, '\0'));
    call(kSnapshot, {0});
    memset(b, 0, sizeof b);
    int64_t v;
    // Bytes 144 and 0 hold the steady and the user clock's readings in seconds, while spans come
    // back in nanoseconds: 105 - 100 gives 5000000000 and 13 - 10 gives 3000000000.
    v = 100, memcpy(a + 144, &v, 8);
    v = 105, memcpy(b + 144, &v, 8);
    v = 10, memcpy(a + 0, &v, 8);
    v = 13, memcpy(b + 0, &v, 8);
    int64_t span = -1;
    EXPECT_EQ(call.result(kSpan, {U(&span), U(a), U(b)}), 0u);
    EXPECT_EQ(span, 5000000000ll);
    EXPECT_EQ((int64_t)call(kUserDiff, {U(a), U(b)}), 3000000000ll);
    EXPECT_EQ(call.result(kSpan, {0, U(a), U(b)}), 0x74u);
    EXPECT_EQ(call.result(kSpan, {U(&span), U(a), 0}), 0x74u);
    // The bytes after the steady reading name its source. Once they differ the two readings cannot
    // be subtracted, and the span is refused with a code of its own, not the one for null
    // arguments.
    b[152] ^= 1;
    EXPECT_EQ(call.result(kSpan, {U(&span), U(a), U(b)}), 0x18074u);
    b[16] ^= 1;   // the user clock's own source
    // This function returns the span itself and has no result code, so differing sources show as
    // zero. A null snapshot ends the run instead, as checked below.
    EXPECT_EQ(call(kUserDiff, {U(a), U(b)}), 0u);
    EXPECT_EQ(call.faults, "");
    EXPECT_EXIT(
        {
            GuestCall g;
            g(kUserDiff, {U(a), 0});
            _exit(0);
        },
        testing::ExitedWithCode(70), "nn::time::CalculateStandardUserSystemClockDifferenceByUser: null snapshot");
}

// The network-clock task on the stand-in game's own SDK: StartTask signals the
// task's finish event, so that the game's wait for it ends at once.
uint64_t sdk(const char* name)
{
    uint64_t a = ldr_symbol(name);
    if (!a) {
        fprintf(stderr, "the stand-in exports no %s\n", name);
        _exit(3);
    }
    return a;
}

// Builds a task with the game's own functions, polls its event before and after StartTask, and
// leaves through _exit with the verdict, so it never returns to its caller.
void start_task_on_guest(Cpu* c)
{
    uint8_t* task = (uint8_t*)mem_kernel_alloc(1024, 16);
    rt_call(c, sdk("_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskC1Ev"), 1, (uint64_t)(uintptr_t)task);
    uint64_t ev = rt_call(c, sdk("_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask14GetFinishEventEv"), 1,
                          (uint64_t)(uintptr_t)task);
    rt_call(c, sdk("_ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb"), 3, ev, 0, 0);
    uint64_t try_wait = sdk("_ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE");
    // A bool result fills only the low byte of x0, so the cast drops whatever the upper bits hold.
    int before = (int)(uint8_t)rt_call(c, try_wait, 1, ev);
    uint64_t keep[32];
    memcpy(keep, c->x, sizeof keep);
    c->x[0] = (uint64_t)(uintptr_t)task;
    // Called directly with x0 set by hand, so that the registers compared afterwards are exactly
    // those StartTask left.
    hostfn_stock("_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask9StartTaskEv")(c);
    // Must be read before the next rt_call, which puts its own result in x0.
    uint64_t r = c->x[0];
    // x19 to x29 are the eleven registers the AArch64 calling convention makes a function
    // preserve.
    int kept = memcmp(keep + 19, c->x + 19, 11 * 8) == 0;
    int after = (int)(uint8_t)rt_call(c, try_wait, 1, ev);
    printf("task: before %d after %d result %llu kept %d\n", before, after, (unsigned long long)r, kept);
    // _exit does not flush stdio, so without this the line could be lost.
    fflush(stdout);
    _exit(!before && after && r == 0 && kept ? 0 : 1);
}

TEST(TimeTask, StartTaskSignalsTheFinishEventAtOnce)
{
    auto run = [] {
        setenv("QELT_GAME_DIR", QELT_BINARY_DIR "/game", 1);
        mem_test_spill_dir("/tmp");
        mem_init();
        ldr_load(QELT_BINARY_DIR "/game/exefs");
        hostfn_seal();
        kern_run_on_guest_main(start_task_on_guest);
        // Reached only if the guest run returns without start_task_on_guest having ended the
        // process.
        _exit(2);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

TEST(TimeTask, WithoutTheGamesTaskFunctionsStartTaskEndsTheRun)
{
    auto run = [] {
        GuestCall call;
        // No game is loaded here, so the run must end at the failed lookup of GetFinishEvent;
        // 0x1000 is just a non-null task address.
        call("_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask9StartTaskEv", {0x1000});
        _exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(70),
                "time: SDK function _ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask14GetFinishEventEv not found");
}

}  // namespace
