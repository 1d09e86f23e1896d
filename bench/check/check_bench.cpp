// The whole check of a 64 MiB signed slot image, as the boot makes it through the device's
// own code (find the component, read it whole, CRC-32, SHA-256 of the payload, RSA-2048
// verification of the signature record), against a reference that reads the same file and
// runs zlib's crc32 and OpenSSL's integer-only SHA-256 over it. The image is made here: a
// random payload signed with the test production key. The program re-runs itself with
// OPENSSL_ia32cap=0:0 so that OpenSSL uses no SHA extensions, and in a third mode
// (--check-memory FILE) runs the check once in a fresh process to measure its peak memory.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <unistd.h>

#include "crypto/toolkit.h"
#include "image/image_format.h"
#include "platform/byte_order.h"
#include "platform/handles.h"
#include "platform/os.h"

namespace {

constexpr size_t IMAGE_SIZE = size_t{64} << 20;
constexpr size_t SIGNATURE_SIZE = 256;
constexpr size_t SIGNATURE_RECORD_SIZE = RECORD_HEADER_SIZE + 2 + SIGNATURE_SIZE;
constexpr size_t HEADER_SIZE = COMPONENT_PROBE_SIZE + SIGNATURE_RECORD_SIZE;

const std::string KEY_DIR = IMGMGR_SOURCE_DIR "/tests/keys";

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "check_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string read_text(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        fail(path + ": cannot open");
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    std::fclose(file);
    return text;
}

std::vector<uint8_t> sign_sha256(const uint8_t* data, size_t length)
{
    const std::string pem = read_text(KEY_DIR + "/production.pem");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr)
        fail(KEY_DIR + "/production.pem: not a private key");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<uint8_t> signature(SIGNATURE_SIZE);
    size_t signature_len = signature.size();
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1
        || EVP_DigestSign(ctx, signature.data(), &signature_len, data, length) != 1 || signature_len != SIGNATURE_SIZE)
        fail("signing the image failed");
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return signature;
}

// A form-3 APPLICATION component of IMAGE_SIZE bytes: header, one signature record, payload.
void write_image(const std::string& path)
{
    std::vector<uint8_t> image(IMAGE_SIZE);
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (size_t i = HEADER_SIZE; i < image.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        image[i] = static_cast<uint8_t>(x);
    }
    const std::vector<uint8_t> signature = sign_sha256(image.data() + HEADER_SIZE, IMAGE_SIZE - HEADER_SIZE);

    uint8_t* h = image.data();
    store_be32(h + 4, static_cast<uint32_t>(IMAGE_SIZE - IMAGE_HEADER_SIZE));
    store_be32(h + 8, ImageType::APPLICATION);
    store_be32(h + 12, 0x01020304);
    store_be32(h + 16, HDR3_MAGIC);
    store_be16(h + 20, 0);
    store_be16(h + 22, static_cast<uint16_t>(HEADER_SIZE));
    uint8_t* record = h + COMPONENT_PROBE_SIZE;
    store_be16(record, REC_SIGNATURE);
    store_be16(record + 2, static_cast<uint16_t>(SIGNATURE_RECORD_SIZE));
    store_be16(record + 4, static_cast<uint16_t>(SIGNATURE_SIZE));
    std::memcpy(record + 6, signature.data(), SIGNATURE_SIZE);
    store_be32(h, image_crc32(h + 4, IMAGE_SIZE - 4, 0xFFFFFFFF));

    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(image.data(), 1, image.size(), file) != image.size() || std::fclose(file) != 0)
        fail(path + ": cannot write the image");
}

// The boot path's check of a slot image, step by step through the device's code. The
// component is read whole into one buffer after its bounds are checked, as the boot does.
bool device_check(const char* path, const std::string& key_pem)
{
    UniqueFile image(os_fopen(path, "rb"));
    if (!image)
        return false;
    BootComponent found;
    if (!find_boot_component(image.get(), found) || !component_bounds_ok(found.layout, found.available))
        return false;
    const size_t total = static_cast<size_t>(component_total(found.layout));
    ByteBuffer component = allocate_bytes(total);
    if (!component || std::fread(component.get(), 1, total, image.get()) != total)
        return false;
    if (image_crc_mismatch(component.get() + 4, total - 4, load_be32(found.header_copy.data())) != 0)
        return false;

    std::span<const uint8_t> signature;
    const std::span<const uint8_t> header(component.get(), found.layout.hdr_len);
    if (find_signature_record(header, signature) != SIGNATURE_FOUND)
        return false;
    std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
    uint32_t digest_len = 0;
    if (IMGSIGN_computeSHA256(component.get() + found.layout.hdr_len, found.layout.payload_len, digest.data(),
                              &digest_len) != TK_OK)
        return false;
    return IMGSIGN_verifySignature(digest.data(), digest_len, signature.data(), static_cast<uint32_t>(signature.size()),
                                   key_pem.data(), static_cast<uint32_t>(key_pem.size()))
           == TK_OK;
}

// Reading the file, then zlib's CRC and OpenSSL's SHA-256 over the same ranges.
bool reference_check(const char* path)
{
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return false;
    // Not zero-filled: the device's buffer is not either.
    const auto bytes = std::make_unique_for_overwrite<uint8_t[]>(IMAGE_SIZE);
    const bool read = std::fread(bytes.get(), 1, IMAGE_SIZE, file) == IMAGE_SIZE;
    std::fclose(file);
    if (!read)
        return false;
    const uLong crc = crc32_z(0, bytes.get() + 4, IMAGE_SIZE - 4);
    std::array<uint8_t, 32> digest{};
    unsigned digest_len = 0;
    EVP_Digest(bytes.get() + HEADER_SIZE, IMAGE_SIZE - HEADER_SIZE, digest.data(), &digest_len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
    // The stored register is the common CRC-32 without its final inversion.
    return (crc ^ 0xFFFFFFFFu) == load_be32(bytes.get());
}

std::string image_path;
std::string production_pem;

void WholeCheck_Device(benchmark::State& state)
{
    for (auto _ : state) {
        if (!device_check(image_path.c_str(), production_pem))
            state.SkipWithError("the device check refused the image");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(IMAGE_SIZE));
}

void WholeCheck_Reference(benchmark::State& state)
{
    for (auto _ : state) {
        if (!reference_check(image_path.c_str()))
            state.SkipWithError("the reference CRC differs from the image's");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(IMAGE_SIZE));
}

// Keeps each benchmark's median CPU time per iteration beside the console output.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> median_ms;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.aggregate_name == "median")
                median_ms[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
};

long max_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Child mode: one check in a fresh process; the growth of its peak resident set is what the
// check itself needed.
int check_memory(const char* path)
{
    const std::string pem = read_text(KEY_DIR + "/production.pub.pem");
    TOOLKIT_init();
    const long before = max_rss_kib();
    const bool ok = device_check(path, pem);
    const long after = max_rss_kib();
    std::printf("check-memory %d %ld %ld\n", ok ? 1 : 0, before, after);
    return ok ? 0 : 1;
}

// Peak growth in KiB, or -1 when the child failed.
long measure_memory(const char* self)
{
    const std::string command = std::string("'") + self + "' --check-memory '" + image_path + "'";
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr)
        return -1;
    char line[256];
    int ok = 0;
    long before = 0, after = 0;
    while (std::fgets(line, sizeof line, child) != nullptr)
        std::sscanf(line, "check-memory %d %ld %ld", &ok, &before, &after);
    if (pclose(child) != 0 || ok != 1)
        return -1;
    return after - before;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--check-memory") == 0)
        return check_memory(argv[2]);

    // OpenSSL reads its processor capabilities once, when the library starts.
    const char* cap = std::getenv("OPENSSL_ia32cap");
    if (cap == nullptr || std::strcmp(cap, "0:0") != 0) {
        setenv("OPENSSL_ia32cap", "0:0", 1);
        execv("/proc/self/exe", argv);
        fail("cannot re-run itself with OPENSSL_ia32cap=0:0");
    }

    std::vector<char*> args{argv[0]};
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(interleave.data());
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    int args_count = static_cast<int>(args.size());
    benchmark::Initialize(&args_count, args.data());

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/imgmgr-check-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        fail(pattern + ": cannot create the image file");
    close(fd);
    image_path = pattern;
    write_image(image_path);
    production_pem = read_text(KEY_DIR + "/production.pub.pem");
    TOOLKIT_init();
    if (!device_check(image_path.c_str(), production_pem) || !reference_check(image_path.c_str())) {
        std::remove(image_path.c_str());
        fail("the generated image does not pass both checks");
    }

    // The machine may be shared: medians of interleaved repetitions, in CPU time.
    using Function = void (*)(benchmark::State&);
    const std::pair<const char*, Function> benchmarks[] = {{"WholeCheck_Device", WholeCheck_Device},
                                                           {"WholeCheck_Reference", WholeCheck_Reference}};
    for (const auto& [name, function] : benchmarks)
        benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);

    const long peak_kib = measure_memory(argv[0]);
    std::remove(image_path.c_str());

    const double device_ms = reporter.median_ms["WholeCheck_Device"];
    const double reference_ms = reporter.median_ms["WholeCheck_Reference"];
    const double component_mib = static_cast<double>(IMAGE_SIZE) / (1 << 20);
    std::printf("\nWhole check of a 64 MiB signed image, median CPU time (goal in brackets):\n");
    if (device_ms > 0 && reference_ms > 0)
        std::printf("  device %.1f ms, reference (read + zlib crc32 + OpenSSL integer-only SHA-256) %.1f ms: "
                    "%.2fx  [<= 1.30x]\n",
                    device_ms, reference_ms, device_ms / reference_ms);
    if (peak_kib >= 0)
        std::printf("  peak memory of the check %.1f MiB, component %.1f MiB + 2 MiB = %.1f MiB: %.3fx  [<= 1.00x]\n",
                    static_cast<double>(peak_kib) / 1024, component_mib, component_mib + 2,
                    static_cast<double>(peak_kib) / 1024 / (component_mib + 2));
    else
        std::printf("  peak memory: the check in a child process failed\n");
    return 0;
}
