// What a walk's lean way asks of the run. Each operation's entry of a walk is
// made on the lean way first, where it can go: its fewest calls (sys/calls.h,
// traced or plain as the run's trace asks, the same calls either way), a new
// name only, nothing of the run touched but what it says, so that any thread
// may take it. Where it can't (a name there, a failure) it gives false, and
// the full way finds nothing changed that it would not change itself, does it
// again and reports.
#pragma once

namespace tulk {

// Whether this run's walk entries may take the lean way: every option given
// allows it (the option table's column) and no backups are made. Set at the
// start of a run, before any worker starts.
extern bool lean_run;
// Whether nothing of the run is said in order: no trace line, no log file, no
// --verbose. Only then may its entries go to the workers.
extern bool quiet_run;
// Settles both, and what the lean way needs, from the options and trace given.
void settle_lean(bool options_allow);

// Counts a file done the lean way (the progress line's).
void done_direct();

}  // namespace tulk
