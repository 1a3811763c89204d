// The progress line: written past the trace, straight to the terminal.
#include "display/progress.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace tulk {

namespace {

constexpr int64_t second = 1000000000;
constexpr int64_t shown_after = second;  // a run shorter than this shows nothing
constexpr int64_t redrawn_every = second / 10;

// The counts, which the workers of --jobs add to at once; the line is drawn by
// one thread at a time, whichever comes when it is due.
struct Count {
    int64_t total = -1;             // the bytes of the whole run, where known
    std::atomic<int64_t> known{0};  // the bytes of the files begun so far
    std::atomic<int64_t> done{0};
    std::atomic<int64_t> files{0};
    int64_t start = 0;
    std::atomic<int64_t> drawn_at{0};
    std::atomic<bool> drawn{false};  // the line is on the terminal
    std::atomic_flag drawing = ATOMIC_FLAG_INIT;
    int columns = 80;
};
Count count;

int64_t now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * second + t.tv_nsec;
}

// 1234567 as "1.2 MiB".
std::string bytes(int64_t n) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024 && u < 5) v /= 1024, ++u;
    char text[32];
    std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return text;
}

void put(const std::string& text) {
    const ssize_t r = write(2, text.data(), text.size());
    (void)r;  // a line that can't be shown is not worth a report
}

void draw(int64_t at) {
    const int64_t done = count.done.load();
    const int64_t files = count.files.load();
    const double secs = static_cast<double>(at - count.start) / second;
    const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
    std::string line = bytes(done);
    const int64_t of = count.total >= 0 ? count.total : count.known.load();
    if (of > 0) line += " of " + bytes(of);
    char more[96];
    std::snprintf(more, sizeof more, ", %" PRId64 " file%s, %s/s", files, files == 1 ? "" : "s",
                  bytes(static_cast<int64_t>(rate)).c_str());
    line += more;
    if (count.total > done && rate > 0) {
        const int64_t left = static_cast<int64_t>(static_cast<double>(count.total - done) / rate);
        std::snprintf(more, sizeof more, ", %" PRId64 ":%02" PRId64 " left", left / 60, left % 60);
        line += more;
    }
    if (static_cast<int>(line.size()) >= count.columns) line.resize(static_cast<size_t>(count.columns - 1));
    put("\r" + line + "\033[K");
    count.drawn = true;
    count.drawn_at = at;
}

// Draws the line once the run has taken a second, at most ten times a second.
void tick() {
    const int64_t at = now();
    if (at - count.start < shown_after || at - count.drawn_at.load() < redrawn_every) return;
    if (count.drawing.test_and_set()) return;  // another thread draws it now
    draw(at);
    count.drawing.clear();
}

}  // namespace

void progress_start(int64_t total) {
    if (isatty(2) != 1) return;
    count.total = total;
    count.known = 0;
    count.done = 0;
    count.files = 0;
    count.drawn_at = 0;
    count.drawn = false;
    count.start = now();
    struct winsize ws;
    if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) count.columns = ws.ws_col;
    progress_on = true;
}

void progress_known(int64_t size) { count.known += size; }

void progress_bytes(int64_t n) {
    count.done += n;
    tick();
}

void progress_file() {
    ++count.files;
    tick();
}

void progress_clear() {
    if (!count.drawn.exchange(false)) return;
    put("\r\033[K");
}

void progress_end() {
    progress_clear();
    progress_on = false;
}

}  // namespace tulk
