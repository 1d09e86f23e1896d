// The names of the user file system (/user) as a power cut sees them: creating, renaming or
// removing a file or directory changes its directory, and that change reaches flash only when
// the directory is synced (fsync of a descriptor on it), at a clean unmount, or at a `sync`.
// A cut puts every directory with changes not yet synced back to what flash holds of it. This
// is POSIX's contract, stricter than the switch's sync mount: code that keeps it is safe on both.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

namespace sim::model {

// Whether a host path is /user itself or lies inside it.
bool in_user_tree(const std::string& host_path);

// A name in host directory `dir` under /user is about to change (creation, rename, removal).
void names_before_change(const std::string& dir);
// Before a host path under /user may be created (an open with O_CREAT, mkdir), removed, or
// renamed to another: the directories it changes keep what flash holds of them.
void names_before_create(const std::string& host_path);
void names_before_remove(const std::string& host_path);
void names_before_rename(const std::string& from, const std::string& to);
// A directory was made: its own names are pending from the start.
void names_directory_made(const std::string& dir);
// fsync of a descriptor: on a directory with pending names, a flash operation that puts them
// on flash.
void names_synced(int fd);
// Every pending name on flash (a clean unmount, a sync).
void names_commit_all();
// Names on flash no longer matter (the user partition was erased).
void names_clear();
// At a power cut: every directory with pending names as flash holds it.
void undo_unsynced_names();

// What /user holds, for a shell command that may change it: every entry by host path.
struct UserEntry {
    mode_t type = 0;  // S_IFREG, S_IFDIR, S_IFLNK
    dev_t dev = 0;
    ino_t ino = 0;
    std::string flash;                   // a file's bytes on flash, a link's target
    std::optional<std::string> written;  // a file's bytes when they differ from flash (page cache)
    const std::string& now() const { return written ? *written : flash; }
};
using UserTree = std::map<std::string, UserEntry>;
UserTree scan_user_tree();
// After a shell command: the directories whose names it changed keep what flash held before.
void names_after_command(const UserTree& before, const UserTree& after);

}  // namespace sim::model
