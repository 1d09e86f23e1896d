// The simulated switch's files, shell, process replacement, sleeps and power cuts, seen
// through the seam.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/os.h"
#include "sim/switch_dir.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace {

using SimBackend = SimSwitchTest;

// os_* calls resolve absolute switch paths under the simulated root, and host() gives the same
// file's host path.
TEST_F(SimBackend, AbsolutePathsLiveUnderTheSwitchRoot)
{
    int fd = os_open("/user/notes", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(os_write(fd, "abc", 3), 3);
    os_close(fd);
    EXPECT_EQ(read_text(host("/user/notes")), "abc");

    ASSERT_EQ(os_mkdir("/user/images", 0755), 0);
    struct stat st{};
    EXPECT_EQ(os_stat("/user/images", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::vector<std::string> names;
    ASSERT_EQ(os_list_dir("/user", names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "images", "notes"}));

    // Leaving the root with ".." stays inside it.
    EXPECT_LT(os_open("/user/../../../../etc/passwd", O_RDONLY), 0);
    EXPECT_EQ(errno, ENOENT);
    write_text(host("/etc-probe"), "inside");
    FILE* f = os_fopen("/../../etc-probe", "r");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    // Devices: only the modelled ones and the harmless host ones.
    EXPECT_LT(os_open("/dev/sda", O_RDONLY), 0);
    EXPECT_LT(os_open("/dev/mem", O_RDONLY), 0);
    int null = os_open("/dev/null", O_WRONLY);
    EXPECT_GE(null, 0);
    os_close(null);
    EXPECT_NE(os_remove("/dev/null"), 0);

    // Relative names resolve against the switch's current directory that os_chdir set, and not the
    // host's.
    ASSERT_EQ(os_chdir("/tmp"), 0);
    FILE* rel = os_fopen("relative.txt", "w");
    ASSERT_NE(rel, nullptr);
    std::fputs("here", rel);
    std::fclose(rel);
    EXPECT_EQ(read_text(host("/tmp/relative.txt")), "here");
    EXPECT_EQ(os_remove("/tmp/relative.txt"), 0);
    EXPECT_NE(access(host("/tmp/relative.txt").c_str(), F_OK), 0);
}

TEST_F(SimBackend, DetachedBackendRefusesEverything)
{
    // While detached, every call fails and nothing is created on the host. sim_attach restores the
    // backend before the test ends.
    sim_detach();
    EXPECT_LT(os_open("/user/x", O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(os_fopen("/tmp/x", "w"), nullptr);
    EXPECT_NE(os_mkdir("/tmp/d", 0755), 0);
    EXPECT_EQ(os_system("touch /tmp/x"), -1);
    EXPECT_LT(os_open("/dev/mtd-kernel", O_RDWR), 0);
    EXPECT_NE(access(host("/user/x").c_str(), F_OK), 0);
    EXPECT_NE(access(host("/tmp/x").c_str(), F_OK), 0);
    sim_attach(dir_);
}

TEST_F(SimBackend, ShellCommandsAreRecordedExactlyAndSeeTheSwitchPaths)
{
    // Only words that start with a switch directory, including after "=" or ":", are rewritten to
    // the root, so /tmpfoo, a/tmp and /dev/null keep their text. The record still holds the
    // command exactly as it was given.
    const char* command = "cd /tmp \nprintf '%s\\n' /tmp/a x=/user/b y:/mnt/usb /tmpfoo a/tmp \"/usr/bin/rx\" "
                          "/dev/null > /tmp/out\n";
    int status = os_system(command);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> shells = records("shell");
    ASSERT_EQ(shells.size(), 1u);
    EXPECT_EQ(sim_record_field(shells[0], "cmd"), command);
    std::string r = sim_root(dir_);
    EXPECT_EQ(read_text(host("/tmp/out")), r + "/tmp/a\nx=" + r + "/user/b\ny:" + r +
                                           "/mnt/usb\n/tmpfoo\na/tmp\n" + r + "/usr/bin/rx\n/dev/null\n");

    // busybox reads "&>" as a redirection of both streams (dash would run a background job).
    os_system("ls /user/missing &> /tmp/both");
    EXPECT_NE(read_text(host("/tmp/both")).find("missing"), std::string::npos);

    EXPECT_EQ(WEXITSTATUS(os_system("exit 3")), 3);
    // Exit statuses pass through, and a program that is not found gives the shell's 127.
    EXPECT_EQ(WEXITSTATUS(os_system("no-such-program-anywhere")), 127);
}

TEST_F(SimBackend, SwitchProgramsRunInsteadOfHostOnes)
{
    time_t before = time(nullptr);
    // These programs run as stubs that only record their name and arguments. The arguments are
    // recorded after shell quoting is removed, so 'a"b\c' is recorded as a"b\c.
    os_system("date 010100002000.00\n");
    os_system("reboot");
    os_system("/bin/mount -t ubifs -o compr=none -o sync ubi0:user /user");
    os_system("ifconfig eth0 hw ether 'a\"b\\c'");
    EXPECT_GE(time(nullptr), before) << "the host clock must not move";

    std::vector<std::string> stubs = records("stub");
    ASSERT_EQ(stubs.size(), 4u);
    EXPECT_EQ(sim_record_field(stubs[0], "prog"), "date");
    EXPECT_EQ(sim_record_field(stubs[0], "args"), "010100002000.00");
    EXPECT_EQ(sim_record_field(stubs[1], "prog"), "reboot");
    EXPECT_EQ(sim_record_field(stubs[2], "args"), "-t ubifs -o compr=none -o sync ubi0:user /user");
    EXPECT_EQ(sim_record_field(stubs[3], "args"), "eth0 hw ether a\"b\\c");

    // Whatever the shell runs cannot set the host's clock or reboot it.
    os_system("grep CapBnd /proc/self/status > /tmp/caps");
    std::string caps = read_text(host("/tmp/caps"));
    ASSERT_EQ(caps.compare(0, 7, "CapBnd:"), 0) << caps;
    unsigned long long bounding = std::stoull(caps.substr(7), nullptr, 16);
    EXPECT_EQ(bounding & (1ULL << 25), 0u) << "CAP_SYS_TIME";
    EXPECT_EQ(bounding & (1ULL << 22), 0u) << "CAP_SYS_BOOT";
}

TEST_F(SimBackend, StubEffects)
{
    write_text(host("/user/production_key.pub.pem"), "key");
    ASSERT_EQ(os_mkdir("/user/images", 0755), 0);
    // The stub for erasing the user partition empties /user.
    os_system("flash_eraseall /dev/mtd-user-char");
    std::vector<std::string> names;
    ASSERT_EQ(os_list_dir("/user", names), 0);
    EXPECT_EQ(names.size(), 2u) << "only . and .. remain";

    os_system("mkdir -p /tmp/home/bin");
    write_text(host("/tmp/home/bin/mp.elf.strip"), "#!/bin/sh\necho \"app $1 $MODE\" > \"$IMGMGR_SIM_DIR/root/tmp/app-ran\"\n", true);
    // The gdbserver stub runs the named program with the variables set before it. Its $1 is empty,
    // hence the two spaces in "app  debug".
    os_system("MODE=debug /bin/gdbserver :2345 /tmp/home/bin/mp.elf.strip\n");
    EXPECT_EQ(read_text(host("/tmp/app-ran")), "app  debug\n");
    std::vector<std::string> stubs = records("stub");
    ASSERT_FALSE(stubs.empty());
    EXPECT_EQ(sim_record_field(stubs.back(), "prog"), "gdbserver");
    EXPECT_EQ(sim_record_field(stubs.back(), "args"), ":2345 /tmp/home/bin/mp.elf.strip");
}

// One read request served with one short data block, as a TFTP server on loopback would.
std::string serve_one_tftp_file(int sock, const std::string& payload)
{
    uint8_t buf[1500];
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // A TFTP read request is opcode 1 in bytes 0 and 1, with the file name NUL-terminated from
    // byte 2.
    ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n < 4 || buf[1] != 1)
        return "";
    std::string requested(reinterpret_cast<const char*>(buf + 2));
    // A DATA packet is opcode 3 and block 1. A block shorter than 512 bytes is the last one, and
    // the second receive waits for the client's acknowledgement.
    std::string data = std::string("\0\3\0\1", 4) + payload;
    sendto(sock, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
    recvfrom(sock, buf, sizeof buf, 0, nullptr, nullptr);
    return requested;
}

TEST_F(SimBackend, TftpReachesLoopbackServersOnly)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    // A ten-second receive limit stops the server thread from waiting forever if no request comes.
    timeval limit{10, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel choose a free port, and getsockname reads back which one it chose.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string requested;
    std::thread server([&] { requested = serve_one_tftp_file(sock, "image bytes"); });
    std::string command = "tftp -g -r images/new.img -l /tmp/image 127.0.0.1 " + std::to_string(ntohs(addr.sin_port)) + "\n";
    os_system(command.c_str());
    server.join();
    close(sock);
    EXPECT_EQ(requested, "images/new.img");
    EXPECT_EQ(read_text(host("/tmp/image")), "image bytes");

    // Anything else is refused at once, and leaves no file, as a server that never answers.
    EXPECT_NE(os_system("tftp -g -r x.img -l /tmp/other 10.0.0.9\n"), 0);
    EXPECT_NE(access(host("/tmp/other").c_str(), F_OK), 0);
    std::vector<std::string> calls = records("stub");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(sim_record_field(calls[1], "args"), "-g -r x.img -l /tmp/other 10.0.0.9");
}

TEST_F(SimBackend, BrokenShellRunsNothing)
{
    std::string error;
    // With the shell broken, os_system returns -1 and runs nothing, but it still leaves one shell
    // record and one fault record.
    ASSERT_TRUE(sim_fault_set(dir_, "shell=broken", &error)) << error;
    EXPECT_EQ(os_system("touch /tmp/ran"), -1);
    EXPECT_NE(access(host("/tmp/ran").c_str(), F_OK), 0);
    ASSERT_EQ(records("shell").size(), 1u);
    ASSERT_EQ(records("fault").size(), 1u);
    sim_fault_clear(dir_);
    EXPECT_EQ(os_system("touch /tmp/ran"), 0);
}

TEST_F(SimBackend, ExeclpStartsTheLauncherWhichRunsTheApplication)
{
    ASSERT_EQ(os_system("mkdir -p /tmp/home/bin"), 0);
    write_text(host("/tmp/home/bin/mp.elf.strip"), "#!/bin/sh\necho \"$0 $LOGLEVEL\" > \"$IMGMGR_SIM_DIR/root/tmp/app-ran\"\nexit 7\n", true);
    // The child is replaced by the launcher, which runs mp.elf.strip with the inherited LOGLEVEL.
    // Exit 7 comes from that script, and _exit(99) would show that the exec returned.
    int status = in_child([] {
        setenv("LOGLEVEL", "3", 1);
        os_execlp("/bin/backtrace", "backtrace");
        _exit(99);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7) << "the application's own end";
    EXPECT_EQ(read_text(host("/tmp/app-ran")), host("/tmp/home/bin/mp.elf.strip") + " 3\n");
    std::vector<std::string> execs = records("exec");
    ASSERT_EQ(execs.size(), 1u);
    EXPECT_EQ(sim_record_field(execs[0], "file"), "/bin/backtrace");
    EXPECT_EQ(sim_record_field(execs[0], "path"), "/bin/backtrace");
    EXPECT_EQ(sim_record_field(records("stub").back(), "prog"), "backtrace");

    errno = 0;
    // A launcher that cannot be found makes os_execlp return -1 with ENOENT.
    EXPECT_EQ(os_execlp("no-such-launcher", "no-such-launcher"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimBackend, SleepsAdvanceSwitchTimeWithoutWaiting)
{
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Sleeps are recorded in microseconds and move switch time forward without waiting: 30,000,000
    // + 100,000 gives t = 30,100,000 at the next shell record.
    EXPECT_EQ(os_sleep(30), 0u);
    EXPECT_EQ(os_usleep(100000), 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    EXPECT_LT(end.tv_sec - start.tv_sec, 15) << "sleeps of 30.1 s, not waited for";
    std::vector<std::string> sleeps = records("sleep");
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_EQ(sim_record_field(sleeps[0], "us"), "30000000");
    EXPECT_EQ(sim_record_field(sleeps[1], "us"), "100000");
    os_system("true");
    EXPECT_EQ(std::stoll(sim_record_field(records("shell").back(), "t")), 30100000);
}

// At scale 0 a console wait that runs out counts as its time-out, however late the host woke
// up; a wait that an answer ends takes no switch time, so an operator's (or a test's) pace never
// shows in the readings.
TEST_F(SimBackend, ConsoleTimeOutsCountWhenTheyRunOutAndAnswersTakeNoTime)
{
    // Reads switch time from the "t" field of a shell record made by a no-op command.
    const auto now = [&] {
        os_system("true");
        return std::stoll(sim_record_field(records("shell").back(), "t"));
    };
    int line[2];
    ASSERT_EQ(pipe(line), 0);
    pollfd console{line[0], POLLIN, 0};
    int64_t before = now();
    // Nothing is written, so the 30 ms poll runs out and adds exactly 30,000 µs. Once "y" is
    // waiting, the poll returns at once and adds nothing.
    EXPECT_EQ(os_poll(&console, 1, 30), 0);
    EXPECT_EQ(now() - before, 30000);
    ASSERT_EQ(write(line[1], "y", 1), 1);
    before = now();
    EXPECT_EQ(os_poll(&console, 1, 5000), 1);
    EXPECT_EQ(now() - before, 0);
    close(line[0]);
    close(line[1]);

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(terminal, &raw), 0);
    cfmakeraw(&raw);
    // VMIN 0 with VTIME 2 is a read limited to 0.2 s. When it runs out, the read adds 200,000 µs.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 2;
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
    uint8_t key = 0;
    before = now();
    EXPECT_EQ(os_read(terminal, &key, 1), 0);
    EXPECT_EQ(now() - before, 200000);

    // The operator thinks before answering, under a time limit and without one.
    const auto answer_later = [&] {
        return std::thread([master] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(write(master, "k", 1), 1);
        });
    };
    // With VMIN 1 the read blocks until a byte arrives; with VMIN 0 and VTIME 50 it has a 5 s
    // limit. In both cases the operator's 300 ms host delay adds no switch time.
    for (uint8_t vmin : {0, 1}) {
        SCOPED_TRACE(vmin);
        raw.c_cc[VMIN] = vmin;
        raw.c_cc[VTIME] = vmin ? 0 : 50;
        ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
        before = now();
        std::thread operator_ = answer_later();
        EXPECT_EQ(os_read(terminal, &key, 1), 1);
        operator_.join();
        EXPECT_EQ(key, 'k');
        EXPECT_EQ(now() - before, 0);
    }
    close(terminal);
    close(master);
}

TEST_F(SimBackend, ScaledSleepsWaitTheScaledTime)
{
    // At scale 0.01, a 20 s sleep waits about 0.2 s on the host, but switch time still advances by
    // the full 20,000,000 µs.
    setenv("IMGMGR_SIM_TIMESCALE", "0.01", 1);
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    os_sleep(20);
    clock_gettime(CLOCK_MONOTONIC, &end);
    double waited = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    EXPECT_GE(waited, 0.19);
    EXPECT_LT(waited, 10.0) << "a sleep of 20 s, scaled by 0.01";
    os_system("true");
    const long long after_sleep = std::stoll(sim_record_field(records("shell").back(), "t"));
    EXPECT_GE(after_sleep, 20000000);
    // Above scale 0 the switch's time runs with real time too, as a real switch's clock does.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    os_system("true");
    EXPECT_GE(std::stoll(sim_record_field(records("shell").back(), "t")) - after_sleep, 300000);
}

TEST_F(SimBackend, PowerCutEndsTheProcessBeforeTheNextFlashOperation)
{
    std::string error;
    // powercut=3 allows three flash operations: the erase, the first pwrite and the first fflush.
    // The fourth, the second fflush, ends the child with POWER_CUT_STATUS, so the last pwrite
    // never happens.
    ASSERT_TRUE(sim_fault_set(dir_, "powercut=3", &error)) << error;
    int status = in_child([] {
        int fd = os_open("/dev/mtd-kernel", O_RDWR | O_SYNC);
        erase_info_user request{0, 0x10000};
        os_ioctl(fd, MEMERASE, &request);  // 1
        uint8_t b = 0x12;
        os_pwrite(fd, &b, 1, 0);  // 2
        FILE* f = os_fopen("/user/install.log", "w");
        std::fputs("first line\n", f);
        std::fflush(f);  // 3
        std::fputs("second line\n", f);
        std::fflush(f);  // the power goes here
        os_pwrite(fd, &b, 1, 1);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), sim::POWER_CUT_STATUS);
    // Created and written, neither it nor its directory synced: not on flash at all.
    EXPECT_FALSE(std::filesystem::exists(host("/user/install.log")));
    SimCounters c = sim_partition_counters(dir_, "kernel");
    EXPECT_EQ(c.erases, 1u);
    EXPECT_EQ(c.writes, 1u);
    std::vector<std::string> power = records("power");
    // The second power record is the cut. It names the operation stopped and the three operations
    // that went before it.
    ASSERT_EQ(power.size(), 2u);
    EXPECT_EQ(sim_record_field(power[1], "event"), "cut");
    EXPECT_EQ(sim_record_field(power[1], "ops"), "3");
    EXPECT_EQ(sim_record_field(power[1], "op"), "write /user/install.log");

    // The fault is used up: the next power-up writes freely.
    sim_attach(dir_);
    int fd = os_open("/user/after", O_WRONLY | O_CREAT, 0644);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(os_write(fd, "x", 1), 1);
    os_close(fd);
    EXPECT_EQ(read_text(host("/user/after")), "xxxxx");
}

TEST_F(SimBackend, PowerCutOnTheFirstWriteOfAUserFile)
{
    std::string error;
    // powercut=0 cuts at the first counted operation. Shell commands and /tmp files are outside
    // the count, and the test expects the cut at the write of image1.
    ASSERT_TRUE(sim_fault_set(dir_, "powercut=0", &error)) << error;
    int status = in_child([] {
        os_system("echo outside the count > /tmp/by-shell");
        FILE* tmp = os_fopen("/tmp/scratch", "w");
        std::fputs("not flash", tmp);
        std::fclose(tmp);
        os_mkdir("/user/images", 0755);
        int fd = os_open("/user/images/image1", O_WRONLY | O_CREAT, 0644);
        os_write(fd, "image", 5);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), sim::POWER_CUT_STATUS);
    EXPECT_EQ(read_text(host("/tmp/scratch")), "not flash");
    EXPECT_EQ(read_text(host("/tmp/by-shell")), "outside the count\n");
    // Made and created, their directories never synced: neither name is on flash.
    EXPECT_FALSE(std::filesystem::exists(host("/user/images")));
}

TEST_F(SimBackend, SerialPortIsTheConsoleTerminal)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string pts = ptsname(master);
    int status = in_child([&] {
        int console = open(pts.c_str(), O_RDWR | O_NOCTTY);
        dup2(console, 0);
        // Opening /dev/ttyS0 through the backend must reach the terminal that is the child's
        // standard input. The two opens are compared by device number, and the child exits 1 if
        // they differ.
        int fd = os_open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
        struct stat a{}, b{};
        if (fd < 0 || fstat(fd, &a) != 0 || fstat(0, &b) != 0 || a.st_rdev != b.st_rdev)
            _exit(1);
        _exit(0);
    });
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
