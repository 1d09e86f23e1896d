// The boot's check of a slot image through the device's own code (find the component, read it
// whole, CRC-32, SHA-256 of the payload, RSA verification of the signature record), timed
// alone: built by bench/check/qemu-ratio for this machine and for the PowerPC target, whose
// build runs under qemu-ppc, to compare where the target spends its time.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "crypto/toolkit.h"
#include "image/image_format.h"
#include "platform/byte_order.h"

namespace {

std::string read_text(const char* path)
{
    std::string text;
    if (FILE* file = std::fopen(path, "rb")) {
        char chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
            text.append(chunk, got);
        std::fclose(file);
    }
    return text;
}

bool check(const char* path, const std::string& key)
{
    FILE* image = std::fopen(path, "rb");
    if (image == nullptr)
        return false;
    BootComponent found;
    bool ok = find_boot_component(image, found) && component_bounds_ok(found.layout, found.available);
    std::vector<uint8_t> component;
    if (ok) {
        component.resize(static_cast<size_t>(component_total(found.layout)));
        ok = std::fread(component.data(), 1, component.size(), image) == component.size();
    }
    std::fclose(image);
    if (!ok || image_crc_mismatch(component.data() + 4, component.size() - 4, load_be32(found.header_copy.data())) != 0)
        return false;
    std::span<const uint8_t> signature;
    if (find_signature_record(std::span<const uint8_t>(component.data(), found.layout.hdr_len), signature)
        != SIGNATURE_FOUND)
        return false;
    std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
    uint32_t digest_len = 0;
    if (IMGSIGN_computeSHA256(component.data() + found.layout.hdr_len, found.layout.payload_len, digest.data(),
                              &digest_len)
        != TK_OK)
        return false;
    return IMGSIGN_verifySignature(digest.data(), digest_len, signature.data(), static_cast<uint32_t>(signature.size()),
                                   key.data(), static_cast<uint32_t>(key.size()))
        == TK_OK;
}

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: slot_check IMAGE PUBLIC.pem RUNS\n");
        return 2;
    }
    TOOLKIT_init();
    const std::string key = read_text(argv[2]);
    const int runs = std::atoi(argv[3]);
    for (int i = 0; i < runs; ++i) {
        const double start = now();
        if (!check(argv[1], key)) {
            std::fprintf(stderr, "slot_check: the image does not pass the check\n");
            return 1;
        }
        std::printf("check %.3f s\n", now() - start);
    }
    return 0;
}
