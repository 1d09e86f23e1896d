// The rejected-image list with the switch's real busybox md5sum behind the shell.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "security/rejected_list.h"
#include "signing_support.h"
#include "sim_fixture.h"

namespace {

class RejectedListTest : public SimSwitchTest {
protected:
    std::string quiet_add(const char* path)
    {
        testing::internal::CaptureStdout();
        rejected_list_add(path);
        return testing::internal::GetCapturedStdout();
    }
};

// md5("abc"), as every md5sum prints it.
constexpr const char* ABC_MD5 = "900150983cd24fb0d6963f7d28e17f72";

TEST_F(RejectedListTest, EntriesAreNamedByContentAndCreatedOnce)
{
    write_file_bytes(host("/mnt/usb/TXB5040_OS.img"), Bytes{'a', 'b', 'c'});
    write_file_bytes(host("/mnt/usb/TXB5040_replace1_OS.img"), Bytes{'a', 'b', 'c'});
    EXPECT_EQ(rejected_list_contains("/mnt/usb/TXB5040_OS.img"), 0);

    EXPECT_EQ(quiet_add("/mnt/usb/TXB5040_OS.img"), "");
    EXPECT_TRUE(std::filesystem::is_regular_file(host(std::string("/user/images/rejected/") + ABC_MD5)));
    EXPECT_EQ(shell_commands(), (std::vector<std::string>{
                              "/bin/busybox md5sum /mnt/usb/TXB5040_OS.img > /tmp/img_md5string",
                              "/bin/busybox md5sum /mnt/usb/TXB5040_OS.img > /tmp/img_md5string",
                              "mkdir -p /user/images/rejected",
                              std::string("touch /user/images/rejected/") + ABC_MD5,
                          }));
    // Another name, the same bytes: the same entry.
    EXPECT_EQ(rejected_list_contains("/mnt/usb/TXB5040_replace1_OS.img"), 1);

    const size_t before = shell_commands().size();
    quiet_add("/mnt/usb/TXB5040_replace1_OS.img");
    ASSERT_EQ(shell_commands().size(), before + 1) << "only the digest is computed";
    EXPECT_EQ(std::filesystem::directory_iterator(host("/user/images/rejected"))->path().filename(), ABC_MD5);
}

// No digest, no entry: a missing file gives md5sum's complaint, never a name under /user.
TEST_F(RejectedListTest, AnImageWithoutADigestIsNeitherListedNorAdded)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(rejected_list_contains("/mnt/usb/TXB5040_OS.img"), 0);
    rejected_list_add("/mnt/usb/TXB5040_OS.img");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: Cannot determine if image is in rejected list!\n"
              "Warning: Cannot add image to rejected list!\n");
    EXPECT_FALSE(std::filesystem::exists(host("/user/images/rejected")));

    // A busybox that prints its complaint on standard output: 32 characters, but no digest,
    // so nothing that could name a file under /user.
    std::filesystem::remove(host("/bin/busybox"));
    {
        const std::string script = "#!/bin/sh\necho \"md5sum: can't open '$2': No such file or directory\"\n";
        write_file_bytes(host("/bin/busybox"), Bytes(script.begin(), script.end()));
        std::filesystem::permissions(host("/bin/busybox"), std::filesystem::perms::owner_all);
    }
    char digest[MD5_TEXT_LEN + 1] = {};
    EXPECT_EQ(image_md5("/mnt/usb/TXB5040_OS.img", digest), 0);
    EXPECT_EQ(std::string(digest), "");
    EXPECT_EQ(quiet_add("/mnt/usb/TXB5040_OS.img"), "Warning: Cannot add image to rejected list!\n");
    EXPECT_FALSE(std::filesystem::exists(host("/user/images/rejected")));
}

// What is no regular file has no digest: md5sum never gets to wait on it.
TEST_F(RejectedListTest, EntriesThatAreNotFilesAreNeverDigested)
{
    const std::string fifo = host("/mnt/usb/TXB5040_OS.img");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::filesystem::create_directories(host("/mnt/usb/TXB5040_replace1_OS.img"));
    // Should md5sum open the FIFO, a writer that comes and goes lets it finish, so that the
    // test fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int waited = 0; !done; ++waited) {
            usleep(1000);
            // Succeeds only while a reader has the FIFO open.
            const int fd = waited < 2000 ? -1 : ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    });
    testing::internal::CaptureStdout();
    char digest[MD5_TEXT_LEN + 1] = {};
    const int digested = image_md5("/mnt/usb/TXB5040_OS.img", digest);
    const int listed = rejected_list_contains("/mnt/usb/TXB5040_replace1_OS.img");
    const std::string shown = testing::internal::GetCapturedStdout();
    done = true;
    writer.join();
    EXPECT_EQ(digested, 0);
    EXPECT_EQ(listed, 0);
    EXPECT_EQ(shown, "Warning: Cannot determine if image is in rejected list!\n");
    EXPECT_EQ(shell_commands(), std::vector<std::string>{});
}

} // namespace
