// Backup naming and rotation of generations.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "sys/entry.h"
#include "sys/fd.h"
#include "sys/identity.h"

namespace tulk {

struct Vframe;

extern int32_t bpfailed;

int backup(const char* path);
// The same for an entry of a walk: every generation is renamed within its directory.
int backup(const Entry& e);
inline int d_backup(const char* path) { return backup(path); }

// backup() for the operations that must not go on without it: a failure is
// reported ("Can't backup") under the msgs gate. Returns backup's result, with
// errno as backup left it: the operation's failure, which the caller records.
int backup_reported(const char* path);
int backup_reported(const Entry& e);
// backup_reported() for the operations whose whole work is the move to the
// backup name (bp, rm with backups on): a file that stays under its name
// because no generations are kept (a limit of 0) is a failure too, and stays.
// With `missing_fails` (a removal) so is a name whose status can't be read, a
// missing file too; bp of a missing file is no error.
int backup_away(const Entry& e, bool missing_fails);
// bp's lean way of a walk's entry: the rename, within the entry's directory,
// to a first generation's name that no file has yet. True when it is done.
bool backup_new(const Entry& e);

// Holds an exclusive lock on the directory of the generations while it lives:
// two rotations of one file at once would each move what the other just moved,
// and a generation would be lost. Without a lock the rotation goes on alone. A
// walk holds it for all the files of a directory at once.
class DirLock {
public:
    // The directory the entry lies in.
    explicit DirLock(const Entry& e);
    // An open directory.
    explicit DirLock(int dir) { take(dir); }
    // A walk's directory `dir`, whose status is `st`; with `until_closed` the
    // lock lasts until the last of its descriptors is closed (a worker's
    // duplicates among them), never let go of by its number.
    DirLock(int dir, const struct stat& st, bool until_closed);
    ~DirLock();
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;

private:
    void take(int fd);
    Fd own_;
    int fd_ = -1;  // the directory whose lock this holds, or -1
    FileId id_{};  // a walk's directory; ino 0 for the others
    bool until_closed_ = false;
};

// Counts `dir` (-1: none), a duplicate of a directory whose lock a DirLock
// holds, as held while it lives: a DirLock of it then takes nothing and lets
// go of nothing. A duplicate shares the lock, and its unlock would end it for
// all (a walk's worker, whose descriptors are duplicates of the walk's).
class HeldAlready {
public:
    explicit HeldAlready(int dir);
    ~HeldAlready();
    HeldAlready(const HeldAlready&) = delete;
    HeldAlready& operator=(const HeldAlready&) = delete;

private:
    int fd_;
};

// The naming of generations, apart from the disk, so that it can be checked on its own.
// Bytes a buffer needs for the next generation's name of `name`, NUL included: the name, the
// style character and room for the suffix or for the digits of any int. -1 if beyond an int.
int bpnamesize(const char* name);
// The next generation's name of `name` under the current style, into buf of `size` bytes
// (bpnamesize of the name): f-, dir/#f, f.1 ... Returns 0, or -1 for a style it can't build.
int bpname(char* buf, int size, const char* name, const Vframe* frame);
// A "#" in front of the last field of `name`: dir/f gives dir/#f.
void bphash(char* buf, int size, const char* name, const Vframe* frame);

// Marks in `over` (as long as `names`) each of the names of one directory that
// is a backup name, by the current style, of another of them: a generation of
// it, near or far (f-- of f, f.3 of f and of f.1, ##f of f). A walk that makes
// or restores backups passes over those: they are that entry's generations.
void backups_among(const std::vector<std::string_view>& names, std::vector<char>& over);

}  // namespace tulk
