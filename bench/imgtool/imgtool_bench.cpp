// `imgtool verify` of a signed 64 MiB image against `openssl dgst -sha256 -verify` of the same
// payload and signature, each a whole process started afresh, OpenSSL limited to its
// integer-only code (OPENSSL_ia32cap=0:0). Both must accept the image and refuse it once a
// payload byte is changed. Runs alternate between the two; the wall time and peak resident
// memory of every run are kept, and the medians compared.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t PAYLOAD_SIZE = size_t{64} << 20;
const std::string KEY_DIR = IMGMGR_SOURCE_DIR "/tests/keys";

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "imgtool_bench: %s\n", what.c_str());
    std::exit(1);
}

struct Run {
    int status = -1;
    double seconds = 0;
    double cpu_seconds = 0;  // user and system
    double peak_mib = 0;
};

// Runs the command with its output discarded and returns its exit status, wall time and peak
// resident set.
Run run(const std::vector<std::string>& argv)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child < 0)
        fail("fork failed");
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        setenv("OPENSSL_ia32cap", "0:0", 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child)
        fail("wait4 failed");
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    Run result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    result.seconds = static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    result.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024;
    result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return result;
}

// Written a piece at a time: a child's peak resident set starts from its parent's, so this
// process stays small.
void write_payload(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    std::mt19937_64 rng(0x6B7261);
    std::vector<uint8_t> piece(size_t{1} << 20);
    bool written = file != nullptr;
    for (size_t done = 0; written && done < PAYLOAD_SIZE; done += piece.size()) {
        for (size_t i = 0; i < piece.size(); i += 8) {
            const uint64_t word = rng();
            std::memcpy(piece.data() + i, &word, 8);
        }
        written = std::fwrite(piece.data(), 1, piece.size(), file) == piece.size();
    }
    if (file == nullptr || std::fclose(file) != 0 || !written)
        fail(path + ": cannot write");
}

// Flips the low bit of the byte `from_end` bytes before the end of the file.
void flip_bit(const std::string& path, long from_end)
{
    FILE* file = std::fopen(path.c_str(), "r+b");
    bool flipped = file != nullptr && std::fseek(file, -from_end, SEEK_END) == 0;
    const int old = flipped ? std::fgetc(file) : EOF;
    flipped = old != EOF && std::fseek(file, -from_end, SEEK_END) == 0 && std::fputc(old ^ 0x01, file) != EOF;
    if (file == nullptr || std::fclose(file) != 0 || !flipped)
        fail(path + ": cannot change a byte");
}

struct Summary {
    double median = 0, min = 0, max = 0;
};

Summary summary(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
    if (runs < 1)
        fail("the number of runs must be at least 1");
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/imgtool-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        fail("cannot create a temporary directory");
    const std::string payload = dir + "/payload";
    const std::string signature = dir + "/payload.sig";
    const std::string image = dir + "/image";
    const std::string private_key = KEY_DIR + "/production.pem";
    const std::string public_key = KEY_DIR + "/production.pub.pem";

    write_payload(payload);
    if (run({"openssl", "dgst", "-sha256", "-sign", private_key, "-out", signature, payload}).status != 0)
        fail("openssl could not sign the payload");
    if (run({IMGTOOL_PATH, "create", image, "--type", "application", "--version", "1.0.0.0", "--payload", payload,
             "--signature", signature})
            .status
        != 0)
        fail("imgtool could not build the image");

    const std::vector<std::string> ours = {IMGTOOL_PATH, "verify", image, "--key", public_key};
    const std::vector<std::string> theirs = {"openssl", "dgst", "-sha256", "-verify", public_key, "-signature", signature,
                                             payload};
    std::vector<double> ours_s, theirs_s, ours_cpu, theirs_cpu, ours_mib, theirs_mib;
    for (int i = 0; i < runs; ++i) {
        for (int which = 0; which < 2; ++which) {
            // Alternate which goes first, so that neither always follows the other.
            const bool ours_now = (which == 0) == (i % 2 == 0);
            const Run r = run(ours_now ? ours : theirs);
            if (r.status != 0)
                fail(std::string(ours_now ? "imgtool verify" : "openssl dgst -verify") + " refused the good image");
            (ours_now ? ours_s : theirs_s).push_back(r.seconds);
            (ours_now ? ours_cpu : theirs_cpu).push_back(r.cpu_seconds);
            (ours_now ? ours_mib : theirs_mib).push_back(r.peak_mib);
        }
    }

    // Both must refuse a payload with one bit changed; in the image the payload ends the file.
    const long middle = static_cast<long>(PAYLOAD_SIZE / 2);
    flip_bit(payload, middle);
    const bool theirs_refuses = run(theirs).status != 0;
    flip_bit(image, middle);
    const bool ours_refuses = run(ours).status != 0;
    std::remove(payload.c_str());
    std::remove(signature.c_str());
    std::remove(image.c_str());
    rmdir(dir.c_str());
    if (!ours_refuses || !theirs_refuses)
        fail("a changed payload byte was accepted by " + std::string(!ours_refuses ? "imgtool verify" : "openssl dgst"));

    const Summary ot = summary(ours_s), tt = summary(theirs_s), om = summary(ours_mib), tm = summary(theirs_mib);
    const Summary oc = summary(ours_cpu), tc = summary(theirs_cpu);
    const double component_mib = static_cast<double>(PAYLOAD_SIZE) / (1 << 20);
    std::printf("%d runs each, 64 MiB payload; median (min .. max):\n", runs);
    std::printf("  imgtool verify        %.3f s (%.3f .. %.3f), CPU %.3f s (%.3f .. %.3f), peak %.1f MiB (%.1f .. %.1f)\n",
                ot.median, ot.min, ot.max, oc.median, oc.min, oc.max, om.median, om.min, om.max);
    std::printf("  openssl dgst -verify  %.3f s (%.3f .. %.3f), CPU %.3f s (%.3f .. %.3f), peak %.1f MiB (%.1f .. %.1f)\n",
                tt.median, tt.min, tt.max, tc.median, tc.min, tc.max, tm.median, tm.min, tm.max);
    std::printf("  CPU time ratio imgtool/openssl %.2fx (less disturbed by other load on the machine)\n",
                oc.median / tc.median);
    std::printf("  time ratio imgtool/openssl %.2fx  [<= 1.20x]; imgtool peak %.1f MiB, component + 2 MiB = %.1f MiB  "
                "[peak <= that]\n",
                ot.median / tt.median, om.max, component_mib + 2);
    return 0;
}
