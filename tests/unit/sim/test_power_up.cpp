// What a power cycle does to the simulated switch: /tmp is RAM, the stick's file system comes
// up after a delay in switch time, and a power cut keeps only what reached flash.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os.h"
#include "sim/switch_dir.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace {

bool exists(const std::string& host_path)
{
    struct stat st{};
    return lstat(host_path.c_str(), &st) == 0;
}

void write_through_seam(const char* path, int flags, const std::string& data, bool sync)
{
    int fd = os_open(path, flags, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(os_write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    if (sync)
        ASSERT_EQ(os_fsync(fd), 0);
    os_close(fd);
}

using SimPowerUp = SimSwitchTest;

TEST_F(SimPowerUp, TmpIsEmptiedAtEveryPowerUp)
{
    write_text(host("/tmp/gdb"), "debugger");
    write_text(host("/tmp/lowsec"), "quokkami\n");
    ASSERT_EQ(os_system("mkdir -p /tmp/image/home/bin && echo app > /tmp/image/home/bin/app"), 0);
    write_text(host("/user/keys"), "kept");
    // A link in /tmp goes; what it points to stays.
    write_text(dir_ + "/outside", "outside");
    ASSERT_EQ(symlink((dir_ + "/outside").c_str(), host("/tmp/link").c_str()), 0);

    sim_attach(dir_);
    std::vector<std::string> left;
    ASSERT_TRUE(sim::list_directory(host("/tmp"), &left));
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(read_text(host("/user/keys")), "kept");
    EXPECT_EQ(read_text(dir_ + "/outside"), "outside");
    struct stat st{};
    EXPECT_NE(os_stat("/tmp/lowsec", &st), 0);
}

class SimStick : public SimSwitchTest {
protected:
    void insert(const sim::UsbStick& stick)
    {
        ASSERT_EQ(mkdir(sim::usb_files_path(dir_).c_str(), 0755), 0);
        write_text(sim::usb_files_path(dir_) + "/TXB5040_OS.img", "os image");
        ASSERT_TRUE(sim::save_usb(dir_, stick));
        sim_attach(dir_);
    }
    bool mounted()
    {
        struct stat st{};
        bool sign = os_stat("/tmp/usb", &st) == 0;
        UniqueFileProbe probe(os_fopen("/mnt/usb/TXB5040_OS.img", "rb"));
        EXPECT_EQ(sign, probe.file != nullptr) << "the sign and the files come together";
        return sign;
    }
    struct UniqueFileProbe {
        FILE* file;
        explicit UniqueFileProbe(FILE* f) : file(f) {}
        ~UniqueFileProbe()
        {
            if (file)
                std::fclose(file);
        }
    };
};

TEST_F(SimStick, FileSystemComesUpAfterItsDelayInSwitchTime)
{
    struct Case {
        const char* name;
        bool never;
        int64_t after_us;
        int first_mounted_poll;  // 1-second sleeps before the sign is seen; -1: never
    };
    const Case cases[] = {
        {"default delay", false, sim::DEFAULT_USB_MOUNT_US, 2},
        {"at once", false, 0, 0},
        {"slow stick", false, 7500000, 8},
        {"never mounts", true, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::clear_directory(sim::usb_files_path(dir_));
        rmdir(sim::usb_files_path(dir_).c_str());
        insert(sim::UsbStick{true, c.never, c.after_us});
        int seen = -1;
        for (int poll = 0; poll <= 12 && seen < 0; ++poll) {
            if (mounted())
                seen = poll;
            else
                os_sleep(1);
        }
        EXPECT_EQ(seen, c.first_mounted_poll);
        std::vector<std::string> usb = records("usb");
        if (seen >= 0) {
            EXPECT_EQ(read_text(host("/mnt/usb/TXB5040_OS.img")), "os image");
            ASSERT_FALSE(usb.empty());
            EXPECT_EQ(sim_record_field(usb.back(), "event"), "mounted");
            EXPECT_GE(std::stoll(sim_record_field(usb.back(), "t")), c.after_us);
            // Shell commands see the mounted stick too.
            EXPECT_EQ(os_system("cp /mnt/usb/TXB5040_OS.img /tmp/copy"), 0);
            EXPECT_EQ(read_text(host("/tmp/copy")), "os image");
        }

        // The next power-up starts with the stick unmounted again.
        sim_attach(dir_);
        EXPECT_FALSE(exists(host("/tmp/usb")));
        EXPECT_FALSE(exists(host("/mnt/usb/TXB5040_OS.img")));
        EXPECT_TRUE(exists(sim::usb_files_path(dir_) + "/TXB5040_OS.img")) << "the stick keeps its files";
    }
}

// At scale 0 only the switch's own waits bring the stick up, never a host that stalls.
TEST_F(SimStick, SlowHostDoesNotBringTheStickUpEarly)
{
    insert(sim::UsbStick{true, false, 500000});
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_EQ(os_system("sleep 1"), 0);
    EXPECT_FALSE(mounted());
    os_usleep(400000);
    EXPECT_FALSE(mounted());
    os_usleep(100000);
    EXPECT_TRUE(mounted());
}

TEST_F(SimStick, NoStickNoSign)
{
    size_t before = records("usb").size();
    os_sleep(30);
    EXPECT_FALSE(mounted());
    os_system("true");
    EXPECT_EQ(records("usb").size(), before);
}

using SimPageCache = SimSwitchTest;

void sync_directory(const char* path)
{
    int dir = os_open(path, O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(dir, 0) << path;
    ASSERT_EQ(os_fsync(dir), 0);
    os_close(dir);
}

// Data reaches flash at the file's fsync; names (creation, rename) when their directory is
// synced; a truncation at once.
TEST_F(SimPageCache, PowerCutKeepsOnlyWhatWasSynced)
{
    ASSERT_EQ(mkdir(host("/user/images").c_str(), 0755), 0);
    write_text(host("/user/images/image1"), "image one v1");
    write_text(host("/user/images/image2"), "image two v1");
    write_text(host("/user/config"), "old content");
    write_text(host("/user/install.log"), "line 1\n");
    std::string error;
    ASSERT_TRUE(sim_fault_set(dir_, "powercut=14", &error)) << error;
    int status = in_child([] {
        // The atomic replacement: write, fsync, rename, fsync the directory.
        write_through_seam("/user/images/image1.new", O_WRONLY | O_CREAT | O_TRUNC, "image one v2", true);  // 1, 2
        os_rename("/user/images/image1.new", "/user/images/image1");                                       // 3
        sync_directory("/user/images");                                                                    // 4
        // The same without the fsync: the rename is on flash, the data is not.
        write_through_seam("/user/images/image2.new", O_WRONLY | O_CREAT | O_TRUNC, "image two v2", false);  // 5
        os_rename("/user/images/image2.new", "/user/images/image2");                                        // 6
        sync_directory("/user/images");                                                                     // 7
        // Rewritten in place, never synced.
        write_through_seam("/user/config", O_WRONLY, "NEW", false);  // 8
        // Appended through a stream and closed: close is no sync.
        FILE* log = os_fopen("/user/install.log", "a");
        std::fputs("line 2\n", log);
        std::fclose(log);  // 9
        // Synced, then written again; its name synced too.
        int fd = os_open("/user/half", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        os_write(fd, "abc", 3);  // 10
        os_fsync(fd);            // 11
        os_write(fd, "def", 3);  // 12
        sync_directory("/user");  // 13
        // Truncated and rewritten, not synced.
        write_through_seam("/user/images/image1", O_WRONLY | O_TRUNC, "scribble", false);  // 14
        write_through_seam("/user/cut", O_WRONLY | O_CREAT, "x", false);                   // the power goes
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), sim::POWER_CUT_STATUS);
    struct Expect {
        const char* path;
        const char* content;
    };
    for (const Expect& e : {Expect{"/user/images/image2", ""}, Expect{"/user/config", "old content"},
                            Expect{"/user/install.log", "line 1\n"}, Expect{"/user/half", "abc"},
                            Expect{"/user/images/image1", ""}})
        EXPECT_EQ(read_text(host(e.path)), e.content) << e.path;
    for (const char* gone : {"/user/images/image1.new", "/user/images/image2.new", "/user/cut"})
        EXPECT_FALSE(exists(host(gone))) << gone << ": created, its directory never synced";
    EXPECT_EQ(sim_record_field(records("power").back(), "op"), "write /user/cut");
}

// A name reaches flash only when its directory is synced: the replacement without its last
// step leaves the old file, a removal comes undone, and a directory made and filled is there
// only once the directory holding it is synced too.
TEST_F(SimPageCache, NamesNotFollowedByADirectorySyncAreUndone)
{
    struct Case {
        int64_t cut;  // operations that succeed
        const char* image1;
        bool old_there, x_there;
    } cases[] = {
        {5, "v1", true, false},  // cut at the sync of rejected/: nothing named is on flash
        {6, "v1", true, false},  // rejected/ synced, but its own name in images/ is not
        {7, "v2", false, true},  // images/ synced: all of it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "powercut=" << c.cut);
        sim::clear_directory(host("/user"));
        ASSERT_EQ(mkdir(host("/user/images").c_str(), 0755), 0);
        write_text(host("/user/images/image1"), "v1");
        write_text(host("/user/images/old"), "removed");
        std::string error;
        ASSERT_TRUE(sim_fault_set(dir_, "powercut=" + std::to_string(c.cut), &error)) << error;
        sim_attach(dir_);
        int status = in_child([] {
            write_through_seam("/user/images/image1.new", O_WRONLY | O_CREAT | O_TRUNC, "v2", true);  // 1, 2
            os_rename("/user/images/image1.new", "/user/images/image1");                             // 3
            os_remove("/user/images/old");
            os_mkdir("/user/images/rejected", 0755);
            write_through_seam("/user/images/rejected/x", O_WRONLY | O_CREAT, "y", true);  // 4, 5
            sync_directory("/user/images/rejected");                                      // 6
            sync_directory("/user/images");                                               // 7
            write_through_seam("/user/after", O_WRONLY | O_CREAT, "z", false);
            _exit(0);
        });
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), sim::POWER_CUT_STATUS);
        EXPECT_EQ(read_text(host("/user/images/image1")), c.image1);
        EXPECT_EQ(exists(host("/user/images/old")), c.old_there);
        if (c.old_there)
            EXPECT_EQ(read_text(host("/user/images/old")), "removed");
        EXPECT_EQ(exists(host("/user/images/rejected/x")), c.x_there);
        EXPECT_EQ(exists(host("/user/images/rejected")), c.x_there);
        if (c.x_there)
            EXPECT_EQ(read_text(host("/user/images/rejected/x")), "y");
        EXPECT_FALSE(exists(host("/user/images/image1.new")));
        EXPECT_FALSE(exists(host("/user/after")));
    }
}

TEST_F(SimPageCache, SyncedAndRenamedReplacementSurvivesACutRightAfter)
{
    ASSERT_EQ(mkdir(host("/user/images").c_str(), 0755), 0);
    write_text(host("/user/images/image1"), "v1");
    write_text(host("/user/images/image2"), "v1");
    std::string error;
    ASSERT_TRUE(sim_fault_set(dir_, "powercut=5", &error)) << error;
    int status = in_child([] {
        write_through_seam("/user/images/image1.new", O_WRONLY | O_CREAT | O_TRUNC, "v2", true);  // 1, 2
        os_rename("/user/images/image1.new", "/user/images/image1");                             // 3
        sync_directory("/user/images");                                                          // 4
        write_through_seam("/user/images/image2.new", O_WRONLY | O_CREAT | O_TRUNC, "v2", true);  // 5
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), sim::POWER_CUT_STATUS);
    EXPECT_EQ(read_text(host("/user/images/image1")), "v2");
    EXPECT_EQ(read_text(host("/user/images/image2")), "v1");
    // Created after the directory's last sync: not on flash, though its data was synced.
    EXPECT_FALSE(exists(host("/user/images/image2.new")));
    EXPECT_EQ(sim_record_field(records("power").back(), "op"), "fsync /user/images/image2.new");
}

TEST_F(SimPageCache, WithoutACutEverythingWrittenStays)
{
    int status = in_child([] {
        write_through_seam("/user/notes", O_WRONLY | O_CREAT | O_TRUNC, "unsynced but powered off cleanly", false);
        os_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    sim_attach(dir_);
    EXPECT_EQ(read_text(host("/user/notes")), "unsynced but powered off cleanly");
}

TEST_F(SimPageCache, ExitAndExecRecordsCountTheFlashOperations)
{
    int status = in_child([] {
        int mtd = os_open("/dev/mtd-kernel", O_RDWR);
        erase_info_user request{0, 0x10000};
        os_ioctl(mtd, MEMERASE, &request);
        uint8_t b = 0x12;
        os_pwrite(mtd, &b, 1, 0);
        write_through_seam("/user/a", O_WRONLY | O_CREAT | O_TRUNC, "a", true);  // a write and its fsync
        os_rename("/user/a", "/user/b");
        sync_directory("/user");
        os_system("echo counted > /user/c");
        os_system("echo not counted > /tmp/c");
        os_fsync(os_open("/user/b", O_WRONLY, 0));  // nothing to put on flash
        os_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    std::vector<std::string> power = records("power");
    ASSERT_EQ(power.size(), 2u);
    EXPECT_EQ(sim_record_field(power[1], "event"), "exit");
    EXPECT_EQ(sim_record_field(power[1], "ops"), "7");

    sim_attach(dir_);
    ASSERT_EQ(os_system("mkdir -p /tmp/home/bin && printf '#!/bin/sh\\nexit 0\\n' > /tmp/home/bin/mp.elf.strip && "
                        "chmod +x /tmp/home/bin/mp.elf.strip"),
              0);
    status = in_child([] {
        write_through_seam("/user/d", O_WRONLY | O_CREAT | O_TRUNC, "d", false);
        os_execlp("/bin/backtrace", "/bin/backtrace");
        _exit(98);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(sim_record_field(records("exec").back(), "ops"), "1");
}

}  // namespace
