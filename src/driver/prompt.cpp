// The overwrite prompt: a question on standard output, one line of answer.
#include "driver/prompt.h"

#include <cstdio>

#include "display/dsp.h"
#include "display/progress.h"
#include "display/shown.h"
#include "trace/trace.h"

namespace tulk {

namespace {

constexpr bool is_yes(int c) { return c == 'y' || c == 'Y' || c == 'j' || c == 'J' || c == 'o' || c == 'O'; }

}  // namespace

int ia(const char* path) {
    Frame f("ia");
    if (path == nullptr) path = "";
    V_TRACE(6, &f, "Called for file \"%s\"", path);
    if (progress_on) progress_clear();
    std::fputs("Overwrite ", stdout);
    put_shown(stdout, path);
    std::fputs("? ", stdout);
    std::fflush(stdout);
    int c = std::getchar();
    const bool yes = is_yes(c);
    V_TRACE(5, &f, "User answered '%c'", dsp(c == EOF ? '\n' : c));
    // Drop the rest of the answer line so the next prompt reads a fresh one.
    while (c != '\n' && c != EOF) c = std::getchar();
    return yes ? 1 : 0;
}

}  // namespace tulk
