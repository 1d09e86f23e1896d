// Whole files and byte ranges of the host's files (see file_io.h).
#include "sim/file_io.h"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

// Reads 64 KiB chunks until end of file. out is cleared only once the open succeeds, so a missing
// file leaves it as it was, while a read error may leave part of the file in it.
bool read_file(const std::string& path, std::string* out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// pwrite at an explicit offset leaves the descriptor's position unused. A zero-byte result counts
// as failure so the loop cannot spin; len 0 returns true with no call.
bool write_all(int fd, const uint8_t* data, size_t len, uint64_t offset)
{
    while (len > 0) {
        ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// The temporary sits next to the target, so rename replaces it in one step. close is checked
// because a write error may surface only there. On failure the temporary is removed and the old
// file kept.
bool write_file(const std::string& path, const std::string& data)
{
    std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0);
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Returns false on a short read at end of file, though out still holds the bytes read.
bool read_bytes(const std::string& path, uint64_t offset, uint8_t* out, size_t len)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, out + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == len;
}

bool list_directory(const std::string& path, std::vector<std::string>* names)
{
    names->clear();
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr)
        return false;
    // The 64-bit variant: a 32-bit build under qemu sees 64-bit directory offsets.
    while (const dirent64* entry = ::readdir64(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names->push_back(name);
    }
    ::closedir(d);
    // The sort gives a fixed order whatever order the file system returns.
    std::sort(names->begin(), names->end());
    return true;
}

// lstat makes a symbolic link itself the thing removed. A missing path counts as success.
bool remove_tree(const std::string& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        if (!clear_directory(path))
            return false;
        return ::rmdir(path.c_str()) == 0;
    }
    return ::unlink(path.c_str()) == 0;
}

bool clear_directory(const std::string& path)
{
    std::vector<std::string> names;
    if (!list_directory(path, &names))
        return false;
    bool ok = true;
    // remove_tree is called before && ok, so a failure does not stop later removals; the result is
    // false if any failed.
    for (const std::string& name : names)
        ok = remove_tree(path + "/" + name) && ok;
    return ok;
}

// The target is unlinked first because link fails on an existing name. If linking fails, the file
// is copied with mode 0644 rather than the source's mode.
bool link_or_copy(const std::string& from, const std::string& to)
{
    ::unlink(to.c_str());
    if (::link(from.c_str(), to.c_str()) == 0)
        return true;
    std::string data;
    if (!read_file(from, &data))
        return false;
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0);
    return (::close(fd) == 0) && ok;
}

// An existing destination is removed and a directory made with the source's permission bits.
// Children are mirrored one by one, and a failure in one does not stop the rest.
bool mirror_entry(const std::string& from, const std::string& to)
{
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0)
        return false;
    if (S_ISDIR(st.st_mode)) {
        remove_tree(to);
        std::vector<std::string> names;
        if (::mkdir(to.c_str(), st.st_mode & 07777) != 0 || !list_directory(from, &names))
            return false;
        bool ok = true;
        for (const std::string& name : names)
            ok = mirror_entry(from + "/" + name, to + "/" + name) && ok;
        return ok;
    }
    if (S_ISREG(st.st_mode))
        return link_or_copy(from, to);
    // Never opened: a FIFO would wait for a writer, a link to a device would read for ever.
    // Linux links the entry itself, not what a symbolic link names.
    ::unlink(to.c_str());
    if (::link(from.c_str(), to.c_str()) == 0)
        return true;
    if (S_ISLNK(st.st_mode)) {
        // Sized from st_size, or 4095 when that is 0. readlink adds no NUL, so n gives the length.
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1);
        ssize_t n = ::readlink(from.c_str(), target.data(), target.size() - 1);
        return n >= 0 && ::symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), to.c_str()) == 0;
    }
    if (S_ISFIFO(st.st_mode))
        return ::mkfifo(to.c_str(), st.st_mode & 07777) == 0;
    // Remaining types, such as device nodes, are recreated with the same mode and device number.
    return ::mknod(to.c_str(), st.st_mode, st.st_rdev) == 0;
}

bool write_bytes(const std::string& path, uint64_t offset, const uint8_t* data, size_t len)
{
    // Without O_CREAT or O_TRUNC the file must already exist, and bytes outside the range are
    // kept.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, data, len, offset);
    return (::close(fd) == 0) && ok;
}

// "a\n\nb" gives "a", "", "b"; an empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

std::string read_word(const std::string& path, const std::string& absent)
{
    std::string text;
    if (!read_file(path, &text))
        return absent;
    const char* blanks = " \t\r\n";
    size_t start = text.find_first_not_of(blanks);
    if (start == std::string::npos)
        return absent;
    // With no blank after the word, find_first_of gives npos and substr takes the rest.
    return text.substr(start, text.find_first_of(blanks, start) - start);
}

size_t file_size(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

}  // namespace sim
