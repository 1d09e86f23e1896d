// SHA-256 and RSA-2048 verification: the toolkit against OpenSSL, on one 64 MiB buffer (the
// same bytes in every run) and one key. OpenSSL picks its code paths from OPENSSL_ia32cap
// when the library starts, so its integer-only SHA-256 is measured, beside ours again, by a
// second run of this program started with OPENSSL_ia32cap=0:0 (the "--integer-only" mode);
// the first run measures the rest and prints every figure and the ratios of ours to
// OpenSSL's throughput.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include "crypto/toolkit.h"

namespace {

// 64 MiB is 67,108,864 bytes, small enough for the cast to uint32_t in Sha256_Ours to keep the
// whole length.
constexpr size_t BUFFER_SIZE = 64u << 20;

const std::vector<uint8_t>& buffer()
{
    // Built on the first call, which each SHA benchmark makes before its timed loop, so filling
    // the buffer is never timed and later calls reuse the same bytes.
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(BUFFER_SIZE);
        // An xorshift generator with shifts 13, 7 and 17 and a fixed seed, so every run and both
        // processes hash identical bytes; only the low byte of each state is kept.
        uint64_t x = 0x9E3779B97F4A7C15u;
        for (auto& b : d) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<uint8_t>(x);
        }
        return d;
    }();
    return data;
}

// Holds an RSA key for the program's lifetime, the same public key as PEM text for the toolkit, a
// SHA-256 digest, and a PKCS#1 v1.5 signature over that digest.
struct Rsa2048 {
    EVP_PKEY* key = nullptr;
    std::string pem;
    std::vector<uint8_t> digest;
    std::vector<uint8_t> signature;
};

const Rsa2048& rsa2048()
{
    static const Rsa2048 fixture = [] {
        Rsa2048 f;
        // A fresh 2048-bit key is generated in each process, so signatures differ between runs but
        // always match this process's key and PEM.
        f.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, f.key);
        char* text = nullptr;
        // BIO_get_mem_data only points text at the BIO's own buffer and returns its length, so the
        // text is copied into pem before BIO_free releases it.
        const long len = BIO_get_mem_data(bio, &text);
        f.pem.assign(text, static_cast<size_t>(len));
        BIO_free(bio);

        f.digest.resize(32);
        unsigned digest_len = 0;
        // 13 is the length of "image payload" without its terminating NUL.
        EVP_Digest("image payload", 13, f.digest.data(), &digest_len, EVP_sha256(), nullptr);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.key, nullptr);
        EVP_PKEY_sign_init(ctx);
        // With the signature digest set, EVP_PKEY_sign takes the 32-byte digest itself rather than
        // the message, and wraps it in a DigestInfo under PKCS#1 v1.5 padding.
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
        // A 2048-bit modulus gives 256-byte signatures.
        size_t sig_len = 256;
        f.signature.resize(sig_len);
        EVP_PKEY_sign(ctx, f.signature.data(), &sig_len, f.digest.data(), f.digest.size());
        EVP_PKEY_CTX_free(ctx);
        return f;
    }();
    return fixture;
}

void Sha256_Ours(benchmark::State& state)
{
    const auto& data = buffer();
    uint8_t digest[32];
    uint32_t len = 0;
    for (auto _ : state) {
        IMGSIGN_computeSHA256(data.data(), static_cast<uint32_t>(data.size()), digest, &len);
        // Keeps the digest observable, so the compiler cannot drop the hashing as unused.
        benchmark::DoNotOptimize(digest);
    }
    // This sets the bytes_per_second counter that RecordingReporter keeps as the SHA-256 rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void Sha256_OpenSSL(benchmark::State& state)
{
    const auto& data = buffer();
    uint8_t digest[32];
    unsigned len = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

// Ours takes the key as PEM text and decodes it on every call, as the image check does.
void Rsa2048Verify_Ours(benchmark::State& state)
{
    const Rsa2048& f = rsa2048();
    for (auto _ : state) {
        const int32_t status = IMGSIGN_verifySignature(f.digest.data(), 32, f.signature.data(), 256, f.pem.data(),
                                                       static_cast<uint32_t>(f.pem.size()));
        if (status != 0)
            state.SkipWithError("verification failed");
    }
    // Gives items_per_second, that is, verifications per second, which the reporter keeps for the
    // RSA benchmarks.
    state.SetItemsProcessed(state.iterations());
}

// OpenSSL with its key decoded once, and with the PEM decoded on every call as ours does.
void Rsa2048Verify_OpenSSL(benchmark::State& state)
{
    const Rsa2048& f = rsa2048();
    // The context is set up once outside the loop, so only EVP_PKEY_verify itself is timed.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.key, nullptr);
    EVP_PKEY_verify_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    for (auto _ : state) {
        // EVP_PKEY_verify returns 1 only for a valid signature; 0 and negative values both mean
        // failure.
        if (EVP_PKEY_verify(ctx, f.signature.data(), f.signature.size(), f.digest.data(), f.digest.size()) != 1)
            state.SkipWithError("verification failed");
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

void Rsa2048Verify_OpenSSL_PemEachTime(benchmark::State& state)
{
    const Rsa2048& f = rsa2048();
    for (auto _ : state) {
        // Each iteration decodes the PEM, builds and frees a context, and so pays the same
        // per-call setup as the toolkit's PEM-taking verify.
        BIO* bio = BIO_new_mem_buf(f.pem.data(), static_cast<int>(f.pem.size()));
        EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_verify_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
        if (EVP_PKEY_verify(ctx, f.signature.data(), f.signature.size(), f.digest.data(), f.digest.size()) != 1)
            state.SkipWithError("verification failed");
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        BIO_free(bio);
    }
    state.SetItemsProcessed(state.iterations());
}

// Keeps each benchmark's median rate beside the normal console output.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Only the median aggregate is kept; with ReportAggregatesOnly the per-repetition runs
            // are not passed on here anyway.
            if (run.aggregate_name != "median")
                continue;
            // SHA benchmarks carry only bytes_per_second and RSA benchmarks only items_per_second,
            // so each benchmark name gets one rate.
            for (const char* counter : {"bytes_per_second", "items_per_second"}) {
                const auto it = run.counters.find(counter);
                if (it != run.counters.end())
                    rates[run.run_name.function_name] = it->second.value;
            }
        }
    }
};

// The machine may be shared: every figure is the median of several repetitions, in CPU time.
constexpr int REPETITIONS = 7;

// Every benchmark gets REPETITIONS repetitions and reports only its aggregates, in the given unit.
void add(const char* name, void (*function)(benchmark::State&), benchmark::TimeUnit unit)
{
    benchmark::RegisterBenchmark(name, function)->Unit(unit)->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
}

// Ours and the integer-only OpenSSL SHA-256 rates, both measured in a second run of this
// program, so that they share the same conditions.
struct IntegerOnlyRates {
    // Both stay 0 when the child cannot start or prints no rates line, and ratio then shows 0.
    double ours = 0;
    double openssl = 0;
};

IntegerOnlyRates integer_only_rates(const char* self)
{
    IntegerOnlyRates rates;
    // The variable is set in the child's command line, so OpenSSL reads it when the child's
    // library starts, unlike a change made inside this process.
    const std::string command = std::string("OPENSSL_ia32cap=0:0 '") + self + "' --integer-only";
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr)
        return rates;
    char line[512];
    while (std::fgets(line, sizeof line, child) != nullptr) {
        const char* found = std::strstr(line, "integer-only-rates ");
        // Every line other than the rates line is copied to stdout, so the child's benchmark
        // tables appear in this program's output.
        if (found == nullptr || std::sscanf(found, "integer-only-rates %lf %lf", &rates.ours, &rates.openssl) != 2)
            std::fputs(line, stdout);
    }
    pclose(child);
    return rates;
}

// Returns 0 for a benchmark with no median, for example one excluded by a filter flag.
double rate_of(const RecordingReporter& r, const std::string& name)
{
    const auto it = r.rates.find(name);
    return it != r.rates.end() ? it->second : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The mode flag must be the first argument; the loop below skips it so benchmark::Initialize
    // never sees it.
    const bool integer_only = argc > 1 && std::strcmp(argv[1], "--integer-only") == 0;
    // Repetitions of different benchmarks run interleaved, so that a change of load on a
    // shared machine does not fall on one of them only.
    std::vector<char*> args{argv[0]};
    // data() gives the writable char* that the argv-style vector needs; the string must stay alive
    // while Initialize parses args.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(interleave.data());
    for (int i = integer_only ? 2 : 1; i < argc; ++i)
        args.push_back(argv[i]);
    int args_count = static_cast<int>(args.size());
    TOOLKIT_init();
    benchmark::Initialize(&args_count, args.data());

    // The child registers only the two SHA-256 benchmarks, so the toolkit and integer-only OpenSSL
    // are timed under the same conditions.
    if (integer_only) {
        add("Sha256_Ours", Sha256_Ours, benchmark::kMillisecond);
        add("Sha256_OpenSSL_IntegerOnly", Sha256_OpenSSL, benchmark::kMillisecond);
        RecordingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        std::fflush(stdout);
        // The flush first keeps the benchmark tables ahead of this marker line in the pipe the
        // parent reads.
        std::printf("integer-only-rates %.0f %.0f\n", rate_of(reporter, "Sha256_Ours"),
                    rate_of(reporter, "Sha256_OpenSSL_IntegerOnly"));
        return 0;
    }

    add("Sha256_Ours", Sha256_Ours, benchmark::kMillisecond);
    // The same function as the integer-only figure; which OpenSSL code it times depends only on
    // the process's OPENSSL_ia32cap.
    add("Sha256_OpenSSL_ShaExtensions", Sha256_OpenSSL, benchmark::kMillisecond);
    add("Rsa2048Verify_Ours", Rsa2048Verify_Ours, benchmark::kMicrosecond);
    add("Rsa2048Verify_OpenSSL", Rsa2048Verify_OpenSSL, benchmark::kMicrosecond);
    add("Rsa2048Verify_OpenSSL_PemEachTime", Rsa2048Verify_OpenSSL_PemEachTime, benchmark::kMicrosecond);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);

    // Started after this process's benchmarks finish, so the two processes never compete for the
    // processor.
    const IntegerOnlyRates integer = integer_only_rates(argv[0]);
    const double ours_sha = rate_of(reporter, "Sha256_Ours");
    const double ossl_sha_ext = rate_of(reporter, "Sha256_OpenSSL_ShaExtensions");
    const double ours_rsa = rate_of(reporter, "Rsa2048Verify_Ours");
    const double ossl_rsa = rate_of(reporter, "Rsa2048Verify_OpenSSL");
    const double ossl_rsa_pem = rate_of(reporter, "Rsa2048Verify_OpenSSL_PemEachTime");
    // Guards against a missing rate: a zero denominator gives 0 instead of a division by zero.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

    std::printf("\nOurs / OpenSSL, median throughput (goal in brackets):\n");
    // Rates are bytes per second, divided by 1e6 for decimal MB/s.
    std::printf("  SHA-256, 64 MiB   ours %7.1f MB/s, OpenSSL integer-only   %7.1f MB/s: %5.2fx  [>= 1.00x]\n",
                integer.ours / 1e6, integer.openssl / 1e6, ratio(integer.ours, integer.openssl));
    std::printf("  SHA-256, 64 MiB   ours %7.1f MB/s, OpenSSL SHA extensions %7.1f MB/s: %5.2fx  (reference)\n",
                ours_sha / 1e6, ossl_sha_ext / 1e6, ratio(ours_sha, ossl_sha_ext));
    // The time ratio is the inverse of the rate ratio: ours 10,000/s against OpenSSL 20,000/s
    // gives 0.50x throughput and 2.00x time, which misses the 1.50x goal.
    std::printf("  RSA-2048 verify   ours %7.0f /s,   OpenSSL EVP_PKEY_verify %7.0f /s:   %5.2fx  "
                "(time ours/OpenSSL %.2fx  [<= 1.50x])\n",
                ours_rsa, ossl_rsa, ratio(ours_rsa, ossl_rsa), ratio(ossl_rsa, ours_rsa));
    std::printf("  RSA-2048 verify   ours %7.0f /s,   OpenSSL with PEM decode %7.0f /s:   %5.2fx  (reference)\n",
                ours_rsa, ossl_rsa_pem, ratio(ours_rsa, ossl_rsa_pem));
    return 0;
}
