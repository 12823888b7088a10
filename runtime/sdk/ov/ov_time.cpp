// The console's clocks from the host: both system clocks are the host's wall
// clock, the network clock always counts as accurate, calendar conversions use
// the host's time zone (local) or the proleptic Gregorian calendar (UTC), and
// the network-clock task finishes at once without any network.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "platform/platform.h"
#include "sdk/ov/ov.h"

namespace {

// Serves the game's clock and calendar calls from host time. Handlers take their arguments from
// the Cpu registers and leave their answer in x0, either a result code, where 0 is success, or the
// value itself. The calendar handlers rest on two day-count helpers, days_from_civil and
// civil_from_days, and the structures fix the byte layout of the records exchanged with the game.
// Little is kept between calls: a ready flag, a one-time zone setup, two cached function addresses
// and a log-once flag.
constexpr uint32_t kBadTime = ov_result(116, 0);
constexpr uint32_t kOtherClock = ov_result(116, 192);

// Exactly eight bytes, so the UTC conversion can hand the whole record back in one register.
struct CalendarTime {
    int16_t year;
    int8_t month, day, hour, minute, second, pad;
};
struct CalendarInfo {
    int32_t day_of_week;
    int32_t day_of_year;
    char name[8];
    uint8_t dst;
    uint8_t pad[3];
    int32_t utc_offset;
};
struct SteadyClockTimePoint {
    int64_t value;
    uint8_t source[16];
};
struct SystemClockContext {
    int64_t offset;
    SteadyClockTimePoint point;
};
// The two contexts take 64 bytes, the times 16, the calendars 16 and the infos 48, which puts
// steady at 144; its 24 bytes put location at 168. Handlers read these fields straight from game
// memory, so none may move.
struct ClockSnapshot {
    SystemClockContext user, network;
    int64_t user_time, network_time;
    CalendarTime user_calendar, network_calendar;
    CalendarInfo user_info, network_info;
    SteadyClockTimePoint steady;
    char location[36];
    uint8_t automatic_correction, type, pad[2];
};
static_assert(sizeof(CalendarTime) == 8 && sizeof(CalendarInfo) == 24 && sizeof(ClockSnapshot) == 208);
static_assert(offsetof(ClockSnapshot, steady) == 144 && offsetof(ClockSnapshot, location) == 168);

std::atomic<int> time_ready{0};
// Shared by time_initialize and the local conversion, so the zone is set up once whichever of them
// runs first.
PlatOnce source_once;
std::atomic<uint64_t> finish_event_fn{0}, signal_fn{0};
std::atomic<int> location_logged{0};

void make_source(void*) { plat_tz_west(); }

// Rounds towards minus infinity where C++ division truncates: -1 / 400 gives 0 with remainder -1,
// the signs differ, and the result is -1. Negative years and months below 1 depend on it.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date; day may lie outside the month.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no other month.
    y -= m <= 2;
    int64_t era = floor_div(y, 400);
    int64_t yoe = y - era * 400;
    // Day within the March-based year, from 0: 1 March gives (0 + 2) / 5 + 1 - 1 = 0, and 29
    // February gives (153 * 11 + 2) / 5 + 28 = 365.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year becomes 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 *
    // 146097 + 135080 is 719468, and the result is 0.
    return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil: it finds the 400-year era, then the March-based year, then the
// month, and moves January and February back to the following calendar year.
void civil_from_days(int64_t z, int64_t* y, int* m, int* d)
{
    z += 719468;
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    // Leap days are taken out before dividing by 365. The last term covers the final day of an
    // era: 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

// A null address reads as time 0, so a caller that must refuse null has to check first, as
// time_to_calendar_time does.
int64_t posix_at(uint64_t a) { return a ? *(const int64_t*)(uintptr_t)a : 0; }

void time_initialize(Cpu* c)
{
    plat_once(&source_once, make_source, nullptr);
    time_ready.store(1);
    c->x[0] = 0;
}

void time_finalize(Cpu* c)
{
    // The flag does not count nested calls: one finalize clears it after any number of
    // initializes. The clock and calendar handlers do not consult it.
    time_ready.store(0);
    c->x[0] = 0;
}

void time_is_initialized(Cpu* c) { c->x[0] = (uint64_t)time_ready.load(); }

// Bound to both the user and the network clock below, so the two agree. The host's nanoseconds are
// cut down to whole seconds.
void time_get_current_time(Cpu* c)
{
    if (!c->x[0]) {
        c->x[0] = kBadTime;
        return;
    }
    *(int64_t*)(uintptr_t)c->x[0] = (int64_t)(plat_unix_time_ns() / 1000000000ull);
    c->x[0] = 0;
}

void time_to_calendar_time(Cpu* c)
{
    CalendarTime* cal = (CalendarTime*)(uintptr_t)c->x[0];
    CalendarInfo* info = (CalendarInfo*)(uintptr_t)c->x[1];
    // The time pointer is checked here because posix_at would turn null into 1970; the info record
    // is optional.
    if (!cal || !c->x[2]) {
        c->x[0] = kBadTime;
        return;
    }
    int64_t t = posix_at(c->x[2]);
    plat_once(&source_once, make_source, nullptr);
    struct tm tm;
    if (!plat_localtime(t, &tm)) {
        c->x[0] = kBadTime;
        return;
    }
    int64_t as_utc = days_from_civil((int64_t)tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 +
                     tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    // The local fields were read as if they were UTC, so the difference from t is the zone offset:
    // t = 0 shown as 01:00 gives 3600. Only the low 32 bits are needed, and unsigned subtraction
    // may wrap.
    int32_t offset = (int32_t)((uint32_t)as_utc - (uint32_t)t);
    *cal = CalendarTime{(int16_t)(tm.tm_year + 1900), (int8_t)(tm.tm_mon + 1), (int8_t)tm.tm_mday,
                        (int8_t)tm.tm_hour, (int8_t)tm.tm_min, (int8_t)tm.tm_sec, 0};
    if (info) {
        memset(info, 0, sizeof *info);
        info->day_of_week = tm.tm_wday;
        info->day_of_year = tm.tm_yday;
        info->dst = tm.tm_isdst > 0;
        info->utc_offset = offset;
        // Real offsets stay below a day: two digits each.
        int32_t a = (offset < 0 ? -(int64_t)offset : offset) % 360000;
        char sign = offset < 0 ? '-' : '+';
        // The name is built from the offset: 0 gives "UTC", 3600 gives "+01", and 19800 gives
        // "+0530" from 5 hours and 1800 / 60 = 30 minutes.
        if (offset == 0)
            snprintf(info->name, sizeof info->name, "UTC");
        else if (a % 3600 == 0)
            snprintf(info->name, sizeof info->name, "%c%02d", sign, (int)(a / 3600));
        else
            snprintf(info->name, sizeof info->name, "%c%02d%02d", sign, (int)(a / 3600), (int)(a % 3600 / 60));
    }
    c->x[0] = 0;
}

void time_to_calendar_time_in_utc(Cpu* c)
{
    int64_t t = posix_at(c->x[0]);
    // Split without forming days x 86400, which leaves the 64-bit range near its ends.
    int64_t days = t / 86400, sod = t % 86400;
    // Division truncates towards zero, so t = -1 first gives day 0 and second -1; the correction
    // makes it day -1, second 86399, which is 1969-12-31 23:59:59.
    if (sod < 0) {
        sod += 86400;
        days--;
    }
    int64_t y;
    int m, d;
    civil_from_days(days, &y, &m, &d);
    CalendarTime cal{(int16_t)y, (int8_t)m, (int8_t)d, (int8_t)(sod / 3600), (int8_t)(sod / 60 % 60),
                     (int8_t)(sod % 60), 0};
    uint64_t packed;
    memcpy(&packed, &cal, 8);
    c->x[0] = packed;
}

void time_to_posix_time_from_utc(Cpu* c)
{
    const CalendarTime* cal = (const CalendarTime*)(uintptr_t)c->x[0];
    if (!cal)
        rt_fatal("nn::time::ToPosixTimeFromUtc: null calendar time");
    int64_t m0 = (int64_t)cal->month - 1;
    // Months outside 1 to 12 carry into the year: month 14 becomes February of the next year,
    // month 0 December of the year before. Days, hours, minutes and seconds out of range carry
    // through the sum below.
    int64_t y = (int64_t)cal->year + floor_div(m0, 12);
    int64_t m = m0 - floor_div(m0, 12) * 12 + 1;
    int64_t days = days_from_civil(y, m, cal->day);
    c->x[0] = (uint64_t)(days * 86400 + (int64_t)cal->hour * 3600 + (int64_t)cal->minute * 60 + cal->second);
}

void time_clock_snapshot(Cpu* c)
{
    if (c->x[0])
        memset((void*)(uintptr_t)c->x[0], 0, sizeof(ClockSnapshot));
}

void time_calculate_span_between(Cpu* c)
{
    int64_t* span = (int64_t*)(uintptr_t)c->x[0];
    const ClockSnapshot* a = (const ClockSnapshot*)(uintptr_t)c->x[1];
    const ClockSnapshot* b = (const ClockSnapshot*)(uintptr_t)c->x[2];
    if (!span || !a || !b) {
        c->x[0] = kBadTime;
        return;
    }
    // Steady readings can only be compared when they come from the same source. The span is b
    // minus a in nanoseconds, so readings 10 and 13 give 3000000000.
    if (memcmp(a->steady.source, b->steady.source, 16) != 0) {
        c->x[0] = kOtherClock;
        return;
    }
    *span = (int64_t)(((uint64_t)b->steady.value - (uint64_t)a->steady.value) * 1000000000u);
    c->x[0] = 0;
}

void time_user_difference(Cpu* c)
{
    const ClockSnapshot* a = (const ClockSnapshot*)(uintptr_t)c->x[0];
    const ClockSnapshot* b = (const ClockSnapshot*)(uintptr_t)c->x[1];
    if (!a || !b)
        rt_fatal("nn::time::CalculateStandardUserSystemClockDifferenceByUser: null snapshot");
    // The answer is the span itself, with no room for an error code, so differing sources give a
    // difference of 0.
    if (memcmp(a->user.point.source, b->user.point.source, 16) != 0)
        c->x[0] = 0;
    else
        c->x[0] = ((uint64_t)b->user.offset - (uint64_t)a->user.offset) * 1000000000u;
}

void time_is_accuracy_sufficient(Cpu* c) { c->x[0] = 1; }

void time_get_device_location_name(Cpu* c)
{
    char* out = (char*)(uintptr_t)c->x[0];
    if (!out)
        return;
    char zone[256];
    if (!plat_time_zone(zone, sizeof zone) || !zone[0])
        snprintf(zone, sizeof zone, "UTC");
    // The record is 36 bytes. Copying at most 35 over zeros keeps the name terminated.
    memset(out, 0, 36);
    memcpy(out, zone, strnlen(zone, 35));
    if (!location_logged.exchange(1))
        rt_log("time: device location %s", out);
}

// Answers success without touching its arguments. For the zone rule that leaves the record
// unwritten; the local conversion here takes its zone from the host and reads no rule.
void time_ok(Cpu* c) { c->x[0] = 0; }

// Looks the address up on first use and keeps it in slot. Threads that get here together may both
// look it up, and each stores what it found.
uint64_t sdk_function(std::atomic<uint64_t>& slot, const char* name)
{
    uint64_t a = slot.load();
    if (!a) {
        a = ldr_symbol(name);
        if (!a)
            rt_fatal("time: SDK function %s not found", name);
        slot.store(a);
    }
    return a;
}

// The game waits on the task's finish event: signal it so the wait ends at once.
void time_start_task(Cpu* c)
{
    // Read before the nested calls, which run on this same Cpu and use its registers for their own
    // arguments.
    uint64_t task = c->x[0];
    uint64_t get = sdk_function(finish_event_fn, "_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask14GetFinishEventEv");
    uint64_t sig = sdk_function(signal_fn, "_ZN2nn2os17SignalSystemEventEPNS0_15SystemEventTypeE");
    uint64_t ev = rt_call(c, get, 1, task);
    rt_call(c, sig, 1, ev);
    c->x[0] = 0;
}

}  // namespace

RT_OVERRIDE(ov_time_initialize, "_ZN2nn4time10InitializeEv", time_initialize);
RT_OVERRIDE(ov_time_finalize, "_ZN2nn4time8FinalizeEv", time_finalize);
RT_OVERRIDE(ov_time_is_initialized, "_ZN2nn4time13IsInitializedEv", time_is_initialized);
RT_OVERRIDE(ov_time_user_clock_now, "_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE",
            time_get_current_time);
RT_OVERRIDE(ov_time_network_clock_now, "_ZN2nn4time26StandardNetworkSystemClock14GetCurrentTimeEPNS0_9PosixTimeE",
            time_get_current_time);
RT_OVERRIDE(ov_time_to_calendar_time,
            "_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_22CalendarAdditionalInfoERKNS0_9PosixTimeE",
            time_to_calendar_time);
RT_OVERRIDE(ov_time_to_calendar_time_in_utc, "_ZN2nn4time19ToCalendarTimeInUtcERKNS0_9PosixTimeE",
            time_to_calendar_time_in_utc);
RT_OVERRIDE(ov_time_to_posix_time_from_utc, "_ZN2nn4time18ToPosixTimeFromUtcERKNS0_12CalendarTimeE",
            time_to_posix_time_from_utc);
RT_OVERRIDE(ov_time_clock_snapshot, "_ZN2nn4time13ClockSnapshotC1Ev", time_clock_snapshot);
RT_OVERRIDE(ov_time_calculate_span_between,
            "_ZN2nn4time20CalculateSpanBetweenEPNS_8TimeSpanERKNS0_13ClockSnapshotES5_", time_calculate_span_between);
RT_OVERRIDE(ov_time_user_difference,
            "_ZN2nn4time48CalculateStandardUserSystemClockDifferenceByUserERKNS0_13ClockSnapshotES3_",
            time_user_difference);
RT_OVERRIDE(ov_time_is_accuracy_sufficient, "_ZN2nn4time26StandardNetworkSystemClock20IsAccuracySufficientEv",
            time_is_accuracy_sufficient);
RT_OVERRIDE(ov_time_get_device_location_name, "_ZN2nn4time21GetDeviceLocationNameEPNS0_12LocationNameE",
            time_get_device_location_name);
RT_OVERRIDE(ov_time_load_time_zone_rule, "_ZN2nn4time16LoadTimeZoneRuleEPNS0_12TimeZoneRuleERKNS0_12LocationNameE",
            time_ok);
RT_OVERRIDE(ov_time_task_start, "_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask9StartTaskEv",
            time_start_task);
RT_OVERRIDE(ov_time_task_result, "_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask9GetResultEv", time_ok);
