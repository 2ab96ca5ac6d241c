// Date and time parser: raw forms, the ISO 8601 date-time and table-driven
// free formats built from small field parsers. Times are computed in 64 bits
// and refused outside the 32-bit range.
#include "dtparse.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/Fdio.h"

// Kept between calls, so a trace switched on by dtparse_test also covers later dtparse_parse
// calls. The trace goes to stdout.
static int dtp_trace;  // trace flag, off at start

// Process-wide parse state of the format being tried.
struct DtpState {
    // Named zones are whole hours and written offsets whole minutes, so a real zone is a multiple
    // of 60 and cannot collide with the -1 marker.
    long zone;  // seconds west of UTC; -1 no zone given
    long rdays, rhours, rminutes, rseconds;
    int relative;  // a relative part was parsed
    int sign;      // of the relative offset
    // Not cleared between parses. That does no harm because the rows that read it through
    // p_prevsep run p_sep first, which overwrites it.
    char lastsep;  // last date separator
};
// There is one copy for the whole process, so two parses must not run at the same time.
static DtpState dtp = {0, 0, 0, 0, 0, 0, 0, 0};

// Also a valid time, one second before 1970. Callers therefore have to look at errno, which done
// clears and fail sets.
static const int32_t BAD_TIME = -1;

// The newline counts as a blank because dtparse_test_loop feeds ctime text, which ends in one,
// straight back to the parser.
static bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}
static const char *skip_blanks(const char *p) {
    while (blank(*p)) p++;
    return p;
}

// Decimal digits at *p (at least one), overflow-checked.
static bool number(const char **p, long *out) {
    // Works on a copy, so a refused number leaves the caller's position where it was.
    const char *s = *p;
    if (!isdigit((unsigned char)*s)) return false;
    long v = 0;
    while (isdigit((unsigned char)*s)) {
        int d = *s - '0';
        // Tests before multiplying. With v = 214748364 a next digit 7 still passes and gives
        // INT_MAX, while 8 lowers the limit to 214748363 and is refused.
        if (v > (INT_MAX - d) / 10) return false;
        v = v * 10 + d;
        s++;
    }
    *p = s;
    *out = v;
    return true;
}

// ---------------------------------------------------------------------------
// Name tables

struct DtpName {
    const char *name;
    long value;
};

// Full names must stay ahead of their short forms, because prefix_name takes the first hit: with
// "jan" in front, "january" would leave "uary" behind and the row would fail. Values are tm_mon
// numbers.
static const DtpName month_names[] = {
    {"january", 0},   {"february", 1},  {"march", 2},  {"april", 3},     {"may", 4},
    {"june", 5},      {"july", 6},      {"august", 7}, {"september", 8}, {"october", 9},
    {"november", 10}, {"december", 11}, {"jan", 0},    {"feb", 1},       {"mar", 2},
    {"apr", 3},       {"may", 4},       {"jun", 5},    {"jul", 6},       {"aug", 7},
    {"sep", 8},       {"oct", 9},       {"nov", 10},   {"dec", 11},      {nullptr, 0},
};

static const DtpName day_names[] = {
    {"sunday", 0}, {"monday", 1},   {"tuesday", 2}, {"wednesday", 3}, {"thursday", 4},
    {"friday", 5}, {"saturday", 6}, {"sun", 0},     {"mon", 1},       {"tue", 2},
    {"wed", 3},    {"thu", 4},      {"fri", 5},     {"sat", 6},       {nullptr, 0},
};

// Seconds west of UTC, so western zones are positive: "est" is 5 * 3600 = 18000, and its daylight
// form "edt" is one hour less.
static const DtpName zone_names[] = {
    {"gmt", 0},     {"utc", 0},     {"ast", 14400}, {"adt", 10800}, {"est", 18000}, {"edt", 14400},
    {"cst", 21600}, {"cdt", 18000}, {"mst", 25200}, {"mdt", 21600}, {"pst", 28800}, {"pdt", 25200},
    {"yst", 32400}, {"ydt", 28800}, {"hst", 36000}, {"hdt", 32400}, {nullptr, 0},
};

// The first table name that the text at *p begins with.
static const DtpName *prefix_name(const DtpName *table, const char *p) {
    // No word end is required after the name; what follows is left to the next field parser. The
    // tables are lowercase, so the text must be lowercased first, as dtparse_parse does.
    for (const DtpName *n = table; n->name; n++)
        if (strncmp(p, n->name, strlen(n->name)) == 0) return n;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Field parsers: on success they advance *p past the field and its blanks.

typedef bool (*DtpField)(const char **p, struct tm *tm);

// These numbers index the fields table, so both must keep the same order. F_NONE has to stay 0,
// since 0 ends a format row.
enum {
    F_NONE,
    F_DATE,
    F_DATEY,
    F_YEAR,
    F_MONTH,
    F_MNAME,
    F_DAY,
    F_TIME,
    F_RELTIME,
    F_HOUR,
    F_MINUTE,
    F_SECOND,
    F_TIMEZONE,
    F_AMPM,
    F_SEP,
    F_PREVSEP,
    F_COLON,
    F_PLUSMINUS,
    F_DAYS,
    F_HOURS,
    F_MINUTES,
    F_SECONDS,
    F_DAYOW,
    F_PUNCT,
    F_END
};

// Declared early because of a cycle: group_parse calls run_row, which calls through fields, which
// holds the group parsers below.
static bool group_parse(int group, const char **p, struct tm *tm);

// Fills index 0 of fields. No row reaches it, because run_row stops at 0.
static bool p_none(const char **, struct tm *) {
    return false;
}
static bool p_date(const char **p, struct tm *tm) {
    return group_parse(F_DATE, p, tm);
}
static bool p_datey(const char **p, struct tm *tm) {
    return group_parse(F_DATEY, p, tm);
}
static bool p_time(const char **p, struct tm *tm) {
    return group_parse(F_TIME, p, tm);
}
static bool p_reltime(const char **p, struct tm *tm) {
    return group_parse(F_RELTIME, p, tm);
}

static bool ranged(const char **p, long lo, long hi, long *out) {
    const char *s = *p;
    long v;
    if (!number(&s, &v) || v < lo || v > hi) return false;
    *p = s;
    *out = v;
    return true;
}

// A number from lo to hi, stored in *field.
static bool ranged_field(const char **p, long lo, long hi, int *field) {
    long v;
    if (!ranged(p, lo, hi, &v)) return false;
    *field = (int)v;
    return true;
}

// The value decides the century, not the number of digits: 0-68 become 2000-2068, 69-99 become
// 1969-1999, 100-1899 are refused and later years are taken as written.
static bool p_year(const char **p, struct tm *tm) {
    const char *s = *p;
    long v;
    if (!number(&s, &v)) return false;
    if (v <= 68)
        v += 2000;
    else if (v <= 99)
        v += 1900;
    else if (v < 1900)
        return false;
    tm->tm_year = (int)(v - 1900);
    *p = s;
    return true;
}

static bool p_month(const char **p, struct tm *tm) {
    long v;
    if (!ranged(p, 1, 12, &v)) return false;
    tm->tm_mon = (int)v - 1;
    return true;
}

static bool p_mname(const char **p, struct tm *tm) {
    const DtpName *n = prefix_name(month_names, *p);
    if (!n) return false;
    tm->tm_mon = (int)n->value;
    *p += strlen(n->name);
    return true;
}

// Accepts 31 for any month. A day such as February 30 is caught later, when local_seconds sees
// that mktime moved it.
static bool p_day(const char **p, struct tm *tm) {
    return ranged_field(p, 1, 31, &tm->tm_mday);
}

static bool p_hour(const char **p, struct tm *tm) {
    return ranged_field(p, 0, 23, &tm->tm_hour);
}

static bool p_minute(const char **p, struct tm *tm) {
    return ranged_field(p, 0, 59, &tm->tm_min);
}

static bool p_second(const char **p, struct tm *tm) {
    return ranged_field(p, 0, 59, &tm->tm_sec);
}

// The zone is optional, so this parser succeeds even when it takes nothing.
static bool p_timezone(const char **p, struct tm *) {
    // The first zone wins. A second zone name is left in the text, where F_END then fails the row.
    if (dtp.zone != -1) return true;  // a zone was taken already
    const DtpName *n = prefix_name(zone_names, *p);
    if (n) {
        dtp.zone = n->value;
        *p += strlen(n->name);
    }
    return true;
}

static bool p_ampm(const char **p, struct tm *tm) {
    const char *s = *p;
    if (*s != 'a' && *s != 'p') return true;
    // Leaves words such as "apr" or "ast" for the parsers that follow, while a lone "a" or "p"
    // still counts as a marker.
    if (s[1] != 'm' && isalnum((unsigned char)s[1])) return true;  // some other word
    bool pm = *s == 'p';
    s++;
    if (*s == 'm') s++;
    // With a marker the hour must fit a 12-hour clock, so "13pm" fails the row instead of being
    // read as 13:00.
    if (tm->tm_hour > 12) return false;
    // 12am becomes 0 and 12pm stays 12; 3pm becomes 15.
    if (!pm && tm->tm_hour == 12) tm->tm_hour = 0;
    if (pm && tm->tm_hour < 12) tm->tm_hour += 12;
    *p = s;
    return true;
}

static bool p_sep(const char **p, struct tm *) {
    if (**p != '/' && **p != '-') return false;
    dtp.lastsep = **p;
    (*p)++;
    return true;
}

// Demands the separator that p_sep stored, so "3/4/2020" passes and "3/4-2020" does not.
static bool p_prevsep(const char **p, struct tm *) {
    if (dtp.lastsep == '\0' || **p != dtp.lastsep) return false;
    (*p)++;
    return true;
}

static bool p_colon(const char **p, struct tm *) {
    if (**p != ':') return false;
    (*p)++;
    return true;
}

// The sign is stored once and applied by relative_part to each number after it, so "-1:30" means
// minus one minute and minus thirty seconds.
static bool p_plusminus(const char **p, struct tm *) {
    if (**p != '+' && **p != '-') return false;
    dtp.sign = **p == '+' ? 1 : -1;
    (*p)++;
    return true;
}

// The parts have no upper limit of their own: "+90" is simply 90 seconds. Since number stops at
// INT_MAX, the later sum in seconds fits 64 bits.
static bool relative_part(const char **p, long *part) {
    long v;
    if (!number(p, &v)) return false;
    *part = v * dtp.sign;
    dtp.relative = 1;
    return true;
}

static bool p_days(const char **p, struct tm *) {
    return relative_part(p, &dtp.rdays);
}
static bool p_hours(const char **p, struct tm *) {
    return relative_part(p, &dtp.rhours);
}
static bool p_minutes(const char **p, struct tm *) {
    return relative_part(p, &dtp.rminutes);
}
static bool p_seconds(const char **p, struct tm *) {
    return relative_part(p, &dtp.rseconds);
}

// The day name is only skipped. It is not compared with the date, so a wrong weekday is accepted.
static bool p_dayow(const char **p, struct tm *) {
    const DtpName *n = prefix_name(day_names, *p);
    if (!n) return false;
    *p += strlen(n->name);
    return true;
}

static bool p_punct(const char **p, struct tm *) {
    if (**p == ',' || **p == '.') (*p)++;
    return true;
}

// Makes a top row cover the whole text. Without it a short row would accept the start of a longer
// text and ignore the rest.
static bool p_end(const char **p, struct tm *) {
    return **p == '\0';
}

// Indexed by the F_ numbers, so a new parser needs its entry at the matching place in both lists.
// The names appear only in the trace.
static const struct {
    DtpField fn;
    const char *name;
} fields[] = {
    {p_none, "none"},         {p_date, "date"},           {p_datey, "datey"},   {p_year, "year"},
    {p_month, "month"},       {p_mname, "mname"},         {p_day, "day"},       {p_time, "time"},
    {p_reltime, "reltime"},   {p_hour, "hour"},           {p_minute, "minute"}, {p_second, "second"},
    {p_timezone, "timezone"}, {p_ampm, "ampm"},           {p_sep, "sep"},       {p_prevsep, "prevsep"},
    {p_colon, "colon"},       {p_plusminus, "plusminus"}, {p_days, "days"},     {p_hours, "hours"},
    {p_minutes, "minutes"},   {p_seconds, "seconds"},     {p_dayow, "dayow"},   {p_punct, "punct"},
    {p_end, "end"},
};

// ---------------------------------------------------------------------------
// Format tables: rows of field parser numbers, each row ended by 0.

static const int time_rows[][9] = {
    {F_HOUR, F_COLON, F_MINUTE, F_COLON, F_SECOND, F_AMPM, F_PUNCT, F_TIMEZONE, 0},
    {F_HOUR, F_COLON, F_MINUTE, F_AMPM, F_PUNCT, F_TIMEZONE, 0},
    {F_HOUR, F_AMPM, F_PUNCT, F_TIMEZONE, 0},
};
// The number of colons decides what the first number means. For "+1:30" the day and hour rows fail
// at a missing colon, and the third row reads one minute and thirty seconds.
static const int reltime_rows[][9] = {
    {F_PLUSMINUS, F_DAYS, F_COLON, F_HOURS, F_COLON, F_MINUTES, F_COLON, F_SECONDS, 0},
    {F_PLUSMINUS, F_HOURS, F_COLON, F_MINUTES, F_COLON, F_SECONDS, 0},
    {F_PLUSMINUS, F_MINUTES, F_COLON, F_SECONDS, 0},
    {F_PLUSMINUS, F_SECONDS, 0},
};
// Order settles ambiguous dates, as the first fitting row wins: "3/4/20" is March 4, 2020.
// "20/3/4" fails as a month and falls to the second row, giving the same day.
static const int datey_rows[][9] = {
    {F_MONTH, F_SEP, F_DAY, F_PREVSEP, F_YEAR, 0}, {F_YEAR, F_SEP, F_MONTH, F_PREVSEP, F_DAY, 0},
    {F_DAY, F_SEP, F_MNAME, F_PREVSEP, F_YEAR, 0}, {F_DAY, F_PUNCT, F_MNAME, F_PUNCT, F_YEAR, 0},
    {F_MNAME, F_DAY, F_PUNCT, F_YEAR, 0},
};
// These rows set no year. It stays the current one from dtparse_parse unless the top row reads
// F_YEAR later.
static const int date_rows[][9] = {
    {F_MONTH, F_SEP, F_DAY, 0},   {F_DAY, F_SEP, F_MNAME, 0},   {F_MNAME, F_SEP, F_DAY, 0},
    {F_DAY, F_PUNCT, F_MNAME, 0}, {F_MNAME, F_PUNCT, F_DAY, 0},
};
// The first row that fits the whole text wins. Row 0 is the one that takes ctime output such as
// "thu jan  1 00:00:00 1970", on which the loop test relies. Each row needs its closing 0 within
// the nine places.
static const int top_rows[][9] = {
    {F_DAYOW, F_PUNCT, F_DATE, F_TIME, F_PUNCT, F_YEAR, F_TIMEZONE, F_END, 0},
    {F_DAYOW, F_PUNCT, F_DATEY, F_TIME, F_END, 0},
    {F_DAYOW, F_PUNCT, F_DATEY, F_END, 0},
    {F_DAYOW, F_PUNCT, F_DATE, F_TIME, F_END, 0},
    {F_DAYOW, F_PUNCT, F_DATE, F_END, 0},
    {F_DATEY, F_TIME, F_END, 0},
    {F_DATEY, F_END, 0},
    {F_DATE, F_TIME, F_PUNCT, F_YEAR, F_TIMEZONE, F_END, 0},
    {F_DATE, F_TIME, F_END, 0},
    {F_DATE, F_END, 0},
    {F_TIME, F_PUNCT, F_DAYOW, F_PUNCT, F_DATEY, F_TIMEZONE, F_END, 0},
    {F_TIME, F_PUNCT, F_DAYOW, F_PUNCT, F_DATE, F_TIMEZONE, F_END, 0},
    {F_TIME, F_DATEY, F_TIMEZONE, F_END, 0},
    {F_TIME, F_DATE, F_TIMEZONE, F_END, 0},
    {F_TIME, F_END, 0},
    {F_RELTIME, F_END, 0},
};

// Runs one row on copies of the fields, the position and the parse state;
// keeps them only when every parser succeeds.
static bool run_row(const int *row, const char **p, struct tm *tm) {
    struct tm copy = *tm;
    const char *s = *p;
    DtpState saved = dtp;
    for (; *row; row++) {
        // Groups print their own result in group_parse, so their trace line is left out here.
        bool group = *row == F_DATE || *row == F_DATEY || *row == F_TIME || *row == F_RELTIME;
        bool ok = fields[*row].fn(&s, &copy);
        if (dtp_trace && !group) printf("    %s: %s\n", ok ? "matched" : "missed", fields[*row].name);
        if (!ok) {
            // Undoes parts stored before the failure. For "-1:30" the days row has already set
            // rdays to -1; left in place, it would add a day to the minutes row's result.
            dtp = saved;
            return false;
        }
        // Blanks are skipped after each parser, so "10 : 30" reads like "10:30", and no parser has
        // to handle leading blanks itself.
        s = skip_blanks(s);
    }
    *tm = copy;
    *p = s;
    return true;
}

// The first row of a group that succeeds. Rows start from the state at the
// group's entry, so a zone taken by an earlier group stays taken.
static bool group_parse(int group, const char **p, struct tm *tm) {
    const int(*rows)[9];
    int n;
    switch (group) {
        case F_TIME:
            rows = time_rows;
            n = (int)(sizeof time_rows / sizeof time_rows[0]);
            break;
        case F_RELTIME:
            rows = reltime_rows;
            n = (int)(sizeof reltime_rows / sizeof reltime_rows[0]);
            break;
        case F_DATEY:
            rows = datey_rows;
            n = (int)(sizeof datey_rows / sizeof datey_rows[0]);
            break;
        default:
            rows = date_rows;
            n = (int)(sizeof date_rows / sizeof date_rows[0]);
            break;
    }
    for (int i = 0; i < n; i++) {
        if (dtp_trace) printf("  %s format: %d\n", fields[group].name, i);
        // The choice is final: when a later field of the calling row fails, the group's remaining
        // rows are not tried. Texts that need another reading depend on a further top row. In "mar
        // 4 10:20" the group with a year takes 10 as 2010, and the row with F_DATE gets it right.
        if (run_row(rows[i], p, tm)) {
            if (dtp_trace) printf("  matched: %s\n", fields[group].name);
            return true;
        }
    }
    if (dtp_trace) printf("  missed: %s\n", fields[group].name);
    return false;
}

// ---------------------------------------------------------------------------
// Calendar arithmetic

static long floordiv(long a, long b) {
    // C++ division rounds toward zero, so a remainder with mixed signs needs one step down: -1 /
    // 12 gives 0, and the result here is -1.
    long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}

static bool leap_year(long year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Seconds from 1970 to the start of the year (years since 1900).
static long year2seconds(long year) {
    // Leap days are counted from whole years elapsed. For 2001, y is 31 and the three terms are 1,
    // 1 and 8, so 1 - 1 + 8 = 8 days, including the one in 2000. That gives 11323 days, or
    // 978307200 seconds.
    long y = year - 70;
    long secs = y * 365 * 86400;
    if (dtp_trace) printf("year2seconds(%d) = %ld before leap adjustment\n", (int)year, secs);
    // Floor division keeps the leap-day count right before 1970 too.
    secs += (floordiv(y + 369, 400) - floordiv(y + 69, 100) + floordiv(y + 1, 4)) * 86400;
    if (dtp_trace) printf("year2seconds(%d) = %ld\n", (int)year, secs);
    return secs;
}

// Days before each month in a common year; month2seconds adds the leap day from March on.
static const int month_start[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Seconds from the start of the year to the start of the month (0-11).
static long month2seconds(int mon, long year) {
    // The month must already be 0-11, because it indexes the table directly; mkgmtime reduces it
    // first.
    long secs = (long)month_start[mon] * 86400;
    if (mon >= 2 && leap_year(year + 1900)) secs += 86400;
    if (dtp_trace) printf("month2seconds(%d,%d) = %ld\n", mon, (int)year, secs);
    return secs;
}

// The inverse of gmtime, without local zone or daylight saving. Apart from the month nothing is
// normalized: a day of 32 simply adds 31 days, so callers that want strict dates must check them
// beforehand, as dtparse_parse does with calendar_ok.
long mkgmtime(struct tm *tm) {
    long year = tm->tm_year;
    long mon = tm->tm_mon;
    // A month outside 0-11 moves the year.
    year += floordiv(mon, 12);
    // Must follow the year's adjustment, which needs the unreduced month. A tm_mon of 14 gives the
    // next year and month 2; -1 gives the previous year and month 11.
    mon -= floordiv(mon, 12) * 12;
    long secs = year2seconds(year) + month2seconds((int)mon, year) + tm->tm_sec +
                60 * ((long)tm->tm_min + 60 * ((long)tm->tm_hour + 24 * ((long)tm->tm_mday - 1)));
    if (dtp_trace)
        printf("mkgmtime for %.4d-%.2d-%.2dT%.2d:%.2d:%.2d returns %ld\n", tm->tm_year + 1900, tm->tm_mon + 1,
               tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, secs);
    return secs;
}

static bool in_range(long v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

// Local time of the fields; false when they name no existing local time
// (the conversion changed a field or failed).
static bool local_seconds(struct tm *tm, long *out) {
    // Converts a copy so that the original fields remain for comparison. On success the copy is
    // handed back, and with it the tm_gmtoff that dtparse_parse needs for its zone correction.
    struct tm t = *tm;
    // Lets mktime find out whether daylight saving applies on that date.
    t.tm_isdst = -1;
    // A marker for failure. mktime sets the weekday to 0-6 when it succeeds, whereas its return
    // value of -1 could also be a real time.
    t.tm_wday = -1;
    if (dtp_trace)
        printf("Before mktime, %.4d/%.2d/%.2d %.2d:%.2d:%.2d dst=%d\n", t.tm_year + 1900, t.tm_mon + 1,
               t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_isdst);
    time_t secs = mktime(&t);
    if (dtp_trace)
        printf("After mktime, %.4d/%.2d/%.2d %.2d:%.2d:%.2d dst=%d\n", t.tm_year + 1900, t.tm_mon + 1,
               t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_isdst);
    if (t.tm_wday == -1) return false;
    // mktime normalizes instead of refusing: February 30 becomes a day in March, and a time inside
    // the spring clock change is shifted. Any such change means the fields named no real local
    // time.
    if (t.tm_sec != tm->tm_sec || t.tm_min != tm->tm_min || t.tm_hour != tm->tm_hour ||
        t.tm_mday != tm->tm_mday || t.tm_mon != tm->tm_mon || t.tm_year != tm->tm_year)
        return false;
    *tm = t;
    *out = (long)secs;
    return true;
}

// ---------------------------------------------------------------------------
// Raw and ISO forms

// "i" and decimal digits, or "x" and hexadecimal digits: 1 and *out, 0 when
// the text is no raw form, -1 when the number is out of range.
static int raw_form(const char *text, long *out) {
    if (text[0] != 'i' && text[0] != 'x') return 0;
    // A lone "i" or "x" is not a number. The prefix must be lowercase, since this test runs on the
    // text before it is lowercased.
    if (text[1] == '\0') return 0;
    int base = text[0] == 'i' ? 10 : 16;
    long v = 0;
    // Scanning goes on after an overflow, because a later character that is no digit still makes
    // the text something other than a raw form.
    bool over = false;
    for (const char *s = text + 1; *s; s++) {
        int d;
        if (isdigit((unsigned char)*s))
            d = *s - '0';
        else if (base == 16 && isxdigit((unsigned char)*s))
            d = tolower((unsigned char)*s) - 'a' + 10;
        else
            return 0;
        if (!over) {
            v = v * base + d;
            // "x7fffffff" is the largest value accepted and "x80000000" is out of range. Once the
            // flag is set v stops growing, so long input cannot overflow it.
            if (v > INT32_MAX) over = true;
        }
    }
    if (over) return -1;
    *out = v;
    return 1;
}

static bool digits(const char **p, int n, int *out) {
    int v = 0;
    for (int i = 0; i < n; i++) {
        char c = (*p)[i];
        // The terminating zero is no digit either, so a short text fails here before anything
        // beyond its end is read.
        if (!isdigit((unsigned char)c)) return false;
        v = v * 10 + (c - '0');
    }
    *p += n;
    *out = v;
    return true;
}

static const char *skip_spaces(const char *p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

// yyyy-mm-ddThh:mm:ss with an optional Z or +hh[:]mm / -hh[:]mm. *zoned tells
// whether a zone was written; *zone is then its correction.
static bool iso_form(const char *text, struct tm *tm, bool *zoned, long *zone, int *zh, int *zm) {
    // Only the shape is checked here. Month 13 passes, and the caller then reports it as out of
    // range instead of trying the free formats.
    const char *p = skip_spaces(text);
    int year, mon, day, hour, min, sec;
    if (!digits(&p, 4, &year) || *p++ != '-') return false;
    if (!digits(&p, 2, &mon) || *p++ != '-') return false;
    if (!digits(&p, 2, &day)) return false;
    p = skip_spaces(p);
    // Upper case only, as is the Z below: this parser sees the original text, not the lowercased
    // copy.
    if (*p++ != 'T') return false;
    p = skip_spaces(p);
    if (!digits(&p, 2, &hour) || *p++ != ':') return false;
    if (!digits(&p, 2, &min) || *p++ != ':') return false;
    if (!digits(&p, 2, &sec)) return false;
    p = skip_spaces(p);
    *zoned = false;
    *zone = 0;
    *zh = *zm = 0;
    if (*p == 'Z') {
        *zoned = true;
        p++;
    } else if (*p == '+' || *p == '-') {
        // UTC is the written time plus the seconds west, so "-05:00" yields +18000 and "+02:00"
        // yields -7200.
        bool west = *p == '-';
        p++;
        if (!digits(&p, 2, zh)) return false;
        if (*p == ':') p++;
        if (!digits(&p, 2, zm)) return false;
        *zoned = true;
        *zone = ((long)*zh * 60 + *zm) * 60 * (west ? 1 : -1);
    }
    p = skip_spaces(p);
    if (*p != '\0') return false;
    // Clears the members that the text does not supply.
    memset(tm, 0, sizeof *tm);
    tm->tm_year = year - 1900;
    tm->tm_mon = mon - 1;
    tm->tm_mday = day;
    tm->tm_hour = hour;
    tm->tm_min = min;
    tm->tm_sec = sec;
    return true;
}

// Needed before mkgmtime, which would turn February 30 into a March date without complaint.
// Negative times need no test, as the ISO fields come from plain digits.
static bool calendar_ok(const struct tm *tm) {
    static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (tm->tm_mon < 0 || tm->tm_mon > 11) return false;
    int last = mdays[tm->tm_mon] + (tm->tm_mon == 1 && leap_year((long)tm->tm_year + 1900) ? 1 : 0);
    return tm->tm_mday >= 1 && tm->tm_mday <= last && tm->tm_hour <= 23 && tm->tm_min <= 59 &&
           tm->tm_sec <= 59;
}

static int32_t fail(int err) {
    errno = err;
    return BAD_TIME;
}

// The 32-bit limit is applied here, at the end, so intermediate sums may lie outside it.
static int32_t done(long secs) {
    if (!in_range(secs)) return fail(ERANGE);
    errno = 0;
    return (int32_t)secs;
}

// Forms are tried from strict to loose: raw numbers, then ISO, then the free formats. A text
// recognized by one of the first two is decided there, even when its value is refused.
int32_t dtparse_parse(const char *text) {
    if (!text) return fail(EINVAL);
    long raw;
    int rc = raw_form(text, &raw);
    if (rc > 0) return done(raw);
    if (rc < 0) return fail(ERANGE);
    size_t len = strlen(text);
    // Leaves room for the terminating zero in buf. Raw forms were handled above, so this limit
    // does not apply to them.
    if (len >= 100) return fail(EINVAL);

    if (dtp_trace) printf("checking %s for ISO format\n", text);
    struct tm tm;
    bool zoned;
    long zone;
    int zh, zm;
    if (iso_form(text, &tm, &zoned, &zone, &zh, &zm)) {
        if (dtp_trace)
            printf("matched for ISO %.4d-%.2d-%.2dT%.2d:%.2d:%.2d tzcorr=%d\n", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)zone);
        if (!zoned) {
            // Without a zone the fields are local time.
            dtp.zone = -1;
            long secs;
            if (!local_seconds(&tm, &secs)) return fail(ERANGE);
            return done(secs);
        }
        dtp.zone = zone;
        // Two digits allow offsets up to 99:99, so the zone's hours and minutes are limited here
        // along with the date.
        if (!calendar_ok(&tm) || zh > 23 || zm > 59) return fail(ERANGE);
        return done(mkgmtime(&tm) + zone);
    }

    // Free formats: lowercased, leading blanks skipped, today's local date.
    char buf[100];
    // Runs up to and including len, so the terminating zero is copied too.
    for (size_t i = 0; i <= len; i++) buf[i] = (char)tolower((unsigned char)text[i]);
    const char *start = skip_blanks(buf);
    time_t now = time(nullptr);
    struct tm today;
    if (!localtime_r(&now, &today)) return fail(EINVAL);
    // A date without a time means local midnight, and a relative form counts from today's
    // midnight.
    today.tm_sec = today.tm_min = today.tm_hour = 0;

    bool found = false;
    const int nrows = (int)(sizeof top_rows / sizeof top_rows[0]);
    for (int i = 0; i < nrows && !found; i++) {
        if (dtp_trace) printf("format: %d\n", i);
        // Clears what the previous parse left behind; run_row restores the state by itself when a
        // row fails.
        dtp.zone = -1;
        dtp.rdays = dtp.rhours = dtp.rminutes = dtp.rseconds = 0;
        dtp.relative = 0;
        dtp.sign = 0;
        tm = today;
        const char *p = start;
        found = run_row(top_rows[i], &p, &tm);
    }
    if (!found) return fail(EINVAL);

    long secs;
    if (!local_seconds(&tm, &secs)) return fail(EINVAL);
    if (dtp.zone != -1) {
        // tm_gmtoff counts seconds east, hence the minus sign. The fields were converted as local
        // time, so the difference between the zones is added: for "est" on a machine one hour
        // east, 18000 + 3600 = 21600 seconds.
        long local_west = -(long)tm.tm_gmtoff;  // the offset in force at that time
        if (dtp_trace) {
            printf("Local tz info: timezone=%ld, altzone=%ld, daylight=%d\n", (long)timezone,
                   (long)timezone - 3600, daylight);
            printf("Local timezone = %ld\n", local_west);
            printf("Entered timezone = %d\n", (int)dtp.zone);
        }
        secs += dtp.zone - local_west;
    }
    // Days count as 24 hours: "+1:2:3:4" adds 4 + 60 * (3 + 60 * (2 + 24)) = 93784 seconds.
    if (dtp.relative) secs += dtp.rseconds + 60 * (dtp.rminutes + 60 * (dtp.rhours + 24 * dtp.rdays));
    return done(secs);
}

// ---------------------------------------------------------------------------
// Test drivers

static std::string ctime_text(long secs) {
    // ctime_r needs at least 26 bytes. Its text ends in a newline, which is why callers print it
    // without adding one.
    char buf[64];
    time_t t = (time_t)secs;
    if (!ctime_r(&t, buf)) return "*** unknown error\n";
    return buf;
}

static const char *error_text(int err) {
    if (err == EINVAL) return "*** input error";
    if (err == ERANGE) return "*** date out of range";
    return "*** unknown error";
}

// A decimal number with an optional sign, overflow-checked.
static bool long_arg(const char *s, long *out) {
    if (!s || !*s) return false;
    char *end;
    // strtol reports overflow only through errno and does not clear it, so an old error would
    // otherwise count as a failure.
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

int dtparse_test_loop(int argc, char **argv) {
    long start, end, incr;
    // LONG_MIN is refused because a negative step is negated below, and this value has no positive
    // counterpart.
    if (argc != 5 || !long_arg(argv[2], &start) || !long_arg(argv[3], &end) || !long_arg(argv[4], &incr) ||
        incr == 0 || incr == LONG_MIN) {
        printf("Usage: %s [-l start end incr]|[file]\n", argc > 0 && argv[0] ? argv[0] : "");
        return 1;
    }
    // A negative step asks for each time to be printed; the loop itself always counts upward, up
    // to but not including end.
    bool verbose = incr < 0;
    if (verbose) incr = -incr;
    for (long v = start; v < end && v >= 0;) {
        std::string text = ctime_text(v);
        if (verbose) printf("%.8lx  %s", (unsigned long)v, text.c_str());
        int32_t back = dtparse_parse(text.c_str());
        // Both tests are needed: the result alone cannot tell an error from a time, and errno
        // alone would miss a wrong conversion.
        if (errno != 0 || back != v) {
            printf("Time conversion failed, %ld != %ld != %s", v, (long)back, text.c_str());
            return 1;
        }
        // Tested before adding, because signed overflow is undefined.
        if (incr > LONG_MAX - v) break;
        v += incr;
    }
    return 0;
}

const char *dtparse_test(int argc, char **argv) {
    // Static so that the returned pointer outlives the call; the next "-t" call overwrites the
    // text.
    static std::string result;
    if (getenv("ZEM_DTP_DEBUG")) dtp_trace = 1;
    if (argc < 2 || !argv || !argv[1]) return "No interactive test support in this build";
    const char *arg = argv[1];
    if (strcmp(arg, "-l") == 0)
        return dtparse_test_loop(argc, argv) == 0 ? "Passed looptest" : "Failed looptest";
    if (argc == 3 && strcmp(arg, "-t") == 0) {
        int32_t t = dtparse_parse(argv[2]);
        // Saved at once, since the calls that build the text may change errno.
        int err = errno;
        result = err == 0 ? ctime_text(t) : error_text(err);
        return result.c_str();
    }
    if (strcmp(arg, "-d") == 0) {
        dtp_trace = !dtp_trace;
        return "";
    }
    if (strcmp(arg, "-") == 0) return "No interactive test support in this build";

    // A FIFO or device is refused without waiting on it.
    int fd = fdio_open_regular(arg);
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        // When fdopen fails, the descriptor still belongs to this function. After success, fclose
        // closes it.
        if (fd >= 0) close(fd);
        return "Cannot open file";
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) != -1) {
        if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
        // Any line that starts with "q" ends the run, not only the single letter.
        if (line[0] == 'q') break;
        if (line[0] == '#') continue;
        if (strcmp(line, "debug") == 0) {
            dtp_trace = !dtp_trace;
            continue;
        }
        printf("%31s:\t", line);
        int32_t t = dtparse_parse(line);
        int err = errno;
        if (err == 0)
            printf("%s", ctime_text(t).c_str());
        else
            printf("%s\n", error_text(err));
    }
    // getline reuses and enlarges one buffer for the whole file, so it is freed once, after the
    // loop.
    free(line);
    fclose(f);
    return "";
}
