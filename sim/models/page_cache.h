// The data of the user file system (/user, UBIFS on flash) as a power cut sees it: every write
// to a file there is a flash operation, but the data written reaches flash only at the file's
// fsync (itself a flash operation, which a torn cut leaves done up to a page); truncating is on
// flash at once. At a cut every file written in this power-up goes back to what flash holds of
// it. Its names are user_names.h's.
#pragma once

#include <cstdio>
#include <string>

#include <sys/types.h>

namespace sim::model {

// Whether a host path lies in the switch's /user.
bool in_user(const std::string& host_path);
// Opens a file under /user for writing and starts its page-cache record.
int open_user_file(const std::string& host_path, int flags, mode_t mode);
// The same as a stream whose writes are flash operations; `flags` as `mode` gives them.
FILE* open_user_stream(const std::string& host_path, const char* mode, int flags);
void cache_renamed(const std::string& from, const std::string& to);
void cache_removed(const std::string& path);
// fsync puts what the file holds now on flash.
void cache_synced(int fd);
// What flash holds of a file written in this power-up; null for one not written.
const std::string* cache_flash_content(dev_t dev, ino_t ino);
// A file a shell command wrote: the switch mounts /user with -o sync, so it is on flash.
void cache_written_through(const std::string& host_path);
// Every file's data on flash (a clean unmount, a sync).
void cache_commit_all();
// At a power cut: every file back to its content on flash.
void drop_page_cache();
void page_cache_clear();

}  // namespace sim::model
