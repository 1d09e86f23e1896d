// Shell commands as the user file system sees them (see user_commands.h).
#include "sim/models/user_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "sim/models/page_cache.h"
#include "sim/models/power.h"
#include "sim/switch_dir.h"

namespace sim::model {

namespace {

// One simple command of a command text: its words and where its output is redirected.
struct SimpleCommand {
    std::vector<std::string> words, redirected_to;
};

// Words split at blanks, commands at ; & | and newlines, quotes kept together; enough for the
// command texts a switch program builds.
std::vector<SimpleCommand> split_commands(const std::string& text)
{
    std::vector<SimpleCommand> commands(1);
    std::string word;
    bool have_word = false, redirect = false;
    char quote = 0;
    auto end_word = [&] {
        if (have_word) {
            (redirect ? commands.back().redirected_to : commands.back().words).push_back(word);
            redirect = false;
        }
        word.clear();
        have_word = false;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else
                word += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            have_word = true;
        } else if (c == '>' || (c == '&' && i + 1 < text.size() && text[i + 1] == '>')) {
            // 2>, &> and >> are one operator; a descriptor number before it is no word.
            if (word == "1" || word == "2") {
                word.clear();
                have_word = false;
            }
            end_word();
            while (i + 1 < text.size() && (text[i + 1] == '>' || text[i + 1] == '&'))
                ++i;
            redirect = true;
        } else if (c == ';' || c == '&' || c == '|' || c == '\n') {
            end_word();
            redirect = false;
            commands.emplace_back();
        } else if (c == ' ' || c == '\t') {
            end_word();
        } else {
            word += c;
            have_word = true;
        }
    }
    end_word();
    return commands;
}

bool names_user(const std::string& word) { return word == "/user" || word.compare(0, 6, "/user/") == 0; }

void add_effect(const SimpleCommand& c, UserCommandEffect* effect)
{
    for (const std::string& target : c.redirected_to)
        if (names_user(target))
            effect->changes = true;
    if (c.words.empty())
        return;
    size_t first = 0;
    std::string program = c.words[0].substr(c.words[0].rfind('/') + 1);
    if (program == "busybox" && c.words.size() > 1) {
        first = 1;
        program = c.words[1];
    }
    bool user_word = false, user_partition = false;
    for (size_t i = first + 1; i < c.words.size(); ++i) {
        user_word = user_word || names_user(c.words[i]);
        user_partition = user_partition || c.words[i].compare(0, 13, "/dev/mtd-user") == 0;
    }
    if (program == "flash_eraseall") {
        effect->erase = effect->erase || user_partition;
        return;
    }
    if ((program == "umount" && user_word) || program == "sync") {
        effect->commits = true;
        return;
    }
    static const char* const changing[] = {"cp", "mv", "rm", "rmdir", "mkdir", "touch", "ln", "chmod", "chown",
                                           "tar", "gzip", "gunzip", "dd", "install", "truncate", "rx", "tftp"};
    for (const char* name : changing)
        if (program == name && user_word)
            effect->changes = true;
}

std::string one_line(const std::string& command)
{
    std::string line = command;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    for (char& c : line)
        if (c == '\n' || c == '\t')
            c = ' ';
    return line;
}

bool write_in_place(const std::string& path, const std::string& data)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0);
    return ::close(fd) == 0 && ok;
}

void make_again(const std::string& path, const UserEntry& entry)
{
    std::string parent = path.substr(0, path.rfind('/'));
    struct stat st{};
    if (::stat(parent.c_str(), &st) != 0)
        ::mkdir(parent.c_str(), 0755);
    if (entry.type == S_IFDIR)
        ::mkdir(path.c_str(), 0755);
    else if (entry.type == S_IFLNK)
        (void)::symlink(entry.flash.c_str(), path.c_str());
    else if (entry.type == S_IFREG)
        write_file(path, entry.flash);
}

// An erase of the user partition torn: the first of its entries are gone, the others still there.
[[noreturn]] void tear_erase(const UserTree& before)
{
    std::vector<const UserTree::value_type*> entries;
    for (const auto& entry : before)
        if (entry.first != powered.root + "/user")
            entries.push_back(&entry);
    const size_t removed = entries.size() >= 2 ? static_cast<size_t>(torn_draw(1, entries.size() - 1)) : 0;
    for (size_t i = removed; i < entries.size(); ++i)
        make_again(entries[i]->first, entries[i]->second);
    // Erased flash is gone for good: nothing of the old file system is pending any more.
    names_clear();
    page_cache_clear();
    power_cut(entries.size() >= 2 ? static_cast<long long>(removed) : -1);
}

// A command's writes torn: of the bytes it wrote, in the order of the files' paths, the first k
// reached flash; a file past them holds what it held before.
[[noreturn]] void tear_writes(const UserTree& before, const UserTree& after)
{
    std::vector<std::pair<std::string, const UserEntry*>> written;
    uint64_t total = 0;
    for (const auto& [path, entry] : after) {
        if (entry.type != S_IFREG)
            continue;
        auto was = before.find(path);
        if (was == before.end() || was->second.type != S_IFREG || was->second.now() != entry.now()) {
            written.emplace_back(path, was == before.end() ? nullptr : &was->second);
            total += entry.now().size();
        }
    }
    const uint64_t reached = total >= 2 ? torn_draw(1, total - 1) : 0;
    uint64_t at = 0;
    for (const auto& [path, was] : written) {
        const std::string& now = after.at(path).now();
        if (at + now.size() <= reached) {
            at += now.size();
            cache_written_through(path);
            continue;
        }
        const size_t part = reached > at ? static_cast<size_t>(reached - at) : 0;
        at = reached;
        // A file that was there holds the part written over it, or its old bytes when none was;
        // a new one goes with its name at the cut anyway.
        if (part > 0 || was == nullptr)
            write_in_place(path, now.substr(0, part));
        else
            write_in_place(path, was->now());
        if (part > 0)
            cache_written_through(path);
    }
    power_cut(total >= 2 ? static_cast<long long>(reached) : -1);
}

}  // namespace

UserCommandEffect user_command_effect(const std::string& command)
{
    UserCommandEffect effect;
    for (const SimpleCommand& c : split_commands(command))
        add_effect(c, &effect);
    return effect;
}

UserCommand user_command_begin(const std::string& command, const UserCommandEffect& effect)
{
    UserCommand c;
    c.effect = effect;
    if (effect.counted()) {
        c.torn = flash_operation("shell " + one_line(command), true);
        c.before = scan_user_tree();
    }
    return c;
}

void user_command_end(UserCommand& c)
{
    if (c.effect.erase) {
        if (c.torn)
            tear_erase(c.before);
        names_clear();
        page_cache_clear();
    } else if (c.effect.changes) {
        UserTree after = scan_user_tree();
        names_after_command(c.before, after);
        if (c.torn)
            tear_writes(c.before, after);
        for (const auto& [path, entry] : after) {
            auto was = c.before.find(path);
            if (entry.type == S_IFREG && (was == c.before.end() || was->second.now() != entry.now()))
                cache_written_through(path);
        }
    }
    if (c.effect.commits) {
        names_commit_all();
        cache_commit_all();
    }
}

}  // namespace sim::model
