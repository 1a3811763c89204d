// Time stamps of trace lines and log headers, the traced clock calls and the traced sleep.
#include "trace/time.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "trace/trace.h"

namespace tulk {

struct timeval Vtim0 = {}, Vtimev = {};
struct timezone Vtimz = {}, Vtimez = {};
char Vtims[32] = "";
const char* Vtimy = nullptr;
const char* Vtimp = "";
const char* Vtimm = nullptr;
const char* Vtimh = nullptr;
struct tm* Vtimep = nullptr;
const char* Vtimezone = nullptr;

namespace {

struct tm Vtimetm;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
long long Vdays(long long y, int m, int d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

// Breaks t down in UTC by arithmetic alone: the library's conversion would first
// load the zone files, a cost every start of the program would pay.
struct tm* Vutc(time_t t, struct tm* tm) {
    const long long secs = t;
    long long days = secs / 86400, rest = secs % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const int mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int mon = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const long long year = yoe + era * 400 + (mon <= 2);
    if (year - 1900 < INT_MIN || year - 1900 > INT_MAX) return nullptr;
    *tm = {};
    tm->tm_year = static_cast<int>(year - 1900);
    tm->tm_mon = mon - 1;
    tm->tm_mday = mday;
    tm->tm_hour = static_cast<int>(rest / 3600);
    tm->tm_min = static_cast<int>(rest / 60 % 60);
    tm->tm_sec = static_cast<int>(rest % 60);
    tm->tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);
    tm->tm_yday = static_cast<int>(days - Vdays(year, 1, 1));
    tm->tm_zone = "GMT";
    return tm;
}

// The ctime text of t without its newline, for the clock trace lines.
const char* ctime24(time_t t, char (&buf)[64]) {
    if (!ctime_r(&t, buf)) return "";
    buf[strcspn(buf, "\n")] = '\0';
    return buf;
}

}  // namespace

const char* Vtimstr(time_t t) {
    struct tm* tm = Vtimezone ? localtime_r(&t, &Vtimetm) : Vutc(t, &Vtimetm);
    Vtimep = tm;
    const long long year = tm ? tm->tm_year + 1900LL : -1;
    if (year >= 0 && year <= 9999) {
        // Narrow types let the compiler see that the text always fits Vtims.
        using u8 = unsigned char;
        snprintf(Vtims, sizeof Vtims, "%4d/%02d/%02d %02d:%02d:%02d", static_cast<unsigned short>(year),
                 u8(tm->tm_mon + 1), u8(tm->tm_mday), u8(tm->tm_hour), u8(tm->tm_min), u8(tm->tm_sec));
    } else {  // a time the calendar text cannot show in four year digits
        snprintf(Vtims, sizeof Vtims, "%s", "0000/00/00 00:00:00");
    }
    Vtimy = Vtimp = Vtims + 2;
    Vtimm = Vtims + 5;
    Vtimh = Vtims + 11;
    return Vtimh;
}

const char* Vtime() {
    d_gettod(&Vtimev, &Vtimez);
    return Vtimstr(Vtimev.tv_sec);
}

int d_gettod(struct timeval* tv, struct timezone* tz) {
    const int r = gettimeofday(tv, tz);
    if (Von(7)) {
        char buf[64];
        Vdmsg(&Vf, 7, "gettimeofday(" VPTR "," VPTR ")=%u=%s", Vaddr(tv), Vaddr(tz),
              static_cast<unsigned>(tv->tv_sec), ctime24(tv->tv_sec, buf));
    }
    return r;
}

time_t d_time(time_t* p) {
    d_gettod(&Vtimev, &Vtimez);
    const time_t t = Vtimev.tv_sec;
    if (p) *p = t;
    if (Von(7)) {
        char buf[64];
        Vdmsg(&Vf, 7, "time(" VPTR ")=%u=%s", Vaddr(p), static_cast<unsigned>(t), ctime24(t, buf));
    }
    return t;
}

long d_timediff(struct timeval* d, const struct timeval* a, const struct timeval* b) {
    d->tv_sec = b->tv_sec - a->tv_sec;
    d->tv_usec = b->tv_usec - a->tv_usec;
    if (d->tv_usec < 0) {
        d->tv_sec -= 1;
        d->tv_usec += 1000000;
    }
    return static_cast<long>(d->tv_sec);
}

int d_sleep(int n) {
    if (n < Vminsleep) {
        V_TRACEL('S', 3, &Vf, "Sleep(%d) called.", n);
        return 0;
    }
    V_TRACEL('S', 5, &Vf, "sleep(%d) at %s.", n, Vtime());
    const int r = static_cast<int>(sleep(static_cast<unsigned>(n)));
    V_TRACEL('S', 6, &Vf, "%s sleep(%d)=%d", Vtime(), n, r);
    return r;
}

}  // namespace tulk
