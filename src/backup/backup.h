// Backup naming and rotation of generations.
#pragma once
#include <cstdint>

namespace tulk {

extern int32_t bpfailed;

int backup(const char* path);
inline int d_backup(const char* path) { return backup(path); }

} // namespace tulk
