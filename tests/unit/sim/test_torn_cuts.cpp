// Power cuts inside a flash operation (torn=yes): what part of an MTD write, an erase, a file's
// sync or a shell command reaches flash, as the seed decides; and shell commands that change
// /user as flash operations of their own, their names pending as any others.
#include <algorithm>
#include <set>
#include <string>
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

constexpr uint32_t E = 0x10000;

bool exists(const std::string& host_path)
{
    struct stat st{};
    return lstat(host_path.c_str(), &st) == 0;
}

class SimTornCut : public SimSwitchTest {
protected:
    // Sets the cut and powers up afresh, as the next power-up would see it.
    void cut_at(int64_t n, bool torn, uint64_t seed = 0)
    {
        sim_fault_clear(dir_);
        std::string error;
        ASSERT_TRUE(sim_fault_set(dir_, "powercut=" + std::to_string(n), &error)) << error;
        if (torn)
            ASSERT_TRUE(sim_fault_set(dir_, "torn=yes", &error)) << error;
        if (seed != 0)
            ASSERT_TRUE(sim_fault_set(dir_, "seed=" + std::to_string(seed), &error)) << error;
        sim_attach(dir_);
    }
    // Runs body in a child that must end in a power cut; the cut record.
    template <typename Body>
    std::string cut_record(Body body)
    {
        int status = in_child(body);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == sim::POWER_CUT_STATUS) << status;
        std::vector<std::string> power = records("power");
        EXPECT_FALSE(power.empty());
        return power.empty() ? std::string() : power.back();
    }
    static long long torn_of(const std::string& record)
    {
        std::string torn = sim_record_field(record, "torn");
        return torn.empty() ? -1 : std::stoll(torn);
    }
    void raw(const char* part, uint32_t offset, const Bytes& bytes)
    {
        ASSERT_TRUE(sim_partition_write_raw(dir_, part, offset, bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
};

Bytes pattern(size_t n, uint8_t step)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * step + 1);
    return b;
}

// The cells of a torn write hold old AND new for its first k bytes, the old bytes after them;
// the same seed tears at the same byte again, other seeds elsewhere.
TEST_F(SimTornCut, MtdWriteProgramsTheFirstBytesTheSeedSays)
{
    const Bytes old(0x800, 0xF7), data = pattern(1000, 7);
    std::set<long long> seen;
    for (uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
        std::vector<Bytes> results;
        std::vector<long long> tears;
        for (int again = 0; again < 2; ++again) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " run " << again);
            raw("kernel", 0, old);
            cut_at(1, true, seed);
            std::string cut = cut_record([&] {
                int fd = os_open("/dev/mtd-kernel", O_RDWR | O_SYNC);
                const uint8_t zero = 0;
                os_pwrite(fd, &zero, 1, 0x10);
                os_pwrite(fd, data.data(), data.size(), 0x400);
                _exit(0);
            });
            EXPECT_EQ(sim_record_field(cut, "op"), "mtd write kernel 0x400+1000");
            const long long k = torn_of(cut);
            ASSERT_GE(k, 1);
            ASSERT_LT(k, 1000);
            Bytes now = partition("kernel", 0, 0x800);
            EXPECT_EQ(now[0x10], 0x00) << "the write before the cut is whole";
            for (size_t i = 0; i < data.size(); ++i)
                ASSERT_EQ(now[0x400 + i], i < static_cast<size_t>(k) ? (old[i] & data[i]) : old[i]) << "byte " << i;
            results.push_back(now);
            tears.push_back(k);
        }
        EXPECT_EQ(tears[0], tears[1]);
        EXPECT_EQ(results[0], results[1]);
        seen.insert(tears[0]);
    }
    EXPECT_GE(seen.size(), 6u) << "eight seeds tear at more than a few places";
}

// What cannot tear is cut before it: a write of one byte, a rename, an unchanged sync.
TEST_F(SimTornCut, AnOperationThatCannotTearIsCutBeforeIt)
{
    raw("kernel", 0, Bytes(16, 0xFF));
    cut_at(0, true, 9);
    std::string cut = cut_record([] {
        int fd = os_open("/dev/mtd-kernel", O_RDWR | O_SYNC);
        const uint8_t zero = 0;
        os_pwrite(fd, &zero, 1, 3);
        _exit(0);
    });
    EXPECT_EQ(torn_of(cut), -1);
    EXPECT_EQ(partition("kernel", 0, 16), Bytes(16, 0xFF));

    write_text(host("/user/a"), "a");
    cut_at(0, true, 9);
    cut = cut_record([] {
        os_rename("/user/a", "/user/b");
        _exit(0);
    });
    EXPECT_EQ(sim_record_field(cut, "op"), "rename /user/a /user/b");
    EXPECT_EQ(torn_of(cut), -1);
    EXPECT_EQ(read_text(host("/user/a")), "a");
    EXPECT_FALSE(exists(host("/user/b")));
}

TEST_F(SimTornCut, EraseLeavesTheFirstBytesOfItsBlockErased)
{
    std::set<long long> seen;
    for (uint64_t seed : {1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        raw("kernel", 0, Bytes(4 * E, 0x00));
        cut_at(0, true, seed);
        std::string cut = cut_record([] {
            int fd = os_open("/dev/mtd-kernel", O_RDWR | O_SYNC);
            erase_info_user request{2 * E, E};
            os_ioctl(fd, MEMERASE, &request);
            _exit(0);
        });
        EXPECT_EQ(sim_record_field(cut, "op"), "mtd erase kernel 0x20000+0x10000");
        const long long k = torn_of(cut);
        ASSERT_GE(k, 1);
        ASSERT_LT(k, static_cast<long long>(E));
        Bytes now = partition("kernel", 0, 4 * E);
        for (uint32_t i = 0; i < 4 * E; ++i)
            ASSERT_EQ(now[i], i >= 2 * E && i < 2 * E + k ? 0xFF : 0x00) << "offset " << i;
        EXPECT_TRUE(records("mtd-erase").empty()) << "the erase never completed";
        seen.insert(k);
    }
    EXPECT_GE(seen.size(), 3u);
}

// The data written since the last sync goes to flash page by page in file order: a torn sync
// leaves the file new up to a page boundary and as flash held it after.
TEST_F(SimTornCut, FsyncPutsTheFirstPagesOfTheNewDataOnFlash)
{
    const std::string old(10000, 'o'), fresh(20000, 'n');
    std::set<long long> seen;
    for (uint64_t seed : {1, 2, 3, 4, 5, 6}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        write_text(host("/user/f"), old);
        cut_at(1, true, seed);
        std::string cut = cut_record([&] {
            int fd = os_open("/user/f", O_WRONLY, 0);
            os_write(fd, fresh.data(), fresh.size());
            os_fsync(fd);
            _exit(0);
        });
        EXPECT_EQ(sim_record_field(cut, "op"), "fsync /user/f");
        const long long limit = torn_of(cut);
        // Five pages differ; the first one to four of them reached flash.
        ASSERT_EQ(limit % 4096, 0);
        ASSERT_GE(limit, 4096);
        ASSERT_LE(limit, 4 * 4096);
        std::string expected = fresh.substr(0, static_cast<size_t>(limit));
        if (expected.size() < old.size())
            expected += old.substr(expected.size());
        EXPECT_EQ(read_text(host("/user/f")), expected);
        seen.insert(limit);
    }
    EXPECT_GE(seen.size(), 2u);

    // One page of new data goes out whole or not at all.
    write_text(host("/user/f"), old);
    cut_at(1, true, 3);
    std::string cut = cut_record([] {
        int fd = os_open("/user/f", O_WRONLY, 0);
        os_write(fd, "NEW", 3);
        os_fsync(fd);
        _exit(0);
    });
    EXPECT_EQ(torn_of(cut), -1);
    EXPECT_EQ(read_text(host("/user/f")), old);
}

// A shell command that changes /user is one flash operation, counted before it runs and
// recorded with its number; others are not counted.
TEST_F(SimTornCut, ShellCommandsThatChangeUserAreCounted)
{
    write_text(host("/tmp/image"), "new image");
    ASSERT_EQ(mkdir(host("/user/images").c_str(), 0755), 0);
    write_text(host("/user/images/image1"), "old image");
    int status = in_child([] {
        os_system("mkdir -p /user/images/rejected");
        os_system("/bin/busybox md5sum /user/images/image1 > /tmp/img_md5string");
        os_system("cp /tmp/image /user/images/image1\n");
        os_system("echo x > /tmp/y");
        os_system("touch /user/images/rejected/0123");
        os_system("rm /user/*.pem");
        os_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    struct Expect {
        const char* op;  // "" when not counted
    } expected[] = {{"0"}, {""}, {"1"}, {""}, {"2"}, {"3"}};
    std::vector<std::string> shell = records("shell");
    ASSERT_EQ(shell.size(), std::size(expected));
    for (size_t i = 0; i < shell.size(); ++i)
        EXPECT_EQ(sim_record_field(shell[i], "op"), expected[i].op) << sim_record_field(shell[i], "cmd");
    EXPECT_EQ(sim_record_field(records("power").back(), "ops"), "4");
    EXPECT_EQ(read_text(host("/user/images/image1")), "new image");

    // Cut at the copy: nothing of it happened. Torn: the slot holds the first bytes of the new
    // image, as many as the seed says.
    write_text(host("/user/images/image1"), "old image");
    cut_at(0, false);
    write_text(host("/tmp/image"), "new image");  // /tmp is emptied at power-up
    std::string cut = cut_record([] {
        os_system("cp /tmp/image /user/images/image1\n");
        _exit(0);
    });
    EXPECT_EQ(sim_record_field(cut, "op"), "shell cp /tmp/image /user/images/image1");
    EXPECT_EQ(read_text(host("/user/images/image1")), "old image");

    const std::string image = std::string(3000, 'i') + std::string(3000, 'j');
    std::set<long long> seen;
    for (uint64_t seed : {1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        write_text(host("/user/images/image1"), "old image");
        cut_at(0, true, seed);
        write_text(host("/tmp/image"), image);
        cut = cut_record([] {
            os_system("cp /tmp/image /user/images/image1\n");
            _exit(0);
        });
        const long long k = torn_of(cut);
        ASSERT_GE(k, 1);
        ASSERT_LT(k, static_cast<long long>(image.size()));
        EXPECT_EQ(read_text(host("/user/images/image1")), image.substr(0, static_cast<size_t>(k)));
        seen.insert(k);
    }
    EXPECT_GE(seen.size(), 3u);
}

// Names a shell command changes are pending until their directory is synced, the file system
// unmounted or `sync` run; the erase of the user partition is on flash at once.
TEST_F(SimTornCut, NamesChangedByShellCommandsFollowTheNameRule)
{
    struct Case {
        const char* name;
        const char* commands;  // run before a write that the power cut stops
        bool keys_back, rejected_there;
    } cases[] = {
        {"nothing synced", "rm /user/*.pem; mkdir -p /user/images/rejected; touch /user/images/rejected/00", true,
         false},
        {"sync", "rm /user/*.pem; mkdir -p /user/images/rejected; touch /user/images/rejected/00; sync", false, true},
        {"unmount", "rm /user/*.pem; mkdir -p /user/images/rejected; touch /user/images/rejected/00; "
                    "/bin/umount /user",
         false, true},
        {"erase", "/bin/umount /user; flash_eraseall /dev/mtd-user-char", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::clear_directory(host("/user"));
        ASSERT_EQ(mkdir(host("/user/images").c_str(), 0755), 0);
        write_text(host("/user/production_key.pub.pem"), "production");
        write_text(host("/user/development_key.pub.pem"), "development");
        write_text(host("/user/images/image1"), "image");
        cut_at(1, false);
        const std::string commands = c.commands;
        cut_record([&] {
            os_system(commands.c_str());
            int fd = os_open("/user/after", O_WRONLY | O_CREAT, 0644);
            os_write(fd, "x", 1);
            _exit(0);
        });
        EXPECT_EQ(exists(host("/user/production_key.pub.pem")), c.keys_back);
        EXPECT_EQ(exists(host("/user/development_key.pub.pem")), c.keys_back);
        if (c.keys_back)
            EXPECT_EQ(read_text(host("/user/production_key.pub.pem")), "production");
        EXPECT_EQ(exists(host("/user/images/rejected/00")), c.rejected_there);
        EXPECT_EQ(exists(host("/user/images/image1")), std::string(c.name) != "erase");
    }
}

// A torn erase of the user partition has removed the first of its files, in the order of their
// names, and left the others.
TEST_F(SimTornCut, TornEraseOfTheUserPartitionLeavesSomeFiles)
{
    const std::vector<std::string> files = {"/user/a", "/user/b", "/user/c", "/user/d", "/user/e"};
    std::set<long long> seen;
    for (uint64_t seed : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        sim::clear_directory(host("/user"));
        for (const std::string& f : files)
            write_text(host(f), f);
        cut_at(0, true, seed);
        std::string cut = cut_record([] {
            os_system("flash_eraseall /dev/mtd-user-char");
            _exit(0);
        });
        const long long removed = torn_of(cut);
        ASSERT_GE(removed, 1);
        ASSERT_LT(removed, static_cast<long long>(files.size()));
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(exists(host(files[i])), static_cast<long long>(i) >= removed) << files[i];
            if (static_cast<long long>(i) >= removed)
                EXPECT_EQ(read_text(host(files[i])), files[i]);
        }
        seen.insert(removed);
    }
    EXPECT_GE(seen.size(), 2u);
}

}  // namespace
