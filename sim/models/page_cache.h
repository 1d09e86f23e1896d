// The user file system (/user, UBIFS on flash) as a power cut sees it: every write to a file
// there is a flash operation; the data written reaches flash only at the file's fsync, while
// creating, truncating, renaming and removing are on flash at once. At a cut every file written
// in this power-up goes back to what its last fsync left.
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
// At a power cut: every file back to its content on flash.
void drop_page_cache();
void page_cache_clear();

}  // namespace sim::model
