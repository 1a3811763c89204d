// Fuzzes the backup option string together with the building and cutting of backup names.
// Input: one flag byte (bit 0: trace at full level), the option string up to a newline,
// then the path. Buffers are sized exactly as the rotation and the search size them, so
// AddressSanitizer sees any overrun; names cut back by the restore rule must give the
// original path wherever the style promises it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backup/backup.h"
#include "backup/bpopt.h"
#include "backup/restore.h"
#include "support/errs.h"
#include "trace/trace.h"

using namespace tulk;

namespace {

void reset_settings() {
    bpstyle = '-';
    backups = -1;
    bpsufnum = -1;
    std::memset(bpsuffix, 0, sizeof bpsuffix);
}

[[noreturn]] void fail(const char* what, const std::string& path, const std::string& name) {
    std::fprintf(stderr, "%s: style '%c' suffix \"%s\" sufnum %d path \"%s\" name \"%s\"\n", what, bpstyle,
                 bpsuffix, bpsufnum, path.c_str(), name.c_str());
    std::abort();
}

using Builder = int (*)(char*, int, const char*, const Vframe*);

// Builds into a heap buffer of exactly the size the callers allocate.
bool build(Builder fn, const std::string& path, std::string& out) {
    const int size = bpnamesize(path.c_str());
    if (size <= 0) fail("no size", path, "");
    char* buf = static_cast<char*>(std::malloc(size));
    const bool ok = fn(buf, size, path.c_str(), &Vf) == 0;
    if (ok) {
        if (std::strlen(buf) >= static_cast<size_t>(size)) fail("unterminated", path, "");
        out = buf;
    }
    std::free(buf);
    return ok;
}

std::string cut(const std::string& name) {
    std::string s = name;
    if (rscut(s.data(), &Vf) != 0) fail("cut refused", name, s);
    return s.c_str();
}

size_t field_start(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

bool all_digits(const std::string& s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A numbered name is path + style + "1", or path with its number raised by one.
void check_numbered(const std::string& path, const std::string& name) {
    const std::string one = path + bpstyle + "1";
    if (name == one) return;
    const size_t at = name.rfind(bpstyle);
    if (at == std::string::npos || !all_digits(name.substr(at + 1))) fail("not numbered", path, name);
    const std::string prefix = name.substr(0, at + 1);
    if (path.compare(0, prefix.size(), prefix) != 0) fail("numbered prefix", path, name);
    const std::string digits = path.substr(prefix.size());
    if (!all_digits(digits)) fail("numbered from a non-number", path, name);
    const long long was = digits.empty() ? 0 : std::atoll(digits.c_str());
    if (std::atoll(name.c_str() + at + 1) != was + 1) fail("number not raised", path, name);
}

void check_names(const std::string& path) {
    const size_t field = field_start(path);
    const bool field_empty = field == path.size();
    const char style = bpstyle;
    const std::string suffix = bpsuffix;
    std::string next;

    // The rotation's names.
    if (!build(bpname, path, next)) {
        if (style == '#' || style == '-' || style == '*' || style == '.' || style == ';')
            fail("backup name refused", path, "");
    } else if (style == '#') {
        if (next != path.substr(0, field) + "#" + path.substr(field)) fail("hash name", path, next);
    } else if (style != '-' && bpsufnum > 0) {
        check_numbered(path, next);
    } else if (next != path + style + suffix) {
        fail("suffix name", path, next);
    }

    // The search's names, and the cut back to the path.
    if (!build(rsname, path, next)) {
        if (style != ';') fail("restore name refused", path, "");
        std::string s = path;
        if (rscut(s.data(), &Vf) == 0) fail("cut not refused", path, s);
        return;
    }
    bool promised = !field_empty;
    if (style == '#') promised = promised && path[field] != '#';
    else if (suffix.empty()) promised = promised && path.back() != style;
    const std::string back = cut(next);
    if (promised && back != path) fail("cut does not give the path back", path, next);
    if (back.size() > next.size()) fail("cut made the name longer", path, next);
}

FILE* devnull() {
    static FILE* f = std::fopen("/dev/null", "w");
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool trace = data[0] & 1;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nl = rest.find('\n');
    std::string opt = rest.substr(0, nl);
    std::string path = nl == std::string::npos ? "f" : rest.substr(nl + 1);
    opt = opt.c_str();  // C strings end at the first NUL
    path = path.c_str();

    reset_settings();
    Vout = devnull();
    Vlvl = trace ? 7 : 0;
    bpopt(opt.c_str());
    if (bpsuffix[15] != '\0') fail("suffix not terminated", path, "");
    if (std::strlen(bpsuffix) > 15) fail("suffix too long", path, "");
    if (backups < -1) fail("negative limit", path, "");

    check_names(path);
    // And once more with numbering, which the option string alone reaches rarely.
    if (bpstyle != '#' && bpsufnum <= 0) {
        bpsufnum = 3;
        check_names(path);
    }
    Vlvl = 1;
    return 0;
}
