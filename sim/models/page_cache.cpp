// The user file system's page cache (see page_cache.h).
#include "sim/models/page_cache.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/models/paths.h"
#include "sim/models/power.h"
#include "sim/switch_dir.h"

namespace sim::model {

namespace {

// What a file under /user holds on flash while the program has written to it since its last
// fsync: the data written since is in the page cache only, and a power cut loses it.
struct CachedFile {
    std::string path;    // host path, followed through renames
    std::string synced;  // the file's content on flash
};
using Inode = std::pair<dev_t, ino_t>;

std::map<Inode, CachedFile> page_cache;

// What a file under /user held on flash before this open, read only when nobody has
// written to it in this power-up yet.
struct CacheBefore {
    bool existed = false;
    std::string content;
};

CacheBefore cache_before_open(const std::string& host_path, int flags)
{
    CacheBefore before;
    struct stat st{};
    if (::stat(host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return before;
    before.existed = true;
    if ((flags & O_TRUNC) == 0 && page_cache.count(Inode{st.st_dev, st.st_ino}) == 0)
        read_file(host_path, &before.content);
    return before;
}

// Opening for writing starts the page-cache record of a file. A creation or truncation is a
// change of the file system's index and is on flash at once; the data written later is not.
void cache_opened(int fd, const std::string& host_path, int flags, CacheBefore&& before)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    Inode inode{st.st_dev, st.st_ino};
    auto it = page_cache.find(inode);
    if (it == page_cache.end()) {
        bool empty = (flags & O_TRUNC) != 0 || !before.existed;
        page_cache.emplace(inode, CachedFile{absolute_host(host_path), empty ? std::string() : std::move(before.content)});
    } else if ((flags & O_TRUNC) != 0) {
        it->second.synced.clear();
    }
}

constexpr size_t PAGE = 4096;

// The pages in which what a file holds differs from what flash holds of it, in file order.
std::vector<size_t> dirty_pages(const std::string& flash, const std::string& now)
{
    std::vector<size_t> pages;
    const size_t count = (std::max(flash.size(), now.size()) + PAGE - 1) / PAGE;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = i * PAGE;
        std::string_view a = at < flash.size() ? std::string_view(flash).substr(at, PAGE) : std::string_view();
        std::string_view b = at < now.size() ? std::string_view(now).substr(at, PAGE) : std::string_view();
        if (a != b)
            pages.push_back(i);
    }
    return pages;
}

// The file after a sync cut at byte `limit`: the new data before it, flash's after it; a new
// length reaches flash only with the last page.
std::string torn_content(const std::string& flash, const std::string& now, size_t limit)
{
    const size_t size = std::max(flash.size(), std::min(now.size(), limit));
    std::string out(size, '\0');
    for (size_t p = 0; p < size; ++p)
        out[p] = p < limit && p < now.size() ? now[p] : flash[p];
    return out;
}

struct UserStream {
    int fd;
    std::string name;
};

ssize_t user_stream_read(void* cookie, char* buf, size_t len)
{
    return ::read(static_cast<UserStream*>(cookie)->fd, buf, len);
}

ssize_t user_stream_write(void* cookie, const char* buf, size_t len)
{
    auto* s = static_cast<UserStream*>(cookie);
    flash_operation("write " + s->name);
    return ::write(s->fd, buf, len);
}

int user_stream_seek(void* cookie, off64_t* offset, int whence)
{
    off64_t result = ::lseek64(static_cast<UserStream*>(cookie)->fd, *offset, whence);
    if (result < 0)
        return -1;
    *offset = result;
    return 0;
}

int user_stream_close(void* cookie)
{
    auto* s = static_cast<UserStream*>(cookie);
    int result = ::close(s->fd);
    delete s;
    return result;
}

}  // namespace

// At a power cut every file under /user goes back to what its last fsync put on flash; names
// (creation, rename, truncation) are already there.
void drop_page_cache()
{
    for (auto& [inode, file] : page_cache) {
        struct stat st{};
        if (::lstat(file.path.c_str(), &st) != 0 || st.st_dev != inode.first || st.st_ino != inode.second)
            continue;
        int fd = ::open(file.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            continue;
        write_all(fd, reinterpret_cast<const uint8_t*>(file.synced.data()), file.synced.size(), 0);
        ::close(fd);
    }
    page_cache.clear();
}

// Whether a host path lies in the switch's /user, where every write is a flash operation.
bool in_user(const std::string& host_path)
{
    std::string n = absolute_host(host_path);
    std::string user = powered.root + "/user/";
    return n.compare(0, user.size(), user) == 0;
}

void cache_renamed(const std::string& from, const std::string& to)
{
    std::string a = absolute_host(from), b = absolute_host(to);
    for (auto it = page_cache.begin(); it != page_cache.end();) {
        if (it->second.path == b)
            it = page_cache.erase(it);
        else
            ++it;
    }
    for (auto& entry : page_cache)
        if (entry.second.path == a)
            entry.second.path = b;
}

void cache_removed(const std::string& path)
{
    std::string a = absolute_host(path);
    for (auto it = page_cache.begin(); it != page_cache.end();) {
        if (it->second.path == a)
            it = page_cache.erase(it);
        else
            ++it;
    }
}

// fsync puts what the file holds now on flash: a flash operation when it holds data that flash
// does not, torn by a cut inside it in whole pages, as the data written since the last sync goes
// out page after page in file order.
void cache_synced(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    auto it = page_cache.find(Inode{st.st_dev, st.st_ino});
    if (it == page_cache.end())
        return;
    // The descriptor may be write-only: read the file through its name, if it is still the same file.
    std::string path = it->second.path;
    struct stat named{};
    if (::stat(path.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev)
        path = "/proc/self/fd/" + std::to_string(fd);
    std::string content;
    if (!read_file(path, &content) || content == it->second.synced)
        return;
    std::vector<size_t> dirty = dirty_pages(it->second.synced, content);
    if (flash_operation("fsync " + switch_name(it->second.path), dirty.size() >= 2)) {
        const size_t limit = dirty[static_cast<size_t>(torn_draw(1, dirty.size() - 1))] * PAGE;
        it->second.synced = torn_content(it->second.synced, content, limit);
        power_cut(static_cast<long long>(limit));
    }
    it->second.synced = std::move(content);
}

const std::string* cache_flash_content(dev_t dev, ino_t ino)
{
    auto it = page_cache.find(Inode{dev, ino});
    return it == page_cache.end() ? nullptr : &it->second.synced;
}

void cache_written_through(const std::string& host_path)
{
    struct stat st{};
    if (::stat(host_path.c_str(), &st) != 0)
        return;
    auto it = page_cache.find(Inode{st.st_dev, st.st_ino});
    if (it != page_cache.end())
        read_file(host_path, &it->second.synced);
}

void cache_commit_all()
{
    for (auto& [inode, file] : page_cache) {
        struct stat st{};
        if (::lstat(file.path.c_str(), &st) == 0 && st.st_dev == inode.first && st.st_ino == inode.second)
            read_file(file.path, &file.synced);
    }
}

int open_user_file(const std::string& host_path, int flags, mode_t mode)
{
    CacheBefore before = cache_before_open(host_path, flags);
    int fd = ::open(host_path.c_str(), flags, mode);
    if (fd >= 0)
        cache_opened(fd, host_path, flags, std::move(before));
    return fd;
}

FILE* open_user_stream(const std::string& host_path, const char* mode, int flags)
{
    CacheBefore before = cache_before_open(host_path, flags);
    int fd = ::open(host_path.c_str(), flags, 0666);
    if (fd < 0)
        return nullptr;
    cache_opened(fd, host_path, flags, std::move(before));
    auto* stream = new UserStream{fd, switch_name(host_path)};
    cookie_io_functions_t io{user_stream_read, user_stream_write, user_stream_seek, user_stream_close};
    FILE* file = ::fopencookie(stream, mode, io);
    if (file == nullptr) {
        ::close(fd);
        delete stream;
    }
    return file;
}

void page_cache_clear() { page_cache.clear(); }

}  // namespace sim::model
