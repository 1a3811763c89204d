// Restore of a file from its newest backup.
#pragma once

namespace tulk {

int rs(char* namb);

} // namespace tulk
