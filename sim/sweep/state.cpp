// What a switch holds, for the sweep (see state.h).
#include "sim/sweep/state.h"

#include <filesystem>
#include <vector>

#include <sys/stat.h>

#include "sim/sim_control.h"
#include "sim/switch_dir.h"

namespace sim {

namespace {

// Walks host recursively while name tracks the same path as the switch sees it. lstat keeps
// symlinks as "-> target" instead of following them; entries lstat cannot read are skipped. Files
// sort into the two slot images, the install log, the header copy, .pem files directly in /user as
// keys, and everything else.
void walk_user(const std::string& host, const std::string& name, State* s)
{
    std::vector<std::string> names;
    list_directory(host, &names);
    for (const std::string& entry : names) {
        std::string h = host + "/" + entry, n = name + "/" + entry;
        struct stat st{};
        if (::lstat(h.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            walk_user(h, n, s);
            continue;
        }
        std::string content;
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            content = "-> " + std::filesystem::read_symlink(h, ec).string();
        } else {
            read_file(h, &content);
        }
        if (n == "/user/images/image1" || n == "/user/images/image2")
            s->slots[n] = content;
        else if (n == INSTALL_LOG)
            s->log = content;
        else if (n == UBOOT_HEADER_COPY)
            s->uboot_hdr = content;
        else if (name == "/user" && n.size() > 4 && n.compare(n.size() - 4, 4, ".pem") == 0)
            s->keys[n] = content;
        else
            s->other[n] = content;
    }
}

}  // namespace

State snapshot(const std::string& dir)
{
    State s;
    walk_user(root_path(dir) + "/user", "/user", &s);
    for (int i = 0; i < PARTITION_COUNT; ++i)
        read_file(partition_path(dir, i), &s.parts[i]);
    // boot_slot stays 0 when the register cannot be read.
    uint8_t slot = 0;
    if (sim_reg_read(dir, REG_BOOT_SLOT, &slot, 1))
        s.boot_slot = slot;
    return s;
}

std::optional<std::string> install_log(const std::string& dir)
{
    std::string content;
    // nullopt keeps a missing log apart from an empty one.
    if (!read_file(root_path(dir) + INSTALL_LOG, &content))
        return std::nullopt;
    return content;
}

}  // namespace sim
