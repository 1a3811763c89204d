// Time stamps of trace lines and log headers, and the traced clock calls.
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

static struct tm Vtimetm;

// The ctime text of t without its newline, for the clock trace lines.
static const char* ctime24(time_t t, char (&buf)[64]) {
    if (!ctime_r(&t, buf)) return "";
    buf[strcspn(buf, "\n")] = '\0';
    return buf;
}

const char* Vtimstr(time_t t) {
    struct tm* tm = Vtimezone ? localtime_r(&t, &Vtimetm) : gmtime_r(&t, &Vtimetm);
    Vtimep = tm;
    const long long year = tm ? tm->tm_year + 1900LL : -1;
    if (year >= 0 && year <= 9999) {
        using u8 = unsigned char;
        snprintf(Vtims, sizeof Vtims, "%4d/%02d/%02d %02d:%02d:%02d", static_cast<unsigned short>(year),
                 u8(tm->tm_mon + 1), u8(tm->tm_mday), u8(tm->tm_hour), u8(tm->tm_min), u8(tm->tm_sec));
    } else { // a time the calendar text cannot show in four year digits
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

} // namespace tulk
