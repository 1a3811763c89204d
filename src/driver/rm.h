// Remove: unlink, or with backups on move to the backup name.
#pragma once
#include "sys/entry.h"

namespace tulk {

int rm(const char* path);
int rm(const Entry& e);

} // namespace tulk
