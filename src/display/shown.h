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

} // namespace tulk
