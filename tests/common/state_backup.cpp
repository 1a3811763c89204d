// The backup settings, put back before each test of the binaries that link the backup layer.
#include "backup/backup.h"
#include "backup/bpopt.h"
#include "common/state.h"

namespace {

const testsup::Keep backup_settings(tulk::bpfailed, tulk::bpstyle, tulk::backups, tulk::bpsufnum,
                                    tulk::bpsuffix);

}  // namespace
