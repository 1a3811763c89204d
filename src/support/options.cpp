// The option flags of the command line, as a run starts.
#include "support/options.h"

namespace tulk {

uint8_t moreopts = 1;
uint8_t msgs = 1;
uint8_t force = 0;
uint8_t Forced = 0;
uint8_t interact = 0;
uint8_t noclobber = 0;
uint8_t recurse = 0;
uint8_t symlinks = 0;
uint8_t preserve = 0;
uint8_t backupfl = 0;
uint8_t intodir = 0;
uint8_t verbose = 0;
uint8_t update = 0;
uint8_t progress = 0;
uint8_t notarget = 0;
uint8_t nameonly = 0;
uint8_t rmdirs = 0;
uint8_t onefs = 0;
uint8_t copylinks = 0;
uint8_t keepxattr = 0;
uint8_t keepbits = 0;
uint8_t sync_all = 0;
uint8_t reflink = reflink_auto;
uint8_t parents = 0;
int jobs = 0;
char* targetdir = nullptr;

}  // namespace tulk
