// Fuzzes what trace start-up reads from the environment: the trace option
// string in D_name or V_name (found with underscores not counted), TZ and
// the time stamps it turns to local time, and the settings VBS_SIZE,
// VBS_GLOBAL_LOCK, HEX_FMT and HEX_WORD; with trace arguments on the command
// line beside them.
//
// Input: 8 bytes of a time in seconds, then lines. The first line is argv[0].
// A line that begins with "%" is a command-line argument. A line whose first
// byte has its top bit set is a variable of a known name (bits 4 to 6 choose
// D_<program>, V_<program>, TZ, VBS_SIZE, VBS_GLOBAL_LOCK, HEX_FMT, HEX_WORD
// or d_<program>, which must never match), its underscores changed as the
// next byte says, with the rest of the line as its value. Any other line is
// an environment entry as it stands. Every "/" in a value becomes "_", so a
// log file or a zone file can only be a name in the scratch directory.
//
// Checked: the option string start-up took (the last trace argument before
// "--", else the first entry that matches D_<program>, else V_<program>, else
// "1"), the variable it came from, whether TZ was found, and the time stamp of
// the given time against the C library's own breakdown.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "harness.h"
#include "support/path.h"
#include "trace/init.h"
#include "trace/progname.h"
#include "trace/time.h"
#include "trace/trace.h"

extern char** environ;

namespace {

std::string strip(const std::string& s) {
    std::string r;
    for (char c : s)
        if (c != '_') r.push_back(c);
    return r;
}

// The lookup's rule: letters compare exactly, underscores do not count,
// except that neither the name nor the entry's name may end in one.
const char* lookup(const std::vector<char*>& env, const std::string& name) {
    if (!name.empty() && name.back() == '_') return nullptr;
    for (char* e : env) {
        if (e == nullptr) break;
        const char* eq = std::strchr(e, '=');
        if (eq == nullptr) continue;
        const std::string key(e, static_cast<size_t>(eq - e));
        if (!key.empty() && key.back() == '_') continue;
        if (strip(key) == strip(name)) return eq + 1;
    }
    return nullptr;
}

std::string underscores(std::string name, unsigned how) {
    if (how & 1) name = strip(name);
    if (how & 2) {
        std::string twice;
        for (char c : name) twice += c == '_' ? std::string("__") : std::string(1, c);
        name = twice;
    }
    if ((how & 4) && name.size() > 1) name.insert(1, "_");
    if (how & 8) name.insert(0, "_");
    if (how & 16) name.push_back('_');
    return name;
}

std::string expected_stamp(time_t t, bool local) {
    struct tm tm;
    const bool ok = local ? localtime_r(&t, &tm) != nullptr : gmtime_r(&t, &tm) != nullptr;
    const long long year = ok ? tm.tm_year + 1900LL : -1;
    if (year < 0 || year > 9999) return "0000/00/00 00:00:00";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%4d/%02d/%02d %02d:%02d:%02d", static_cast<int>(year), tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The breakdown in UTC is the system's own arithmetic: it must agree with the C library's.
void check_utc(time_t t) {
    struct tm want;
    if (gmtime_r(&t, &want) == nullptr) return;
    const struct tm* got = tulk::Vtimep;
    if (got == nullptr) fuzzsup::fail("environ: no breakdown of %lld in UTC", static_cast<long long>(t));
    if (got->tm_year != want.tm_year || got->tm_mon != want.tm_mon || got->tm_mday != want.tm_mday ||
        got->tm_hour != want.tm_hour || got->tm_min != want.tm_min || got->tm_sec != want.tm_sec ||
        got->tm_wday != want.tm_wday || got->tm_yday != want.tm_yday)
        fuzzsup::fail("environ: %lld in UTC is year %d day %d (weekday %d), not year %d day %d (weekday %d)",
                      static_cast<long long>(t), got->tm_year, got->tm_yday, got->tm_wday, want.tm_year,
                      want.tm_yday, want.tm_wday);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzsup::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsup::begin_input();
    int64_t when = 0;
    std::memcpy(&when, data, size < sizeof when ? size : sizeof when);
    fuzzsup::Reader in{data + (size < sizeof when ? size : sizeof when),
                       size < sizeof when ? 0 : size - sizeof when};

    std::string argv0 = in.until('\n');
    argv0.resize(std::strlen(argv0.c_str()));
    const std::string program = tulk::lastfld('/', argv0.c_str());

    // Zone files are looked for only in the scratch directory, where there are none.
    std::vector<std::string> entries = {"TZDIR=" + fuzzsup::scratch() + "/zoneinfo"};
    if (const char* path = std::getenv("PATH")) entries.push_back(std::string("PATH=") + path);
    const size_t fixed = entries.size();
    std::vector<std::string> args = {argv0};
    constexpr const char* kinds[] = {"D_",      "V_",       "TZ", "VBS_SIZE", "VBS_GLOBAL_LOCK",
                                     "HEX_FMT", "HEX_WORD", "d_"};
    while (in.more() && entries.size() < fixed + 8) {
        std::string line = in.until('\n');
        line.resize(std::strlen(line.c_str()));
        if (line.empty()) continue;
        const auto first = static_cast<unsigned char>(line[0]);
        if (line[0] == '%') {
            args.push_back(fuzzsup::contained(line));
            continue;
        }
        std::string name, value;
        if (first & 0x80) {
            const int kind = first >> 4 & 7;
            name = kinds[kind];
            if (kind == 0 || kind == 1 || kind == 7) name += program;
            name = underscores(name, line.size() > 1 ? static_cast<unsigned char>(line[1]) : 0);
            value = line.size() > 2 ? line.substr(2) : "";
        } else {
            const size_t eq = line.find('=');
            name = line.substr(0, eq);
            value = eq == std::string::npos ? "" : line.substr(eq + 1);
            if (eq == std::string::npos) {
                entries.push_back(name);  // an entry without "=" matches nothing
                continue;
            }
        }
        for (char& c : value)
            if (c == '/') c = '_';
        entries.push_back(name + "=" + value);
    }
    std::vector<char*> env;
    for (std::string& e : entries) env.push_back(e.data());
    env.push_back(nullptr);

    // What start-up must find.
    const std::string d_name = "D_" + program, v_name = "V_" + program;
    const bool plain = d_name.find('=') == std::string::npos;  // a name with "=" in it is not judged here
    const char* d_val = lookup(env, d_name);
    const char* v_val = lookup(env, v_name);
    std::string want = d_val ? d_val : v_val ? v_val : "1";
    for (const std::string& a : args)
        if (&a != &args[0] && a.size() >= 2 && std::strchr("DVdv", a[1]) != nullptr)
            want = a.size() > 2 ? a.substr(2) : "2";

    char** saved = environ;
    environ = env.data();
    tzset();
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    tulk::Vinit(static_cast<int>(args.size()), argv.data());

    using tulk::Voptstr;
    if (plain) {
        if (Voptstr.v == nullptr || want != Voptstr.v)
            fuzzsup::fail("environ: the trace option string is \"%s\", not \"%s\"", tulk::nz(Voptstr.v),
                          want.c_str());
        const char* var = d_val ? tulk::Venvar1 : v_val ? tulk::Venvar2 : nullptr;
        if ((var == nullptr) != (tulk::Venvvar == nullptr) ||
            (var != nullptr && std::strcmp(var, tulk::Venvvar) != 0))
            fuzzsup::fail("environ: the string came from \"%s\", not \"%s\"", tulk::nz(tulk::Venvvar),
                          tulk::nz(var));
    }
    // TZ is looked up by the option parser, which an empty string does not start.
    const bool parsed = plain ? !want.empty() : Voptstr.v != nullptr && Voptstr.l > 0;
    const char* tz = parsed ? lookup(env, "TZ") : nullptr;
    if (tulk::Vtimezone != tz)
        fuzzsup::fail("environ: TZ found as \"%s\", not \"%s\"", tulk::nz(tulk::Vtimezone), tulk::nz(tz));

    // The time stamp of the given time, in the zone start-up chose.
    const auto t = static_cast<time_t>(when);
    const char* h = tulk::Vtimstr(t);
    const std::string stamp = expected_stamp(t, tz != nullptr);
    if (stamp != tulk::Vtims)
        fuzzsup::fail("environ: %lld is stamped \"%s\", not \"%s\" (TZ %s)", static_cast<long long>(when),
                      tulk::Vtims, stamp.c_str(), tz ? tz : "unset");
    if (h != tulk::Vtims + 11 || tulk::Vtimy != tulk::Vtims + 2 || tulk::Vtimm != tulk::Vtims + 5)
        fuzzsup::fail("environ: the parts of the time stamp point elsewhere");
    if (tz == nullptr) check_utc(t);

    environ = saved;
    tzset();
    fuzzsup::end_input();
    return 0;
}
