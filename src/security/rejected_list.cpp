/*
 * Images are remembered by content. image_md5 runs md5sum through the shell into a scratch file in
 * /tmp and reads the hex digest back. The list and add functions use that digest as the name of an
 * empty marker file under /user/images/rejected.
 */
#include "security/rejected_list.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "common/process.h"
#include "platform/handles.h"
#include "platform/os.h"

namespace {

constexpr const char* DIGEST_SCRATCH = "/tmp/img_md5string";

bool lower_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

std::string entry_path(const char* digest)
{
    return std::string("/user/images/rejected/") + digest;
}

bool entry_exists(const std::string& entry)
{
    struct stat st = {};
    return os_stat(entry.c_str(), &st) == 0;
}

} // namespace

int image_md5(const char* path, char* digest)
{
    if (path == nullptr || digest == nullptr)
        return 0;
    // md5sum would wait on a FIFO, or read a device such as /dev/zero, for ever.
    struct stat st = {};
    // A path that stat cannot reach still goes to md5sum, and its empty output then fails the
    // length check below.
    if (os_stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return 0;
    const std::string command = std::string("/bin/busybox md5sum ") + path + " > /tmp/img_md5string";
    run_shell_command(command.c_str());

    UniqueFile scratch(os_fopen(DIGEST_SCRATCH, "rb"));
    if (!scratch)
        return 0;
    char text[MD5_TEXT_LEN + 1] = {};
    // md5sum prints the digest first, so its first 32 bytes are the whole digest; getting fewer
    // bytes means there is no digest.
    if (std::fread(text, 1, MD5_TEXT_LEN, scratch.get()) != MD5_TEXT_LEN)
        return 0;
    // The digest names a file under /user: an error text in its place (md5sum complaining
    // about the path) must not become a path.
    for (size_t i = 0; i < MD5_TEXT_LEN; ++i) {
        if (!lower_hex(text[i]))
            return 0;
    }
    // The loop runs up to 32 inclusive so that the NUL from the zeroed buffer is copied too,
    // filling all 33 bytes of the caller's buffer.
    for (size_t i = 0; i <= MD5_TEXT_LEN; ++i)
        digest[i] = text[i];
    return 1;
}

int rejected_list_contains(const char* path)
{
    char digest[MD5_TEXT_LEN + 1];
    // An unknown digest counts as not listed, so the image is treated as never offered.
    if (!image_md5(path, digest)) {
        std::printf("Warning: Cannot determine if image is in rejected list!\n");
        return 0;
    }
    return entry_exists(entry_path(digest)) ? 1 : 0;
}

void rejected_list_add(const char* path)
{
    char digest[MD5_TEXT_LEN + 1];
    if (!image_md5(path, digest)) {
        std::printf("Warning: Cannot add image to rejected list!\n");
        return;
    }
    const std::string entry = entry_path(digest);
    // An entry that is already there is left alone; mkdir -p and touch run only for a new digest.
    if (entry_exists(entry))
        return;
    run_shell_command("mkdir -p /user/images/rejected");
    run_shell_command(("touch " + entry).c_str());
}
