// Remove: unlink, or with backups on move to the backup name.
#pragma once

namespace tulk {

int rm(const char* path);

} // namespace tulk
