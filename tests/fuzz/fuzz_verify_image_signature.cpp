// The signature policy on a whole component built from the input, inside a simulated switch
// made once at start-up in a temporary directory: never the host's /user, /tmp or devices.
// The first input byte's low bit turns the boot loader's low-security override on; the rest is
// the component, `length` its exact size.
//
// The switch is fresh, so its erased root-filesystem partition counts as a developer image:
// the development key is always tried, and with the override on, a component that fails both
// keys leads to the "Install image anyway?" question. Standard input is /dev/null, so the
// question reads the end of input, which is no; standard output goes to /dev/null. So on this
// switch the policy must accept exactly the components that OpenSSL, as an oracle, finds signed
// with the production or the development key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "options/boot_options.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "fuzz_switch.h"
#include "image/image_format.h"
#include "platform/byte_order.h"
#include "security/key_store.h"
#include "security/signature_policy.h"

namespace {

constexpr const char* TARGET = "fuzz_verify_image_signature";
EVP_PKEY* production_key = nullptr;
EVP_PKEY* development_key = nullptr;

[[noreturn]] void finding(const char* what)
{
    fuzz_finding(TARGET, what);
}

EVP_PKEY* public_key(const char* pem)
{
    BIO* bio = BIO_new_mem_buf(pem, -1);
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr)
        finding("a built-in key does not load in OpenSSL");
    return key;
}

bool openssl_verifies(EVP_PKEY* key, const uint8_t* payload, size_t payload_len, const uint8_t* signature,
                      size_t signature_len)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1
                    && EVP_DigestVerify(ctx, signature, signature_len, payload, payload_len) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Read here without the image reader's helpers: "HDR3", lengths inside the component, and the
// last signature record of the chain, which ends at the header's end or at a record that does
// not fit (a last signature record that overruns its own record spoils the image).
bool signed_with_a_builtin_key(const uint8_t* c, size_t n)
{
    if (n < COMPONENT_PROBE_SIZE || std::memcmp(c + 16, "HDR3", 4) != 0)
        return false;
    const uint64_t total = uint64_t{load_be32(c + 4)} + 16;
    const size_t hdr_len = load_be16(c + 22);
    if (hdr_len < COMPONENT_PROBE_SIZE || hdr_len > total || total > n)
        return false;
    const uint8_t* signature = nullptr;
    size_t signature_len = 0;
    for (size_t offset = COMPONENT_PROBE_SIZE; offset < hdr_len;) {
        if (hdr_len - offset < 4)
            break;
        const size_t type = load_be16(c + offset);
        const size_t length = load_be16(c + offset + 2);
        if (length < 4 || length > hdr_len - offset)
            break;
        if (type == REC_SIGNATURE) {
            const bool whole = length >= 6 && load_be16(c + offset + 4) <= length - 6;
            signature = whole ? c + offset + 6 : nullptr;
            signature_len = whole ? load_be16(c + offset + 4) : 0;
            if (!whole)
                return false;
        }
        offset += length;
    }
    if (signature == nullptr)
        return false;
    const size_t payload_len = static_cast<size_t>(total) - hdr_len;
    return openssl_verifies(production_key, c + hdr_len, payload_len, signature, signature_len)
           || openssl_verifies(development_key, c + hdr_len, payload_len, signature, signature_len);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_switch_start(TARGET, SimSwitchOptions{});
    read_boot_options();
    if (!load_system_keys())
        finding("the switch's keys do not load");
    if (developer_images_running() != 1)
        finding("a fresh switch does not count as running developer images");

    production_key = public_key(BUILTIN_PRODUCTION_PEM);
    development_key = public_key(BUILTIN_DEVELOPMENT_PEM);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    boot_options.lowsec_override = data[0] & 1;

    // An exact-size copy, so that a read before or after the component is caught.
    const size_t length = size - 1;
    auto component = std::make_unique<uint8_t[]>(length);
    std::memcpy(component.get(), data + 1, length);
    const int accepted = verify_image_signature(component.get(), static_cast<uint32_t>(length));
    if (accepted != 0 && accepted != 1)
        finding("an answer other than 1 or 0");
    if ((accepted == 1) != signed_with_a_builtin_key(component.get(), length))
        finding(accepted ? "accepted a component that no built-in key signed"
                         : "refused a component signed with a built-in key");

    fuzz_switch_input_done(TARGET);
    return 0;
}
