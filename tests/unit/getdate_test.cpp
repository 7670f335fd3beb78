#include "archiver/support/getdate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Every known answer below is read relative to this instant,
// Tuesday 2001-05-15 12:34:56 UTC (08:34:56 in New York's summer time).
constexpr time_t REFERENCE = 989930096;

constexpr const char *UTC_ZONE = "UTC0";
constexpr const char *NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";
// Israel's rules: "IST" here is two hours east, not India's five and a half.
constexpr const char *ISRAEL = "IST-2IDT,M3.5.5/2,M10.5.0/2";
// One name for both halves of the year, so the name alone leaves the
// daylight flag open.
constexpr const char *ONE_NAME = "XYZ-10XYZ,M10.1.0,M4.1.0/3";

struct date_case {
    const char *text;
    time_t expected;
};

// Sets TZ for the lifetime of the object and puts the old value back.
struct zone_setting {
    std::string saved;
    bool had_value;

    explicit zone_setting(const char *zone)
    {
        const char *old = std::getenv("TZ");
        had_value = old != nullptr;
        if (had_value)
            saved = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~zone_setting()
    {
        if (had_value)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

template <std::size_t N>
void expect_answers(const char *zone, const date_case (&cases)[N])
{
    zone_setting setting(zone);
    time_t reference = REFERENCE;
    for (const date_case &c : cases)
        EXPECT_EQ(c.expected, parse_date(c.text, &reference)) << zone << ": \"" << c.text << '"';
}

const date_case utc_cases[] = {
    // Absolute dates.
    {"", 989884800},  // 2001-05-15; nothing written: today at midnight
    {"2001-05-12", 989625600},  // 2001-05-12
    {"5/12/2001", 989625600},  // 2001-05-12
    {"12 May 2001", 989625600},  // 2001-05-12
    {"May 12, 2001", 989625600},  // 2001-05-12
    {"2001/05/12", 989625600},  // 2001-05-12; four digits first: year first
    {"20010512", 989625600},  // 2001-05-12; one run of more than four digits is a date
    {"12-may-2001", 989625600},  // 2001-05-12; the first dash is a lone sign and is skipped
    {"17-JUN-1992", 708739200},  // 1992-06-17
    {"5/12", 989625600},  // 2001-05-12; the current year
    {"5/12/01", 989625600},  // 2001-05-12
    {"12 May", 989625600},  // 2001-05-12
    {"May 12", 989625600},  // 2001-05-12
    {"May 12 2001", 989625600},  // 2001-05-12
    {"12 May 01", 989625600},  // 2001-05-12
    {"12 May 69", -20217600},  // 1969-05-12
    {"12 May 68", 3104006400},  // 2068-05-12; two-digit years below 69 are in the 2000s
    {"May 12 10:30 01", 989663400},  // 2001-05-12 10:30:00; after a time, even two digits are the year
    {"12 May 2001 10:30:15", 989663415},  // 2001-05-12 10:30:15
    {"Sat, 12 May 2001 10:30:15 +0000", 989663415},  // 2001-05-12 10:30:15
    {"Mon, 12 May 2001", 989625600},  // 2001-05-12; the date wins over the weekday
    {"1997-05-12 10:30:15 +0530", 863413215},  // 1997-05-12 05:00:15
    {"20010512 1030", -29652220800},  // 1030-05-12; a number after a date is its year, not a time
    {"2001-01-31 1 month", 983577600},  // 2001-03-03; February 31 rolls over into March
    {"1969-12-31 23:59:58", -2},  // 1969-12-31 23:59:58
    // Times of day.
    {"10:30", 989922600},  // 2001-05-15 10:30:00
    {"10:30 pm", 989965800},  // 2001-05-15 22:30:00
    {"10:30:15", 989922615},  // 2001-05-15 10:30:15
    {"10:30:15 am", 989922615},  // 2001-05-15 10:30:15
    {"12 am", 989884800},  // 2001-05-15 00:00:00
    {"12 pm", 989928000},  // 2001-05-15 12:00:00
    {"12:30 am", 989886600},  // 2001-05-15 00:30:00
    {"10 pm", 989964000},  // 2001-05-15 22:00:00
    {"10 p.m.", 989964000},  // 2001-05-15 22:00:00
    {"10 A.M.", 989920800},  // 2001-05-15 10:00:00
    {"1030", 989922600},  // 2001-05-15 10:30:00
    {"10", 989920800},  // 2001-05-15 10:00:00; two digits alone are an hour
    // Zones and offsets; in UTC0 only "UTC" is the local zone's name.
    {"10:30 -0500", 989940600},  // 2001-05-15 15:30:00
    {"10:30 EST", 989940600},  // 2001-05-15 15:30:00
    {"10:30 e.s.t.", 989940600},  // 2001-05-15 15:30:00
    {"10:30 EDT", 989937000},  // 2001-05-15 14:30:00
    {"10:30 EST DST", 989937000},  // 2001-05-15 14:30:00
    {"10:30 +0530", 989902800},  // 2001-05-15 05:00:00
    {"10:30:15 -0130", 989928015},  // 2001-05-15 12:00:15
    {"10:30 -5", 989922900},  // 2001-05-15 10:35:00; a signed number after a time is a zone, here -5 minutes
    {"10:30 Z", 989922600},  // 2001-05-15 10:30:00
    {"10:30 A", 989926200},  // 2001-05-15 11:30:00; letter zones: A is one hour west
    {"10:30 N", 989919000},  // 2001-05-15 09:30:00
    {"10:30 M", 989965800},  // 2001-05-15 22:30:00
    {"10:30 Y", 989879400},  // 2001-05-14 22:30:00; Y is twelve hours east
    {"10:30 CEST", 989915400},  // 2001-05-15 08:30:00
    {"10:30 IST", 989902800},  // 2001-05-15 05:00:00
    {"10:30 utc", 989922600},  // 2001-05-15 10:30:00
    // Comments.
    {"10:30 (unclosed", 989922600},  // 2001-05-15 10:30:00; the text ends inside the comment
    {"12 May 2001 (a (nested) remark)", 989625600},  // 2001-05-12
    {"(remark) 10:30", 989922600},  // 2001-05-15 10:30:00
    // Relative items.
    {"tomorrow", 990016496},  // 2001-05-16 12:34:56
    {"ToMoRRoW", 990016496},  // 2001-05-16 12:34:56
    {"yesterday", 989843696},  // 2001-05-14 12:34:56
    {"now", 989930096},  // 2001-05-15 12:34:56; relative items keep the time of day
    {"today", 989930096},  // 2001-05-15 12:34:56
    {"2 days ago", 989757296},  // 2001-05-13 12:34:56
    {"2 weeks ago", 988720496},  // 2001-05-01 12:34:56
    {"next week", 990534896},  // 2001-05-22 12:34:56
    {"last year", 958394096},  // 2000-05-15 12:34:56
    {"-1 hour", 989926496},  // 2001-05-15 11:34:56
    {"+1 hour", 989933696},  // 2001-05-15 13:34:56
    {"3 hours", 989940896},  // 2001-05-15 15:34:56
    {"90 minutes", 989935496},  // 2001-05-15 14:04:56
    {"90 mins", 989935496},  // 2001-05-15 14:04:56
    {"1 fortnight", 991139696},  // 2001-05-29 12:34:56
    {"1 month", 992608496},  // 2001-06-15 12:34:56
    {"1 month ago", 987338096},  // 2001-04-15 12:34:56
    {"30 sec", 989930126},  // 2001-05-15 12:35:26
    {"30 seconds ago", 989930066},  // 2001-05-15 12:34:26
    {"3 days 2 hours ago", 989663696},  // 2001-05-12 10:34:56
    {"3 days ago 2 hours", 989678096},  // 2001-05-12 14:34:56; ago negates only what came before it
    {"2 hours 3 days ago", 989663696},  // 2001-05-12 10:34:56; ago negates both
    {"2 years", 1053002096},  // 2003-05-15 12:34:56
    {"- 2 days", 990102896},  // 2001-05-17 12:34:56; a sign not directly before a digit is skipped
    {"tomorrow 10:30", 990009000},  // 2001-05-16 10:30:00
    {"12 May 2001 +1 day", 989712000},  // 2001-05-13
    // Weekdays; the reference is a Tuesday.
    {"tuesday", 989884800},  // 2001-05-15
    {"tue", 989884800},  // 2001-05-15
    {"wednesday", 989971200},  // 2001-05-16
    {"monday", 990403200},  // 2001-05-21
    {"next tuesday", 989884800},  // 2001-05-15; today is a Tuesday: next tuesday is today
    {"last tuesday", 989280000},  // 2001-05-08; one to seven days back
    {"last monday", 989798400},  // 2001-05-14
    {"this friday", 990144000},  // 2001-05-18
    {"third monday", 991612800},  // 2001-06-04
    {"sat,", 990230400},  // 2001-05-19
    {"fri", 990144000},  // 2001-05-18
    {"fri.", 990144000},  // 2001-05-18
    {"thurs", 990057600},  // 2001-05-17
    {"wednes", 989971200},  // 2001-05-16
    {"tuesday 10:30", 989922600},  // 2001-05-15 10:30:00
    {"friday 2 hours", 990151200},  // 2001-05-18 02:00:00; a weekday starts at midnight; hours are exact
    {"monday 2 days", 990403200},  // 2001-05-21; the offset moves the start, the weekday comes after
    {"2 monday", 991008000},  // 2001-05-28; the second Monday from today
};

TEST(parse_date, known_answers_in_utc)
{
    expect_answers(UTC_ZONE, utc_cases);
}

// Comments give local times and their offset from UTC.
const date_case new_york_cases[] = {
    {"", 989899200},                 // 2001-05-15 00:00 -4
    {"10:30", 989937000},            // 2001-05-15 10:30 -4
    {"2001-01-15", 979534800},       // 2001-01-15 00:00 -5: winter, the flag follows the date
    {"2001-01-15 10:30", 979572600}, // 2001-01-15 10:30 -5
    {"10:30 EST", 989940600},        // 2001-05-15 10:30 -5: the local zone's winter name
    {"10:30 EDT", 989937000},        // 2001-05-15 10:30 -4
    {"10:30 EST DST", 989937000},    // 2001-05-15 10:30 -4
    {"2001-01-15 10:30 EDT", 979569000},  // 2001-01-15 10:30 -4: summer time forced in winter
    {"10:30 UTC", 989922600},        // 2001-05-15 10:30 +0: here UTC is a zone of the table
    {"10:30 -0500", 989940600},      // 2001-05-15 10:30 -5
    {"tomorrow", 990016496},         // 2001-05-16 08:34:56 -4
    {"12 hours ago", 989886896},     // 2001-05-14 20:34:56 -4
    // Days keep the time of day across the change to winter time; hours
    // are exact seconds.
    {"180 days", 1005485696},        // 2001-11-11 08:34:56 -5
    {"4320 hours", 1005482096},      // 2001-11-11 07:34:56 -5
    {"6 months", 1005831296},        // 2001-11-15 08:34:56 -5
    {"2001-11-04 00:00 2 hours", 1004853600},  // 2001-11-04 01:00 -5: the clock went back at 02:00
    {"2001-11-04 00:00 1 day", 1004936400},    // 2001-11-05 00:00 -5
    {"friday", 990158400},           // 2001-05-18 00:00 -4
};

TEST(parse_date, known_answers_with_daylight_saving)
{
    expect_answers(NEW_YORK, new_york_cases);
}

// The local zone's own names are looked up before the table.
const date_case israel_cases[] = {
    {"2001-01-15 10:30 IST", 979547400},  // 2001-01-15 10:30 +2
    {"2001-01-15 10:30 IDT", 979543800},  // 2001-01-15 10:30 +3
    {"10:30 IST", 989915400},             // 2001-05-15 10:30 +2, though the reference is in +3
    {"10:30 CET", 989919000},             // 2001-05-15 10:30 +1, from the table
};

const date_case one_name_cases[] = {
    {"10:30 XYZ", 989886600},                  // 2001-05-15 10:30 +10: the date decides
    {"10:30 XYZ DST", 989883000},              // 2001-05-15 10:30 +11: forced
    {"2001-01-15 10:30 XYZ", 979515000},       // 2001-01-15 10:30 +11: the date decides
    {"2001-01-15 10:30 XYZ DST", 979515000},   // 2001-01-15 10:30 +11
};

TEST(parse_date, local_zone_names)
{
    expect_answers(ISRAEL, israel_cases);
    expect_answers(ONE_NAME, one_name_cases);
    // India's offset where the name is not the local zone's.
    const date_case india[] = {{"2001-01-15 10:30 IST", 979534800}};  // 10:30 +5:30
    expect_answers(UTC_ZONE, india);
}

const char *const rejected_texts[] = {
    "13 pm", "0 am", "24:00", "last",         // hours out of range
    "monday monday", "10:30 11:30", "2001-05-12 2001-05-13", "1030 10:30",
    "EST PST", "10:30 -0500 EST", "10:30 EST GMT",   // more than one zone
    "10:30 EDT DST", "EDT DST",                 // a daylight zone takes no DST
    "frid", "wednesdaywednesdaywednesday", "j", "12 May 2001 #", "@5x",
    "May", "May 12,", "2001-05", "2 -3 days", "10:", "10:30:", "5/", "5/12/",
    "-0500", "ago", "DST", "pm", "2 days ago ago",
    "4294967297 seconds",                       // beyond 32 bits, not wrapped to 1
    "99999999999",
};

TEST(parse_date, rejected_texts)
{
    zone_setting setting(UTC_ZONE);
    time_t reference = REFERENCE;
    for (const char *text : rejected_texts)
        EXPECT_EQ(-1, parse_date(text, &reference)) << '"' << text << '"';
}

TEST(parse_date, rejected_local_zone_with_dst_twice)
{
    zone_setting setting(NEW_YORK);
    time_t reference = REFERENCE;
    EXPECT_EQ(-1, parse_date("10:30 EDT DST", &reference));   // local summer name plus DST
    EXPECT_EQ(-1, parse_date("10:30 EST EDT", &reference));
}

// Years at the edges of what a broken-down time can hold.
const date_case range_cases[] = {
    {"2147483647-12-31", 67767976233446400},
    {"0000-01-01", -62167219200},
    {"0000-01-01 GMT -2147481748 years", -67768040609740800},
    // The day before is beyond the broken-down range, but the instant is
    // not: it is reached through the next day in a zone a day further east.
    {"0000-01-01 GMT -2147481748 years -1 day", -67768040609827200},
    {"0000-01-01 -2147481748 years -1 day", -1},     // no zone, no way round
    {"0000-01-01 -2147483647 years", -1},
    {"2147483647-12-31 2147483647 years", -1},
    {"2147483647 fortnights", -1},                   // days beyond an int
    {"12 May 2001 -2147483647 months -2147483647 months", -1},
};

TEST(parse_date, range_limits)
{
    expect_answers(UTC_ZONE, range_cases);
}

TEST(parse_date, references_at_the_edges_of_local_time)
{
    zone_setting setting(UTC_ZONE);
    struct reference_case {
        time_t reference;
        const char *text;
        time_t expected;
    };
    const reference_case cases[] = {
        // 2147483647-12-31 23:59:59: the last second of the last year the
        // parser can count.
        {67767976233532799, "now", 67767976233532799},
        {67767976233532799, "1 second", 67767976233532800},  // exact seconds go on
        // From the next second on the reference year itself is out of reach.
        {67767976233532800, "", -1},
        {67767976233532800, "2001-05-12", -1},
        // Beyond what local time can express at all.
        {INT64_MAX, "2001-05-12", -1},
        {INT64_MIN, "now", -1},
    };
    for (const reference_case &c : cases) {
        time_t reference = c.reference;
        EXPECT_EQ(c.expected, parse_date(c.text, &reference))
            << c.reference << ": \"" << c.text << '"';
    }
}

TEST(parse_date, no_reference_means_the_current_time)
{
    zone_setting setting(UTC_ZONE);
    time_t before = time(nullptr);
    time_t parsed = parse_date("now", nullptr);
    time_t after = time(nullptr);
    EXPECT_LE(before, parsed);
    EXPECT_LE(parsed, after);
    time_t reference = before;
    EXPECT_EQ(parse_date("3 hours", &reference) - 3 * 3600, before);
}

}  // namespace

// "@SECONDS" is read exactly, whatever the zone, and the second before the
// epoch is a date like any other.
TEST(parse_date_exact, epoch_seconds)
{
    zone_setting setting(NEW_YORK);
    time_t reference = REFERENCE;
    struct exact_case {
        const char *text;
        time_t seconds;
        long nanoseconds;
    };
    const exact_case cases[] = {
        {"@0", 0, 0},
        {"@2000000000", 2000000000, 0},
        {"  @+17 ", 17, 0},
        {"@1.5", 1, 500000000},
        {"@1,000000001", 1, 1},
        {"@1.1234567899", 1, 123456789},  // digits past the ninth dropped
        {"@-1", -1, 0},
        {"@-1.25", -2, 750000000},
        {"@9223372036854775807", INT64_MAX, 0},
    };
    for (const exact_case &c : cases) {
        struct timespec when = {12345, 6789};
        ASSERT_TRUE(parse_date_exact(c.text, &reference, &when)) << '"' << c.text << '"';
        EXPECT_EQ(c.seconds, when.tv_sec) << '"' << c.text << '"';
        EXPECT_EQ(c.nanoseconds, when.tv_nsec) << '"' << c.text << '"';
    }
    EXPECT_EQ(2000000000, parse_date("@2000000000.9", &reference));
    for (const char *text : {"@", "@x", "@1.", "@.5", "@ 1", "@1 2", "@--1", "@1e3",
                             "@9223372036854775808", "1 @2", "frid"}) {
        struct timespec when = {12345, 6789};
        EXPECT_FALSE(parse_date_exact(text, &reference, &when)) << '"' << text << '"';
        EXPECT_EQ(12345, when.tv_sec) << '"' << text << '"';
    }
    // The second before the epoch, which parse_date cannot tell from a failure.
    struct timespec when;
    ASSERT_TRUE(parse_date_exact("1969-12-31 23:59:59 UTC", &reference, &when));
    EXPECT_EQ(-1, when.tv_sec);
}
