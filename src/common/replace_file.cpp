/*
 * Replaces a file in one step. ReplacementFile writes to path.new, and commit syncs it, closes it,
 * renames it over path and syncs the directory, so a reader sees either the old content or all of
 * the new. open, write and commit must be called in that order. abandon, which the destructor also
 * runs, closes and deletes a temporary that was not committed. replace_file chains the three calls
 * and gives 1 or 0.
 */
#include "common/replace_file.h"

#include <cerrno>
#include <fcntl.h>

#include "platform/os.h"

namespace {

std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // /user/x gives /user, /x gives / and x gives the current directory.
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

ReplacementFile::~ReplacementFile()
{
    abandon();
}

bool ReplacementFile::open(const char* path)
{
    abandon();
    path_ = path;
    temporary_ = path_ + ".new";
    // O_TRUNC overwrites any .new file left over from an earlier run.
    fd_ = os_open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return fd_ >= 0;
}

bool ReplacementFile::write(const uint8_t* data, size_t length)
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    while (length > 0) {
        const ssize_t n = os_write(fd_, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is reported as ENOSPC, so the loop cannot spin forever.
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReplacementFile::commit()
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    int error = 0;
    if (os_fsync(fd_) != 0)
        error = errno;
    // The first error is the one kept, and the rename is tried only if fsync and close both
    // succeeded.
    if (os_close(fd_) != 0 && error == 0)
        error = errno;
    fd_ = -1;
    if (error == 0 && os_rename(temporary_.c_str(), path_.c_str()) != 0)
        error = errno;
    if (error != 0) {
        os_remove(temporary_.c_str());
        temporary_.clear();
        errno = error;
        return false;
    }
    temporary_.clear();
    // The rename itself lives in the directory; without this it could still be lost.
    const int dir = os_open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        os_fsync(dir);
        os_close(dir);
    }
    return true;
}

void ReplacementFile::abandon()
{
    if (fd_ >= 0) {
        os_close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        // errno is saved so that a caller whose write failed still sees the error that caused it.
        const int saved_errno = errno;
        os_remove(temporary_.c_str());
        errno = saved_errno;
        temporary_.clear();
    }
}

int replace_file(const char* path, const uint8_t* data, size_t length)
{
    ReplacementFile file;
    return file.open(path) && file.write(data, length) && file.commit() ? 1 : 0;
}
