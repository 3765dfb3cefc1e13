/*
 * Checks how time points become text, both as RFC 3339 stamps with a numeric local offset and
 * through a caller's format pattern. The results depend on the process's time zone, so each test
 * holds a ScopedTz while it calls the formatter. Most cases start from one fixed UTC instant and
 * vary either the zone or the fraction of a second, which shows which of the two a failure comes
 * from.
 */
#include "timeutil.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

using testsupport::ScopedTz;
using namespace std::chrono;
using namespace std::chrono_literals;

// 2025-03-04 10:20:30 UTC.
const sys_seconds kBase = sys_days{2025y / 3 / 4} + 10h + 20min + 30s;

TEST(TimeRfc3339Local, OffsetIsTheLocalZoneInForceNeverZ) {
    struct Case {
        const char* tz;
        system_clock::time_point when;
        const char* expected;
    };
    // POSIX zone strings count offsets west of UTC, so their sign is the reverse of the printed
    // one: "-05:30" gives +05:30. In the +14 case 21:20:30 UTC passes midnight and lands on
    // 11:20:30 the next day. The CET rule starts summer time on the last Sunday of March, after
    // the first CET instant and before the July one.
    const Case cases[] = {
        {"UTC", kBase, "2025-03-04T10:20:30+00:00"},
        {"<+0530>-05:30", kBase, "2025-03-04T15:50:30+05:30"},
        {"<-0330>03:30", kBase, "2025-03-04T06:50:30-03:30"},
        {"<-08>8", kBase, "2025-03-04T02:20:30-08:00"},
        // The local date differs from the UTC date.
        {"<+14>-14", kBase + 11h, "2025-03-05T11:20:30+14:00"},
        // A zone with summer time: the offset is the one of that instant.
        {"CET-1CEST,M3.5.0,M10.5.0/3", kBase, "2025-03-04T11:20:30+01:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", sys_days{2025y / 7 / 1} + 12h, "2025-07-01T14:00:00+02:00"},
    };
    for (const auto& c : cases) {
        ScopedTz tz(c.tz);
        EXPECT_EQ(timeutil::rfc3339_local(c.when), c.expected) << c.tz;
    }
}

TEST(TimeRfc3339Local, FractionHasTheFewestOfThreeSixOrNineDigits) {
    ScopedTz tz("UTC");
    struct Case {
        nanoseconds frac;
        const char* expected;
    };
    // Zeros at the end are dropped only in whole groups of three: 100ms keeps ".100" and 123400us
    // keeps ".123400".
    const Case cases[] = {
        {0ns, "2025-03-04T10:20:30+00:00"},
        {123ms, "2025-03-04T10:20:30.123+00:00"},
        {100ms, "2025-03-04T10:20:30.100+00:00"},
        {1ms, "2025-03-04T10:20:30.001+00:00"},
        {123456us, "2025-03-04T10:20:30.123456+00:00"},
        {500us, "2025-03-04T10:20:30.000500+00:00"},
        {123400us, "2025-03-04T10:20:30.123400+00:00"},
        {123456789ns, "2025-03-04T10:20:30.123456789+00:00"},
        {1ns, "2025-03-04T10:20:30.000000001+00:00"},
        {999999999ns, "2025-03-04T10:20:30.999999999+00:00"},
    };
    for (const auto& c : cases) {
        // The cast is explicit because nanoseconds do not convert implicitly to a coarser clock
        // duration.
        auto when = system_clock::time_point(kBase) + duration_cast<system_clock::duration>(c.frac);
        EXPECT_EQ(timeutil::rfc3339_local(when), c.expected) << c.frac.count() << "ns";
    }
}

TEST(TimeRfc3339Local, InstantsBeforeTheEpochKeepTheirSecond) {
    ScopedTz tz("UTC");
    // The count here is -0.5 s, so the second must be rounded down to -1 with a fraction of +500
    // ms; rounding towards zero would give 1970.
    auto when = system_clock::time_point(sys_days{1970y / 1 / 1}) - 500ms;
    EXPECT_EQ(timeutil::rfc3339_local(when), "1969-12-31T23:59:59.500+00:00");
}

TEST(TimeLocalStamp, FormatsTheLocalTime) {
    ScopedTz tz("<+0530>-05:30");
    // The pattern has no field for fractions, so the 250 ms leave the seconds at 30.
    EXPECT_EQ(timeutil::local_stamp(kBase + 250ms, "%Y-%m-%d %H:%M:%S"), "2025-03-04 15:50:30");
}

}  // namespace
