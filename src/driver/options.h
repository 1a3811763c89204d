// The options of the command line: one table of their letters, words, help
// texts and effects, the option pass over the arguments, the usage and the help.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tulk {

// How an option pass ended: all arguments read, an "=" argument to restart at,
// a request for the help or the version, or an option word that is no option
// (the run ends with the usage and status EINVAL before anything is touched).
// An option whose value is missing ends it too (the usage and 255, as a wrong
// number of arguments).
enum class PassEnd : uint8_t { files, restart, help, version, bad, missing };
struct PassResult {
    PassEnd end;
    int at;  // the position of the "=" argument for a restart
};

// The options a run was given so far, each as it was first given ("-s",
// "--sym"): an "=name" hands them on to an operation that may not take them.
class Given {
public:
    void add(int row, std::string as_given);

private:
    friend PassResult option_pass(char** av, int& count, Given& given);
    friend bool on_workers(const Given& given);
    std::vector<std::pair<int, std::string>> options_;  // the row in the option table, and how
};

// One option pass over av[1..count-1]. File arguments are packed from
// position 1 and count becomes the number of entries kept. An option the
// current operation does not take, given now or before, ends it as bad.
PassResult option_pass(char** av, int& count, Given& given);

// Whether every option given lets a run hand a walk's entries to the workers
// (the option table's column); else the run is walked by one thread.
bool on_workers(const Given& given);

// The usage of the current operation on standard error, with its options by
// their first forms.
void usage();

// The help of the current operation (or of tulk itself) on `out`: what it does,
// its usage, its options and words, the environment, the trace arguments and
// the exit status, in lines of at most 80 columns.
void write_help(FILE* out);

}  // namespace tulk
