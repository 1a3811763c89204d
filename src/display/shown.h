// Text shown to a user made safe for a terminal: no control byte reaches it raw.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace tulk {

// Writes the text to `out` as it is, but for the bytes a terminal would obey
// rather than show: a control byte (a tab aside), DEL, and every byte that is
// not part of a printable UTF-8 character become \xHH.
void put_shown(FILE* out, std::string_view text);

// A name quoted for a line of its own that any byte is safe in, as a shell
// would take it back: 'a b' where that is plain, else $'a\nb' with \n, \t,
// \\, \', \xHH escapes.
std::string quoted(std::string_view name);

// --verbose: a line on standard output saying what was done, its names quoted:
// "'a' -> 'b'" (what "", join "->"), "renamed 'a' -> 'b'", "'b' => 'a'",
// "removed 'a'" (what "removed", no join). A backup made for it (tell_backup)
// ends a line with a join: "'a' -> 'b' (backup: 'b-')". Nothing without
// --verbose; never in the trace.
void tell(const char* what, std::string_view a, const char* join = nullptr, std::string_view b = {});

// The backup of `name` as `as`, kept for the line of what it was made for.
// One thread keeps one: --verbose runs in one.
void tell_backup(std::string_view name, std::string_view as);
// The backup kept and not yet said, on a line of its own, "backed up 'a' as
// 'a-'": the backup was all that was done, or what it was made for failed.
void tell_backup_alone();

}  // namespace tulk
