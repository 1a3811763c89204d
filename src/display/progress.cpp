// The progress line: written past the trace, straight to the terminal.
#include "display/progress.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>

namespace tulk {

namespace {

constexpr int64_t second = 1000000000;
constexpr int64_t shown_after = second;  // a run shorter than this shows no line while it runs
constexpr int64_t redrawn_every = second / 10;

// The counts, which the workers of --jobs add to at once; the line is drawn by
// one thread at a time, whichever comes when it is due.
struct Count {
    ProgressBytes bytes = ProgressBytes::none;
    ProgressTally total;  // the count ahead of the work
    std::atomic<bool> counting{false};
    std::atomic<int64_t> known{0};  // the bytes of the files begun so far
    std::atomic<int64_t> done{0};
    std::atomic<int64_t> files{0};
    int64_t start = 0;             // of the run, the count included
    std::atomic<int64_t> work{0};  // of the work, once counted
    std::atomic<int64_t> drawn_at{0};
    bool drawn = false;   // the line is on the terminal (under the lock)
    std::mutex terminal;  // the line's writes, one thread at a time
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

// Whole seconds as "m:ss", or "h:mm:ss" from an hour.
std::string clock_text(int64_t s) {
    char text[48];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, s / 3600, s / 60 % 60,
                      s % 60);
    else std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, s / 60, s % 60);
    return text;
}

std::string files_text(int64_t n, int64_t of) {
    std::string t = std::to_string(n);
    if (of > n) t += " of " + std::to_string(of);
    return t + (std::max(n, of) == 1 ? " file" : " files");
}

// Whether the share done is measured in bytes: a copy's from the start, those
// of a run that links or renames where it can once it has copied some.
bool by_bytes(const ProgressView& v) {
    return v.bytes != ProgressBytes::none && v.bytes_total > 0 &&
           (v.bytes == ProgressBytes::always || v.bytes_done > 0);
}

// The share of the work done, 0 to 1, or -1 where it is not known: the count
// is running or could not see everything, or more bytes came than it found
// (a stream, a file that grew) while the run goes on.
double share(const ProgressView& v, bool summary) {
    if (v.counting || !v.whole) return -1;
    if (!summary && v.bytes != ProgressBytes::none && v.bytes_done > v.bytes_total) return -1;
    double s;
    if (by_bytes(v)) s = static_cast<double>(v.bytes_done) / static_cast<double>(v.bytes_total);
    else if (v.files_total > 0) s = static_cast<double>(v.files_done) / static_cast<double>(v.files_total);
    else return -1;
    return std::min(s, 1.0);
}

// The share as a percent: 100 only once every file is done, whatever the bytes.
int percent(const ProgressView& v, double s) {
    const int pc = static_cast<int>(s * 100);
    return pc >= 100 && v.files_done < v.files_total ? 99 : pc;
}

void put(const std::string& text) {
    const ssize_t r = write(2, text.data(), text.size());
    (void)r;  // a line that can't be shown is not worth a report
}

// A line drawn over the one before: built by appending, which the optimiser
// of the release build does not misread as an overlapping copy.
void put_line(const std::string& text, const char* end) {
    std::string out = "\r";
    out += text;
    out += end;
    put(out);
}

ProgressView view(int64_t at) {
    ProgressView v;
    v.counting = count.counting.load();
    v.whole = count.total.whole;
    v.bytes = count.bytes;
    v.files_total = count.total.files;
    v.bytes_total = std::max(count.total.bytes, count.known.load());  // a file may have grown since
    v.files_done = count.files.load();
    v.bytes_done = count.done.load();
    const int64_t work = count.work.load();
    v.counted_ns = (work != 0 ? work : at) - count.start;
    v.work_ns = work != 0 ? at - work : 0;
    return v;
}

// Draws the line once the run has taken a second, at most ten times a second.
void tick() {
    const int64_t at = now();
    if (at - count.start < shown_after || at - count.drawn_at.load() < redrawn_every) return;
    std::unique_lock lock(count.terminal, std::try_to_lock);
    if (!lock.owns_lock()) return;  // another thread draws it now
    std::string line = progress_text(view(at), false);
    if (static_cast<int>(line.size()) >= count.columns) line.resize(static_cast<size_t>(count.columns - 1));
    put_line(line, "\033[K");
    count.drawn = true;
    count.drawn_at = at;
}

// The tally's ticks come from the count, whose totals grow as it goes.
ProgressTally* counting_into = nullptr;
void count_tick() {
    if (counting_into != nullptr) count.total = *counting_into;
    tick();
}

}  // namespace

std::string progress_text(const ProgressView& v, bool summary) {
    const bool show_bytes = v.bytes == ProgressBytes::always || v.bytes_done > 0;
    if (v.counting) {
        std::string t = "counting: " + files_text(v.files_total, 0);
        if (v.bytes != ProgressBytes::none) t += ", " + bytes(v.bytes_total);
        return t;
    }
    const double s = share(v, summary);
    std::string t;
    if (s >= 0) t = std::to_string(percent(v, s)) + "% ";
    if (show_bytes) {
        t += bytes(v.bytes_done);
        if (s >= 0 && by_bytes(v) && v.bytes_done < v.bytes_total) t += " of " + bytes(v.bytes_total);
        t += ", ";
    }
    t += files_text(v.files_done, s >= 0 ? v.files_total : 0);
    if (summary) {
        const int64_t all = v.counted_ns + v.work_ns;
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.1f s", static_cast<double>(all) / second);
        t += " in " + (all < 60 * second ? std::string(secs) : clock_text(all / second));
    }
    if (v.work_ns > 0) {
        const double secs = static_cast<double>(v.work_ns) / second;
        if (show_bytes && v.bytes_done > 0) {
            t += ", " + bytes(static_cast<int64_t>(static_cast<double>(v.bytes_done) / secs)) + "/s";
        } else {
            char rate[48];
            std::snprintf(rate, sizeof rate, ", %.0f files/s", static_cast<double>(v.files_done) / secs);
            t += rate;
        }
    }
    if (!summary && s > 0 && s < 1 && v.work_ns > 0)
        t += ", " + clock_text(static_cast<int64_t>(static_cast<double>(v.work_ns) / second * (1 - s) / s)) +
             " left";
    return t;
}

bool progress_start(ProgressBytes bytes) {
    if (isatty(2) != 1) return false;
    count.bytes = bytes;
    count.total = {};
    count.counting = true;
    count.known = 0;
    count.done = 0;
    count.files = 0;
    count.work = 0;
    count.drawn_at = 0;
    count.drawn = false;
    count.start = now();
    struct winsize ws;
    if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) count.columns = ws.ws_col;
    progress_on = true;
    return true;
}

void progress_count(const char* arg, bool recurse, bool keeps_links) {
    ProgressTally t = count.total;
    counting_into = &t;
    progress_tally(arg, recurse, keeps_links, count.bytes != ProgressBytes::none, t, count_tick);
    counting_into = nullptr;
    count.total = t;
}

void progress_counted() {
    count.counting = false;
    count.work = now();
    count.drawn_at = 0;  // the first line of the work is drawn at once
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
    const std::lock_guard lock(count.terminal);
    if (!count.drawn) return;
    count.drawn = false;
    put("\r\033[K");
}

void progress_end() {
    if (!progress_on) return;
    const std::lock_guard lock(count.terminal);
    // The line is replaced by the summary, which stays.
    put_line(progress_text(view(now()), true), "\033[K\n");
    count.drawn = false;
    progress_on = false;
}

}  // namespace tulk
