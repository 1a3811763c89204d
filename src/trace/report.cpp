// Problem lines that report a failure.
#include "trace/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "support/errs.h"
#include "trace/progname.h"

namespace tulk {

bool msgs_gate() { return (msgs || Vlvl >= 2) && Vlvl >= 0; }

thread_local const std::vector<uint32_t>* Vposition = nullptr;

namespace {

std::vector<uint32_t> last_position;  // that of the failure in exitstat, where it has one

}  // namespace

Outcome record(const Outcome& o) {
    if (o.err == 0) return o;
    if (Vposition != nullptr) {
        if (!last_position.empty() && *Vposition < last_position)
            return o;  // an earlier one: it does not count
        last_position = *Vposition;
    }
    exitstat = o.err;
    return o;
}

namespace {

// The text of a line, formatted on the stack, or in a block of its own when
// it is longer (a path may be far longer than any buffer).
class Text {
public:
    [[gnu::format(printf, 2, 0)]] Text(const char* fmt, va_list ap) {
        va_list again;
        va_copy(again, ap);
        const int n = std::vsnprintf(small_, sizeof small_, fmt, ap);
        if (n >= static_cast<int>(sizeof small_)) {
            big_ = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
            if (big_ != nullptr) std::vsnprintf(big_, static_cast<size_t>(n) + 1, fmt, again);
        }
        va_end(again);
    }
    ~Text() { std::free(big_); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    const char* str() const { return big_ != nullptr ? big_ : small_; }

private:
    char small_[512];
    char* big_ = nullptr;
};

}  // namespace

void Vreport(Gate g, int e, const char* fmt, ...) {
    const int keep = errno;
    va_list ap;
    va_start(ap, fmt);
    const Text text(fmt, ap);
    va_end(ap);
    Vpmsg(g.level, "%s: %s" VERR, pname, text.str(), VERRARGS(e));
    errno = keep;
}

void Vnote(Gate g, const char* fmt, ...) {
    const int keep = errno;
    va_list ap;
    va_start(ap, fmt);
    const Text text(fmt, ap);
    va_end(ap);
    Vpmsg(g.level, "%s: %s", pname, text.str());
    errno = keep;
}

}  // namespace tulk
