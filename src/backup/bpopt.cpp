// Backup settings, the backup option string and the limit rule.
#include "backup/bpopt.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "display/dsp.h"
#include "trace/env.h"
#include "trace/trace.h"

namespace tulk {

char bpstyle = '-';
int32_t backups = -1;
int32_t bpsufnum = -1;
char bpsuffix[16] = {};
const char* bprefused = nullptr;

namespace {

// The last string whose style bpopt did not recognise: handing it over again would only
// repeat the same report.
const char* bprejected = nullptr;

// A suffix that would name a backup outside its file's directory, or as the
// directory itself: one with a "/", or "." or "..".
bool suffix_refused(const char* suffix) {
    return std::strchr(suffix, '/') != nullptr || std::strcmp(suffix, ".") == 0 ||
           std::strcmp(suffix, "..") == 0;
}

constexpr int suffix_max = sizeof bpsuffix - 1;  // the last byte always stays NUL

bool isdigit_c(char c) { return c >= '0' && c <= '9'; }

// The number at the start of the suffix as sscanf "%d" reads it (blanks, a sign, digits),
// or -1 when there is none. A number beyond the int range is pinned to it instead of
// overflowing: a huge one to INT_MAX, a hugely negative one to -1 (no number).
int32_t suffix_number(const char* suffix) {
    char* end = nullptr;
    const long long wide = std::strtoll(suffix, &end, 10);
    if (end == suffix || wide < INT_MIN) return -1;
    return wide > INT_MAX ? INT_MAX : static_cast<int32_t>(wide);
}

}  // namespace

int bpopt(const char* s) {
    Frame f("bpopt");
    V_TRACE(6, &f, "Called for \"%s\"", s ? s : "");

    if (s) {
        const char* const text = s;
        // The count: leading digits, pinned at INT_MAX rather than overflowing.
        int count = 0;
        int digits = 0;
        for (; isdigit_c(*s); ++s) {
            const int d = *s - '0';
            count = count > (INT_MAX - d) / 10 ? INT_MAX : count * 10 + d;
            ++digits;
            V_TRACE(5, &f, "DIGIT %d: c='%c' i=%d p=\"%s\"", digits, *s, count, s);
        }

        const size_t rest = std::strlen(s);
        const int copylen = rest >= suffix_max ? suffix_max : static_cast<int>(rest);
        const char style = *s;
        V_TRACE(5, &f, "Count %d: c='%c' l=%d p=\"%s\"", digits, dsp(style), copylen, s);
        const char* suffix = style ? s + 1 : s;

        if (style != '\0' && std::strchr("#*-.;", style) != nullptr && suffix_refused(suffix)) {
            V_TRACE(2, &f, "Refused backup suffix \"%s\"", suffix);
            bprefused = text;
            errno = EINVAL;
            return -1;
        }
        switch (style) {
        case '#':
            bprefused = nullptr;
            std::memcpy(bpsuffix, suffix, copylen);
            bpstyle = '#';
            backups = digits ? count : 8;
            V_TRACE(3, &f, "Limit of %d backups for '%c' style, suffix=\"%s\".", backups, dsp(bpstyle),
                    bpsuffix);
            break;
        case '*':
        case '-':
        case '.':
        case ';':
            bprefused = nullptr;
            std::memcpy(bpsuffix, suffix, copylen);
            bpstyle = style;
            bpsufnum = suffix_number(bpsuffix);
            V_TRACE(5, &f, "bpsufnum: %d bpsuffix=%s", bpsufnum, dsps(bpsuffix, copylen));
            if (bpsufnum >= 0) {
                // A number as suffix is the limit; a leading count is then ignored.
                backups = bpsufnum;
                bpsuffix[0] = '\0';
            } else {
                backups = digits ? count : 1;
            }
            V_TRACE(3, &f, "Limit of %d backups for '%c' style, suffix=\"%s\".", backups, dsp(bpstyle),
                    bpsuffix);
            break;
        case '\0':
            // A count alone sets the limit in the style and suffix as they are;
            // an empty string changes nothing, as --backup without one.
            if (digits) {
                bprefused = nullptr;
                backups = count;
                V_TRACE(3, &f, "Limit of %d backups for '%c' style, suffix=\"%s\".", backups, dsp(bpstyle),
                        bpsuffix);
            }
            break;
        default:
            V_TRACE(1, &f, "Unknown backup style '%c' in \"%s\"", dsp(style), suffix);
            bprejected = text;
            break;
        }
    }

    V_TRACE(5, &f, "Backup style='%c' backups=%d suffix=\"%s\".", bpstyle, backups, bpsuffix);
    return 0;
}

void bplimit(const Vframe* frame) {
    if (backups >= 0) return;
    if (const char* env = d_getenv("BACKUP")) {
        V_TRACE(5, frame, "BACKUP=\"%s\"", env);
        if (env != bprejected) bpopt(env);
    }
    // Unset, or a style bpopt did not recognise: a typo must not switch backups off.
    if (backups < 0) backups = 8;
    V_TRACE(3, frame, "Limit: %d backups.", backups);
}

}  // namespace tulk
