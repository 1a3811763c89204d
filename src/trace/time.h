// Time stamps of trace lines and log headers, the traced clock calls and the traced sleep.
#pragma once
#include <sys/time.h>

#include <ctime>

namespace tulk {

extern struct timeval Vtim0, Vtimev;
extern struct timezone Vtimz, Vtimez;
extern char Vtims[32];
extern const char* Vtimy;
extern const char* Vtimp;
extern const char* Vtimm;
extern const char* Vtimh;
extern struct tm* Vtimep;
extern const char* Vtimezone;

const char* Vtime();
const char* Vtimstr(time_t t);
int d_gettod(struct timeval* tv, struct timezone* tz);
time_t d_time(time_t* p);
long d_timediff(struct timeval* d, const struct timeval* a, const struct timeval* b);
int d_sleep(int n);

}  // namespace tulk
