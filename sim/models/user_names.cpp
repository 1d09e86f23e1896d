// The names of the user file system and when they reach flash (see user_names.h).
#include "sim/models/user_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "sim/models/page_cache.h"
#include "sim/models/paths.h"
#include "sim/models/power.h"
#include "sim/switch_dir.h"

namespace sim::model {

namespace {

// What flash holds of a directory whose names changed since it was last synced: its entries by
// name, each with what flash holds of it.
struct PendingDirectory {
    // Device and inode identify the directory, so names_synced can match it against an fstat of
    // the descriptor being fsynced, since a descriptor carries no path.
    dev_t dev = 0;
    ino_t ino = 0;
    // Undo removes every name missing from this map and rewrites every entry here that differs
    // from what the directory now holds.
    std::map<std::string, UserEntry> flash;
};
// A path sorts before every path it prefixes, so "/r/user/a" precedes "/r/user/a/b";
// undo_unsynced_names relies on this to rebuild a parent before it looks at its children.
std::map<std::string, PendingDirectory> pending;  // by host path, a parent before its children

std::string user_root() { return powered.root + "/user"; }

bool exists(const std::string& host_path)
{
    struct stat st{};
    return ::lstat(host_path.c_str(), &st) == 0;
}

std::string directory_of(const std::string& host_path)
{
    // The path is made absolute first; a path with no slash, or only the leading one, has "/" as
    // its directory, and "/r/user/a/f" gives "/r/user/a".
    std::string p = absolute_host(host_path);
    size_t slash = p.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : p.substr(0, slash);
}

bool read_entry(const std::string& path, UserEntry* entry)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    entry->type = st.st_mode & S_IFMT;
    entry->dev = st.st_dev;
    entry->ino = st.st_ino;
    if (S_ISLNK(st.st_mode)) {
        // The buffer is one byte longer than lstat reports; the target is taken from readlink's
        // count, since readlink adds no terminator, and a failure leaves it empty.
        std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        entry->flash.assign(target.data(), n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
        std::string now;
        read_file(path, &now);
        // When the page cache holds bytes for this inode that differ from the host file, those are
        // what flash holds and the host bytes are pending; otherwise the host bytes are on flash,
        // so now() always gives the host bytes.
        if (const std::string* on_flash = cache_flash_content(st.st_dev, st.st_ino); on_flash && *on_flash != now) {
            entry->flash = *on_flash;
            entry->written = std::move(now);
        } else {
            entry->flash = std::move(now);
        }
    }
    return true;
}

std::map<std::string, UserEntry> read_directory(const std::string& dir)
{
    std::map<std::string, UserEntry> entries;
    std::vector<std::string> names;
    list_directory(dir, &names);
    for (const std::string& name : names) {
        UserEntry entry;
        // A name that vanished between the listing and the lstat is left out.
        if (read_entry(dir + "/" + name, &entry))
            entries.emplace(name, std::move(entry));
    }
    return entries;
}

void keep_pending(const std::string& dir, std::map<std::string, UserEntry> flash)
{
    // The first snapshot wins: a directory already pending keeps its older view of flash, which
    // later changes must not replace.
    if (pending.count(dir) != 0)
        return;
    struct stat st{};
    // stat follows links; a missing path or a non-directory is not kept.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    pending.emplace(dir, PendingDirectory{st.st_dev, st.st_ino, std::move(flash)});
}

bool same_entry(const UserEntry& a, const UserEntry& b)
{
    // Directories match on type alone, because their contents are checked through their own
    // pending entry; files and links must be the same inode, so a file rewritten in place matches
    // while one replaced under the same name does not.
    return a.type == b.type && (a.type == S_IFDIR || (a.dev == b.dev && a.ino == b.ino));
}

// An entry as flash holds it, made again under its name.
void restore_entry(const std::string& path, const UserEntry& entry)
{
    // Whatever now holds the name, of any type, is removed first.
    remove_tree(path);
    if (entry.type == S_IFDIR) {
        ::mkdir(path.c_str(), 0755);
    } else if (entry.type == S_IFLNK) {
        (void)::symlink(entry.flash.c_str(), path.c_str());
    } else if (entry.type == S_IFREG) {
        write_file(path, entry.flash);
    }
}

// Recursion is depth first; lstat in read_entry reports a link to a directory as a link, so links
// are never followed.
void scan_into(const std::string& dir, UserTree* tree)
{
    for (auto& [name, entry] : read_directory(dir)) {
        std::string path = dir + "/" + name;
        bool is_dir = entry.type == S_IFDIR;
        tree->emplace(path, std::move(entry));
        if (is_dir)
            scan_into(path, tree);
    }
}

// The entries of one directory of a scanned tree, by name.
std::map<std::string, const UserEntry*> children(const UserTree& tree, const std::string& dir)
{
    std::map<std::string, const UserEntry*> out;
    // The trailing slash keeps "/user/ab" out of the children of "/user/a".
    const std::string prefix = dir + "/";
    // Paths sharing a prefix are contiguous in the sorted map, so the walk starts at the first
    // such path and stops at the first that lacks it.
    for (auto it = tree.lower_bound(prefix); it != tree.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
        std::string rest = it->first.substr(prefix.size());
        // Deeper descendants are skipped; only direct children are returned.
        if (rest.find('/') == std::string::npos)
            out.emplace(rest, &it->second);
    }
    return out;
}

bool same_children(const std::map<std::string, const UserEntry*>& a, const std::map<std::string, const UserEntry*>& b)
{
    if (a.size() != b.size())
        return false;
    // Both maps are sorted by name and have equal sizes, so walking them in step compares entry
    // with entry.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || !same_entry(*i->second, *j->second))
            return false;
    return true;
}

}  // namespace

bool in_user_tree(const std::string& host_path)
{
    // The slash in the prefix test keeps a sibling such as "/r/username" out.
    std::string n = absolute_host(host_path), user = user_root();
    return n == user || n.compare(0, user.size() + 1, user + "/") == 0;
}

void names_before_change(const std::string& dir)
{
    std::string d = absolute_host(dir);
    // Only the first change snapshots a directory, and only while the switch is powered and the
    // directory lies in /user.
    if (powered.on && in_user_tree(d) && pending.count(d) == 0)
        keep_pending(d, read_directory(d));
}

void names_before_create(const std::string& host_path)
{
    // Opening an existing path with O_CREAT changes no name, so only a missing path snapshots its
    // directory.
    if (!exists(host_path))
        names_before_change(directory_of(host_path));
}

void names_before_remove(const std::string& host_path)
{
    if (exists(host_path))
        names_before_change(directory_of(host_path));
}

void names_before_rename(const std::string& from, const std::string& to)
{
    // A rename within one directory snapshots it once, since the second call finds it already
    // pending.
    if (exists(from)) {
        names_before_change(directory_of(from));
        names_before_change(directory_of(to));
    }
}

void names_directory_made(const std::string& dir)
{
    std::string d = absolute_host(dir);
    // An empty flash view means a cut removes everything later made inside it; whether the
    // directory itself survives depends on its parent's pending entry.
    if (powered.on && in_user_tree(d))
        keep_pending(d, {});
}

void names_synced(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    // Pending is keyed by path, so the fsynced directory is found by a linear search on device and
    // inode; a directory with nothing pending is not counted as a flash operation.
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->second.dev != st.st_dev || it->second.ino != st.st_ino)
            continue;
        // The directory's new entries are written to flash in one commit: it cannot tear.
        flash_operation("fsync " + switch_name(it->first));
        pending.erase(it);
        return;
    }
}

void names_commit_all() { pending.clear(); }

void names_clear() { pending.clear(); }

void undo_unsynced_names()
{
    // Path order restores parents before children.
    for (const auto& [dir, directory] : pending) {
        struct stat st{};
        // Gone with a parent whose own names were undone first, or removed for good.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        std::vector<std::string> names;
        list_directory(dir, &names);
        // Names that flash does not hold are removed with all they contain.
        for (const std::string& name : names)
            if (directory.flash.count(name) == 0)
                remove_tree(dir + "/" + name);
        // Entries that are missing or differ are rewritten from flash, which also puts back files
        // and directories removed since the snapshot.
        for (const auto& [name, entry] : directory.flash) {
            UserEntry now;
            if (read_entry(dir + "/" + name, &now) && same_entry(now, entry))
                continue;
            restore_entry(dir + "/" + name, entry);
        }
    }
    pending.clear();
}

UserTree scan_user_tree()
{
    UserTree tree;
    UserEntry root;
    // A missing /user, or one that is not a directory, gives an empty tree.
    if (read_entry(user_root(), &root) && root.type == S_IFDIR) {
        tree.emplace(user_root(), std::move(root));
        scan_into(user_root(), &tree);
    }
    return tree;
}

void names_after_command(const UserTree& before, const UserTree& after)
{
    for (const auto& [path, entry] : before) {
        if (entry.type != S_IFDIR)
            continue;
        auto was = children(before, path), is = children(after, path);
        // Unchanged directories are skipped, and so are those already pending, whose older
        // snapshot stands.
        if (same_children(was, is) || pending.count(path) != 0)
            continue;
        std::map<std::string, UserEntry> flash;
        for (const auto& [name, child] : was)
            flash.emplace(name, *child);
        // A directory the command removed keeps its place in the order, so its parent's undo
        // makes it again before its own entries come back.
        pending.emplace(path, PendingDirectory{entry.dev, entry.ino, std::move(flash)});
    }
    // A directory the command created starts with nothing on flash.
    for (const auto& [path, entry] : after)
        if (entry.type == S_IFDIR && before.count(path) == 0)
            keep_pending(path, {});
}

}  // namespace sim::model
