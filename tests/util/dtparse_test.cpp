// Date and time parser: raw, ISO and free forms, time zones, the 32-bit
// range, and the test drivers.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

#include "dtparse.h"

namespace {

// Sets TZ for the life of the guard.
struct TzGuard {
    // Holds a copy of the earlier value, because the pointer from getenv may stop being valid once
    // setenv changes the same variable.
    std::string old;
    // Keeps an unset TZ apart from one set to an empty text. The two can mean different zones, so
    // the destructor must restore exactly the state it found.
    bool had;
    explicit TzGuard(const char *tz) {
        const char *o = getenv("TZ");
        had = o != nullptr;
        if (had) old = o;
        setenv("TZ", tz, 1);
        // Makes the C library read the new TZ now. localtime_r is not required to do so by itself,
        // so a test could otherwise run in the zone of the one before it.
        tzset();
    }
    ~TzGuard() {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// Gives the seconds since 1970 of a UTC calendar time, with the month counted from 1. It goes
// through timegm, so the expected values depend neither on TZ nor on the parser's own mkgmtime.
long utc(int y, int mon, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return (long)timegm(&tm);
}

// Parses and gives the result with errno beside it.
struct Parsed {
    long value;
    int err;
};
Parsed parse(const char *text) {
    // A marker that no test expects. An expected errno of 0 thus proves that the parser cleared
    // errno itself. Callers need that, since -1 is both the refusal and the valid second before
    // 1970, and errno alone tells them apart.
    errno = 12345;
    int32_t v = dtparse_parse(text);
    // The members of a braced list are evaluated from left to right, and v is already stored, so
    // errno is read straight after the parse.
    return {v, errno};
}

// Each text parses to its value, with errno err beside it.
struct Case {
    const char *text;
    long value;
    int err;
};
void expect_parses(std::initializer_list<Case> cases) {
    for (auto &c : cases) {
        Parsed p = parse(c.text);
        EXPECT_EQ(p.value, c.value) << c.text;
        EXPECT_EQ(p.err, c.err) << c.text;
    }
}

// Free forms: a value of -1 stands for a refusal with EINVAL; a row of -2
// is checked apart by its test.
struct FreeCase {
    const char *text;
    long value;
};
void expect_free_parses(std::initializer_list<FreeCase> cases) {
    for (auto &c : cases) {
        if (c.value == -2) continue;
        Parsed p = parse(c.text);
        // Since -1 is taken as the mark for a refusal, a row can express neither the valid time -1
        // nor a refusal with ERANGE. Such texts need checks of their own.
        if (c.value == -1) {
            EXPECT_EQ(p.value, -1) << c.text;
            EXPECT_EQ(p.err, EINVAL) << c.text;
        } else {
            EXPECT_EQ(p.value, c.value) << c.text;
            EXPECT_EQ(p.err, 0) << c.text;
        }
    }
}

// Today's date in the current zone, as UTC seconds of its midnight.
long today_utc_midnight() {
    // Takes the date from the local clock but converts it as if it were UTC. Callers then apply
    // the offset they need: in a UTC+9 zone, subtracting 9 * 3600 gives local midnight, while
    // adding 15 * 3600 gives 10:00 EST on that date.
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return utc(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

TEST(Dtparse, RawForms) {
    expect_parses({
        {"i86400", 86400, 0},
        {"i0", 0, 0},
        {"i2147483647", INT32_MAX, 0},
        {"i2147483648", -1, ERANGE},  // refused, not wrapped
        {"i99999999999999999999999", -1, ERANGE},
        {"x1F", 31, 0},
        {"xff", 255, 0},
        {"x7fffffff", INT32_MAX, 0},
        {"x80000000", -1, ERANGE},  // refused, not clamped
        {"i", -1, EINVAL},
        {"x", -1, EINVAL},
        {"i12a", -1, EINVAL},
        {"xg1", -1, EINVAL},
        {"I12", -1, EINVAL},
        {"", -1, EINVAL},
    });
    // The last row of the table leaves EINVAL in errno. Without this reset a call that set nothing
    // would still pass the check below.
    errno = 0;
    EXPECT_EQ(dtparse_parse(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Dtparse, IsoWithZone) {
    // The local zone is deliberately not UTC: if it leaked into a text that names its own zone,
    // the result would be off by four or five hours. It also supplies the March gap used by one
    // row.
    TzGuard tz("EST5EDT,M3.2.0,M11.1.0");
    const long base = 1234434030;  // 2009-02-12T10:20:30Z
    // An offset ahead of UTC is subtracted: 10:20:30+01:00 is 09:20:30 UTC, hence base - 3600, and
    // -0130 adds 5400. Texts of the wrong shape expect EINVAL, while well-formed texts with a
    // field or result out of range expect ERANGE.
    expect_parses({
        {"2009-02-12T10:20:30Z", base, 0},
        {"2009-02-12T10:20:30+01:00", base - 3600, 0},
        {"2009-02-12T10:20:30-0130", base + 5400, 0},
        {"2009-02-12T10:20:30+0000", base, 0},
        {"  2009-02-12 T 10:20:30 Z  ", base, 0},
        {"2009-02-12t10:20:30Z", -1, EINVAL},  // case-sensitive
        {"2009-02-12T10:20:30z", -1, EINVAL},
        {"20090-02-12T10:20:30Z", -1, EINVAL},
        {"2009-2-12T10:20:30Z", -1, EINVAL},
        {"2009-02-12T10:20:30+1", -1, EINVAL},
        {"2009-02-12T10:20:30Zx", -1, EINVAL},
        {"2009-02-30T00:00:00Z", -1, ERANGE},
        {"2009-13-01T00:00:00Z", -1, ERANGE},
        {"2009-00-01T00:00:00Z", -1, ERANGE},
        {"2009-02-12T24:00:00Z", -1, ERANGE},
        {"2009-02-12T10:60:00Z", -1, ERANGE},
        {"2009-02-12T10:20:30+24:00", -1, ERANGE},
        {"2009-02-12T10:20:30+01:60", -1, ERANGE},
        {"2008-02-29T00:00:00Z", utc(2008, 2, 29), 0},
        {"2009-02-29T00:00:00Z", -1, ERANGE},
        // UTC fields inside a local daylight-saving gap are still valid.
        {"2009-03-08T02:30:00Z", utc(2009, 3, 8, 2, 30), 0},
        // The ends of the 32-bit range, and past them.
        {"2038-01-19T03:14:07Z", INT32_MAX, 0},
        {"2038-01-19T03:14:08Z", -1, ERANGE},
        {"1901-12-13T20:45:52Z", INT32_MIN, 0},
        {"1901-12-13T20:45:51Z", -1, ERANGE},
        {"1969-12-31T23:59:59Z", -1, 0},
        {"1968-03-01T00:00:00Z", utc(1968, 3, 1), 0},
        {"1904-01-01T00:00:00Z", utc(1904, 1, 1), 0},
        {"9999-12-31T23:59:59Z", -1, ERANGE},
        {"0000-01-01T00:00:00Z", -1, ERANGE},
    });
}

TEST(Dtparse, IsoWithoutZoneIsLocalTime) {
    {
        TzGuard tz("EST5EDT,M3.2.0,M11.1.0");
        // In February the zone is five hours behind UTC, so 10:20:30 local is 15:20:30 UTC. The
        // July line below uses four hours, which shows that the offset follows the date and not
        // the time of the test run.
        EXPECT_EQ(parse("2009-02-12T10:20:30").value, 1234434030 + 5 * 3600);
        EXPECT_EQ(parse("2009-07-01T12:00:00").value, utc(2009, 7, 1, 12) + 4 * 3600);
        // A local time skipped by the change to daylight-saving time.
        Parsed gap = parse("2009-03-08T02:30:00");
        EXPECT_EQ(gap.value, -1);
        EXPECT_EQ(gap.err, ERANGE);
        // mktime would turn 30 February into 2 March, so a local time must have its day checked
        // apart from that conversion.
        EXPECT_EQ(parse("2009-02-30T00:00:00").err, ERANGE);
        // The zone of an earlier text does not carry over.
        EXPECT_EQ(parse("2009-02-12T10:20:30+01:00").value, 1234434030 - 3600);
        EXPECT_EQ(parse("2009-02-12T10:20:30").value, 1234434030 + 5 * 3600);
        // This zone comes in through the free form, not the ISO form. The next line checks that it
        // does not stay behind for an ISO text without a zone.
        EXPECT_EQ(parse("10:00 pst").err, 0);
        EXPECT_EQ(parse("2009-02-12T10:20:30").value, 1234434030 + 5 * 3600);
    }
    {
        // The block above has ended, so its guard has already restored TZ. With local time equal
        // to UTC, the range check can be tried at the same second as in the zoned form.
        TzGuard tz("UTC0");
        Parsed p = parse("2009-02-12T10:20:30");
        EXPECT_EQ(p.value, 1234434030);
        EXPECT_EQ(p.err, 0);
        EXPECT_EQ(parse("2038-01-19T03:14:08").err, ERANGE);
    }
}

TEST(Dtparse, FreeFormatDates) {
    TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // Midnight in a UTC+1 zone is 23:00 UTC of the day before, hence the subtraction. Rows without
    // a zone build on this value; those with gmt or est are given directly in UTC, such as 10:00
    // est as 15:00.
    const long xmas = utc(2008, 12, 25) - 3600;  // local midnight, UTC+1
    // The skipped local time in the last row expects EINVAL here, whereas the ISO form reports
    // ERANGE for such a gap.
    expect_free_parses({
        {"12/25/2008", xmas},
        {"2008-12-25", xmas},
        {"25-dec-2008", xmas},
        {"25 dec 2008", xmas},
        {"Dec 25, 2008", xmas},
        {"DECEMBER 25, 2008", xmas},
        {"  25.december.2008", xmas},
        {"12/25/08", xmas},
        {"thursday, 12/25/2008", xmas},
        {"Thu 25 Dec 2008", xmas},
        {"12/25-2008", -1},    // the second separator must repeat the first
        {"25 sept 2008", -1},  // sep and then t
        {"12/25/1899", -1},
        {"13/25/2008", -1},
        {"12/32/2008", -1},
        {"12/25/2008 x", -1},
        // ctime's form, and times after a date.
        {"Thu Dec 25 10:20:30 2008\n", xmas + 10 * 3600 + 20 * 60 + 30},
        {"Thu Dec 25 10:20:30 2008 gmt", utc(2008, 12, 25, 10, 20, 30)},
        {"12/25/2008 10:20", xmas + 10 * 3600 + 20 * 60},
        {"dec 25 10:20 pm 2008", xmas + 22 * 3600 + 20 * 60},
        {"thursday dec 25 10:00 2008 est", utc(2008, 12, 25, 15)},
        {"10:20:30 thu 25 dec 2008", xmas + 10 * 3600 + 20 * 60 + 30},
        {"10:20 12/25/2008", xmas + 10 * 3600 + 20 * 60},
        // Summer time: local midnight is UTC+2.
        {"7/1/2008", utc(2008, 7, 1) - 7200},
        {"2008-07-01 10:00 gmt", utc(2008, 7, 1, 10)},
        // A zone read by the time group stays when the date group runs.
        {"10:00 est 12/25/2008", utc(2008, 12, 25, 15)},
        {"10:00 est dec 25", -2},  // checked below: today's year
        // A local time skipped by the change to summer time.
        {"3/30/2008 2:30", -1},
    });
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    // The year is the current one, so the value cannot stand in the table. 10:00 EST is 15:00 UTC,
    // whatever the local zone.
    EXPECT_EQ(parse("10:00 est dec 25").value, utc(lt.tm_year + 1900, 12, 25, 15));

    // Outside the 32-bit range.
    for (const char *text : {"1/1/2039", "12/13/1901 00:00", "+2147483647:00:00:00", "-50000:00:00:00"}) {
        // The two dates lie just past either end of the range. The first offset has so many days
        // that their seconds do not fit in 32 bits, and 50000 days back from today is about 137
        // years, before the lower end in 1901.
        Parsed p = parse(text);
        EXPECT_EQ(p.value, -1) << text;
        EXPECT_EQ(p.err, ERANGE) << text;
    }
    EXPECT_EQ(parse("1/18/2038").err, 0);
}

TEST(Dtparse, FreeFormatTimesOfToday) {
    // In a POSIX TZ text a negative offset lies east of Greenwich, so this is UTC+9. Without a
    // clock change, each hour of the day is a fixed distance from midnight.
    TzGuard tz("JST-9");  // no daylight-saving time
    const long midnight = today_utc_midnight() - 9 * 3600;
    // A signed text counts from today's local midnight, not from the current time. Its fields are
    // read from the right as seconds, minutes, hours and days: -5:00 is 300 seconds back, and
    // -1:00:00:00 is a whole day. A time with a named zone keeps today's local date but takes its
    // hour in that zone.
    expect_free_parses({
        {"10:30 pm", midnight + 22 * 3600 + 30 * 60},
        {"10:30pm", midnight + 22 * 3600 + 30 * 60},
        {"10:30 p", midnight + 22 * 3600 + 30 * 60},
        {"10:30 am", midnight + 10 * 3600 + 30 * 60},
        {"10:30:15", midnight + 10 * 3600 + 30 * 60 + 15},
        {"22:30", midnight + 22 * 3600 + 30 * 60},
        {"13:00 pm", -1},
        {"13:00 am", -1},
        {"12 am", midnight},
        {"12 pm", midnight + 12 * 3600},
        {"12:05 am", midnight + 5 * 60},
        {"7 pm", midnight + 19 * 3600},
        {"24:00", -1},
        {"10:60", -1},
        {"10:00 est", today_utc_midnight() + 15 * 3600},
        {"10:00 utc", today_utc_midnight() + 10 * 3600},
        {"10:00 pdt", today_utc_midnight() + 17 * 3600},
        {"+1:30:00", midnight + 5400},
        {"-1:00:00:00", midnight - 86400},
        {"+2:03:04:05", midnight + 2 * 86400 + 3 * 3600 + 4 * 60 + 5},
        {"+90", midnight + 90},
        {"-5:00", midnight - 300},
        {"+", -1},
        {"+99999999999", -1},
    });
}

TEST(Dtparse, MonthAndDayWithoutYear) {
    TzGuard tz("JST-9");
    time_t now = time(nullptr);
    struct tm lt;
    // Runs after the guard is set, so the year is the one in the test's zone. Near New Year it can
    // differ from the year in UTC.
    localtime_r(&now, &lt);
    int year = lt.tm_year + 1900;
    EXPECT_EQ(parse("jan 5").value, utc(year, 1, 5) - 9 * 3600);
    EXPECT_EQ(parse("5 jan").value, utc(year, 1, 5) - 9 * 3600);
    // The month comes first, so this is 4 March and not 3 April.
    EXPECT_EQ(parse("3/4").value, utc(year, 3, 4) - 9 * 3600);
    Parsed p = parse("feb 30");
    EXPECT_EQ(p.value, -1);
    // The free form reports an impossible day as EINVAL; the ISO tests expect ERANGE for the same
    // day.
    EXPECT_EQ(p.err, EINVAL);
    EXPECT_EQ(parse("mon feb 3").err, 0);  // the weekday is not checked
}

TEST(Dtparse, LengthLimit) {
    TzGuard tz("UTC0");
    std::string t = "12/25/2008";
    // Pads with trailing spaces, which the parser otherwise accepts, so that length is the sole
    // difference between the two checks: 99 characters pass and 100 are refused.
    t.resize(99, ' ');
    EXPECT_EQ(parse(t.c_str()).value, utc(2008, 12, 25));
    t += " ";
    Parsed p = parse(t.c_str());
    EXPECT_EQ(p.value, -1);
    EXPECT_EQ(p.err, EINVAL);
    std::string iso = "2009-02-12T10:20:30Z";
    iso.resize(100, ' ');
    EXPECT_EQ(parse(iso.c_str()).err, EINVAL);
}

TEST(Dtparse, MkgmtimeAgreesWithTimegm) {
    // The rows surround the leap-day rules: 1600, 2000 and 2400 have a 29 February, 1900 and 2100
    // do not. Several lie before 1970 or outside 32 bits, so the conversion must work beyond the
    // parser's own range.
    const int dates[][6] = {
        {1970, 1, 1, 0, 0, 0},      {2009, 2, 12, 10, 20, 30}, {2000, 2, 29, 23, 59, 59},
        {2000, 3, 1, 0, 0, 0},      {2100, 3, 1, 0, 0, 0},     {2038, 1, 19, 3, 14, 7},
        {1969, 12, 31, 23, 59, 59}, {1968, 2, 29, 12, 0, 0},   {1968, 1, 1, 0, 0, 0},
        {1901, 12, 13, 20, 45, 52}, {1900, 1, 1, 0, 0, 0},     {1900, 3, 1, 0, 0, 0},
        {1600, 3, 1, 0, 0, 0},      {2400, 12, 31, 0, 0, 0},
    };
    for (auto &d : dates) {
        struct tm tm = {};
        tm.tm_year = d[0] - 1900;
        tm.tm_mon = d[1] - 1;
        tm.tm_mday = d[2];
        tm.tm_hour = d[3];
        tm.tm_min = d[4];
        tm.tm_sec = d[5];
        // timegm may normalise the structure it is given, so it gets a copy and mkgmtime sees the
        // original fields.
        struct tm copy = tm;
        EXPECT_EQ(mkgmtime(&tm), (long)timegm(&copy)) << d[0] << "-" << d[1] << "-" << d[2];
    }
    // Months outside 0-11 move the year.
    struct tm tm = {};
    tm.tm_year = 108;
    // Month 13 counted from 0 in 2008 is one past a full year, so February 2009.
    tm.tm_mon = 13;
    tm.tm_mday = 1;
    EXPECT_EQ(mkgmtime(&tm), utc(2009, 2, 1));
    // One month before January 2008 is December 2007. This expects tm_year still to be 108, so
    // mkgmtime must not write a normalised year back.
    tm.tm_mon = -1;
    EXPECT_EQ(mkgmtime(&tm), utc(2007, 12, 1));
}

std::string ctime_of(long v) {
    char buf[64];
    time_t t = v;
    return ctime_r(&t, buf) ? buf : "";
}

TEST(Dtparse, CtimeRoundTrip) {
    TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
    int checked = 0;
    // The step gives 281 values up to 2038. The counter is a long because the last addition goes
    // past INT32_MAX.
    for (long v = 0; v < INT32_MAX; v += 7654321) {
        std::string text = ctime_of(v);
        // The hour that repeats when summer time ends reads as its first pass.
        if (text == ctime_of(v - 3600) || text == ctime_of(v + 3600)) continue;
        Parsed p = parse(text.c_str());
        ASSERT_EQ(p.err, 0) << text;
        ASSERT_EQ(p.value, v) << text;
        checked++;
    }
    // Guards against the skip above emptying the test: most of the 281 values must really have
    // been compared.
    EXPECT_GT(checked, 250);
    // In the repeated hour the first pass (summer time) wins or the second
    // does; either reads back as one of the two.
    long fall = utc(2008, 10, 26, 0, 30);  // 02:30 CEST
    // The text 02:30 stands for 00:30 UTC in summer time and for 01:30 UTC an hour later, and
    // ctime writes no zone to tell them apart.
    Parsed a = parse(ctime_of(fall).c_str());
    EXPECT_EQ(a.err, 0);
    EXPECT_TRUE(a.value == fall || a.value == fall + 3600);
}

// An argument vector of its own strings.
struct Args {
    std::vector<std::string> s;
    std::vector<char *> p;
    Args(std::initializer_list<const char *> l) {
        // All strings go in before any pointer is taken. Growing the vector moves the strings, and
        // a short one may keep its characters inside the object, so earlier pointers would no
        // longer be valid. For the same reason a copy of Args still points into the strings of its
        // source.
        for (const char *x : l) s.push_back(x);
        for (auto &x : s) p.push_back(x.data());
    }
    int argc() { return (int)p.size(); }
    char **argv() { return p.data(); }
};

int loop(Args a) {
    return dtparse_test_loop(a.argc(), a.argv());
}
std::string drv(Args a) {
    return dtparse_test(a.argc(), a.argv());
}

TEST(Dtparse, TestLoop) {
    TzGuard tz("UTC0");
    EXPECT_EQ(loop({"dtptest", "-l", "0", "2000000000", "99999989"}), 0);

    testing::internal::CaptureStdout();
    // A negative increment steps forward by its size and lists each value in hex beside its date.
    // The end is exclusive: 0, 500000000, 1000000000 and 1500000000 are printed, 2000000000 is
    // not.
    EXPECT_EQ(loop({"dtptest", "-l", "0", "2000000000", "-500000000"}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "00000000  Thu Jan  1 00:00:00 1970\n"
              "1dcd6500  Tue Nov  5 00:53:20 1985\n"
              "3b9aca00  Sun Sep  9 01:46:40 2001\n"
              "59682f00  Fri Jul 14 02:40:00 2017\n");

    Args usage[] = {
        {"dtptest", "-l", "0", "100"},
        {"dtptest", "-l", "0", "100", "0"},  // an increment of 0 would never end
        {"dtptest", "-l", "12x", "100", "1"},
        {"dtptest", "-l", "0", "100", "1", "extra"},
    };
    for (auto &u : usage) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(dtparse_test_loop(u.argc(), u.argv()), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Usage: dtptest [-l start end incr]|[file]\n");
    }

    // A value that does not come back: one beyond the 32-bit range.
    testing::internal::CaptureStdout();
    // The first value, INT32_MAX, still converts. The next is refused with -1, which ends the loop
    // with the failure line.
    EXPECT_EQ(loop({"dtptest", "-l", "2147483647", "2147483649", "1"}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Time conversion failed, 2147483648 != -1 != Tue Jan 19 03:14:08 2038\n");
}

TEST(Dtparse, TestDriver) {
    TzGuard tz("UTC0");
    EXPECT_EQ(drv({"dtptest"}), "No interactive test support in this build");
    EXPECT_EQ(drv({"dtptest", "-"}), "No interactive test support in this build");
    EXPECT_EQ(drv({"dtptest", "-t", "i86400"}), "Fri Jan  2 00:00:00 1970\n");
    EXPECT_EQ(drv({"dtptest", "-t", "garbage"}), "*** input error");
    EXPECT_EQ(drv({"dtptest", "-t", "2009-02-30T00:00:00Z"}), "*** date out of range");
    EXPECT_EQ(drv({"dtptest", "-l", "0", "100000", "9999"}), "Passed looptest");
    // The missing increment makes the loop print its usage line. Capturing keeps that out of the
    // test's output, and just the returned text matters here.
    testing::internal::CaptureStdout();
    EXPECT_EQ(drv({"dtptest", "-l", "0", "100000"}), "Failed looptest");
    testing::internal::GetCapturedStdout();

    // The trace flag: on with -d, off again with the next -d.
    EXPECT_EQ(drv({"dtptest", "-d"}), "");
    testing::internal::CaptureStdout();
    dtparse_parse("10:00 est");
    std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(drv({"dtptest", "-d"}), "");
    EXPECT_NE(trace.find("checking 10:00 est for ISO format\n"), std::string::npos);
    EXPECT_NE(trace.find("format: 14\n"), std::string::npos);
    EXPECT_NE(trace.find("  time format: 1\n"), std::string::npos);
    EXPECT_NE(trace.find("    matched: timezone\n"), std::string::npos);
    EXPECT_NE(trace.find("Entered timezone = 18000\n"), std::string::npos);
    testing::internal::CaptureStdout();
    dtparse_parse("10:00 est");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // ZEM_DTP_DEBUG turns the trace on.
    setenv("ZEM_DTP_DEBUG", "1", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(drv({"dtptest", "-t", "i0"}), "Thu Jan  1 00:00:00 1970\n");
    dtparse_parse("2009-02-12T10:20:30Z");
    trace = testing::internal::GetCapturedStdout();
    unsetenv("ZEM_DTP_DEBUG");
    // The variable is gone but the flag it set remains, so one -d turns the trace off. The exact
    // comparisons of stdout below rely on that.
    EXPECT_EQ(drv({"dtptest", "-d"}), "");
    EXPECT_NE(trace.find("matched for ISO 2009-02-12T10:20:30 tzcorr=0\n"), std::string::npos);
    EXPECT_NE(trace.find("mkgmtime for 2009-02-12T10:20:30 returns 1234434030\n"), std::string::npos);

    // A file of test lines.
    char dir[] = "/tmp/dtparse_testXXXXXX";
    // mkdtemp writes the final name over the X characters, which is why dir is an array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/lines";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The comment line gives no output, and q ends the run, so i0 after it must not appear in the
    // expected text.
    fputs("# a comment\ni86400\ngarbage\n2009-02-30T00:00:00Z\nq\ni0\n", f);
    // Closing writes out the buffered lines before the driver opens the file.
    fclose(f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(drv({"dtptest", path.c_str()}), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "                         i86400:\tFri Jan  2 00:00:00 1970\n"
              "                        garbage:\t*** input error\n"
              "           2009-02-30T00:00:00Z:\t*** date out of range\n");
    // The last line without a newline keeps its last character.
    f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // If the end were cut off without checking for a newline, this would be read as i6 and give
    // six seconds instead of one minute.
    fputs("i60", f);
    fclose(f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(drv({"dtptest", path.c_str()}), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "                            i60:\tThu Jan  1 00:01:00 1970\n");
    // The file must go first, since rmdir removes just an empty directory.
    unlink(path.c_str());
    rmdir(dir);
    EXPECT_EQ(drv({"dtptest", "/nonexistent/dtparse/lines"}), "Cannot open file");
}

}  // namespace
