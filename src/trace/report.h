// Problem lines that report a failure, and the switch that silences them (option f).
#pragma once
#include <cstdint>
#include <vector>

#include "support/options.h"
#include "support/outcome.h"
#include "trace/trace.h"

namespace tulk {

// The msgs gate of problem lines: (msgs on or Vlvl >= 2) and Vlvl >= 0.
bool msgs_gate();

// When a problem line is written: under the msgs gate (at level 0), or from
// a trace level on.
struct Gate {
    int level;  // the level the line is written at
    bool msgs;  // shown through the msgs gate rather than from that level on
};
inline constexpr Gate by_msgs{0, true};
constexpr Gate by_level(int n) { return {n, false}; }

inline bool Vshows(Gate g) { return g.msgs ? msgs_gate() : Vlvl >= g.level; }

// Writes "pname: <text> [Err e=NAME=message]" (Vreport) or "pname: <text>"
// (Vnote) as one problem line, leaving errno as it was. Called through the
// macros below, which test the gate first.
[[gnu::format(printf, 3, 4)]] void Vreport(Gate g, int e, const char* fmt, ...);

// The one way a failure reaches the exit status: the errno of an outcome's
// failure becomes exitstat (the last failure of the run wins). Returns o.
// Where the run's work goes out of order (--jobs), each failure comes with the
// place of its work in the order of a run by one thread, Vposition, and the
// failure that counts is the last in that order.
Outcome record(const Outcome& o);
extern thread_local const std::vector<uint32_t>* Vposition;
[[gnu::format(printf, 2, 3)]] void Vnote(Gate g, const char* fmt, ...);

}  // namespace tulk

// A failure outside any one file's operation (a walk, the command line): e is
// recorded in the status and the line is written when its gate is open. The
// text's arguments are evaluated only when it is shown.
#define V_FAIL(gate, e, ...)                                                      \
    do {                                                                          \
        const int v_fail_e = (e);                                                 \
        ::tulk::record(::tulk::failed(v_fail_e));                                 \
        if (::tulk::Vshows(gate)) ::tulk::Vreport((gate), v_fail_e, __VA_ARGS__); \
    } while (0)
// The failure of an operation: its line, written when the gate is open, and
// the failed outcome with e (evaluated once, before the line's arguments),
// which the dispatcher records.
#define V_FAILED(gate, e, ...)                                                      \
    [&] {                                                                           \
        const int v_failed_e = (e);                                                 \
        if (::tulk::Vshows(gate)) ::tulk::Vreport((gate), v_failed_e, __VA_ARGS__); \
        return ::tulk::failed(v_failed_e);                                          \
    }()
// The same line for a failure that does not count in the exit status.
#define V_WARN(gate, e, ...)                                                 \
    do {                                                                     \
        if (::tulk::Vshows(gate)) ::tulk::Vreport((gate), (e), __VA_ARGS__); \
    } while (0)
// A problem line without an error: "pname: <text>".
#define V_NOTE(gate, ...)                                             \
    do {                                                              \
        if (::tulk::Vshows(gate)) ::tulk::Vnote((gate), __VA_ARGS__); \
    } while (0)
