// Path checks and target names.
#pragma once
#include <sys/stat.h>

#include "display/shown.h"
#include "support/str.h"
#include "sys/entry.h"

namespace tulk {

int isadir(const char* path);
int isafile(const char* path);
// The same for an entry of a walk; isadir also hands back the status it read.
int isadir(const Entry& e, struct stat* st = nullptr);
int isafile(const Entry& e);

// For the operations that change the tree: true, after a problem line and
// status 22, for an argument whose last name is "." or ".." or that is the
// root directory itself. Nothing of it is touched then.
bool refused(const char* path);

// With -n: true, after a level-2 line, when the target name exists (a link
// counts as itself); with --update, when the target is not older than its
// source of status `src` (null: not asked). It is then left alone: no backup,
// no prompt, no copy.
bool kept(const Entry& to, const struct stat* src = nullptr);
// A target not older than its source: its modification time later, or the
// same with the same size.
bool not_older(const struct stat& target, const struct stat& src);

// True, after a problem line, when the source or the target (if there is one)
// is the open log file (the operation then fails with EINVAL); what names the
// operation ("copy", "move").
bool feeds_trace(const char* what, const char* from, const struct stat& src, const char* to,
                 const struct stat* trg);
// Appends "/" and the last field of `from` to the target record: 0, or -1 with
// errno when there is no room (the record then holds its bare name still).
int mt(const char* from, Str* tp);

// The name a target record holds, or "" for a missing record or one without a name.
const char* tpname(const Str* tp);

// Outside text made printable for a trace line; "" if no display could be made.
const char* shown(const char* s);

}  // namespace tulk
