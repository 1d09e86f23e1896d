// Key decoding on arbitrary text, PEM or DER: with and without the out argument the answer
// is the same, a decoded key keeps the promises of its header, a refused one is empty, and a
// key taken from text that OpenSSL also reads as DER is the key OpenSSL reads.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/toolkit.h"
#include "fuzz_support.h"

namespace {

[[noreturn]] void finding(const char* what)
{
    fuzz_finding("fuzz_convert_public_key", what);
}

// Both big-endian without leading zeros, so the longer one is the larger.
int compare_numbers(const uint8_t* a, uint32_t a_len, const uint8_t* b, uint32_t b_len)
{
    if (a_len != b_len)
        return a_len < b_len ? -1 : 1;
    return std::memcmp(a, b, a_len);
}

void check_key(const RsaPublicKey& key)
{
    if (key.modulus_len == 0 || key.modulus_len > BIGNUM_MAX_BYTES || key.exponent_len == 0
        || key.exponent_len > BIGNUM_MAX_BYTES)
        finding("decoded key with an impossible length");
    if (key.modulus[0] == 0 || key.exponent[0] == 0)
        finding("decoded number with a leading zero byte");
    if ((key.modulus[key.modulus_len - 1] & 1) == 0 || (key.exponent[key.exponent_len - 1] & 1) == 0)
        finding("decoded key with an even modulus or exponent");
    if (key.modulus_len == 1 && key.modulus[0] < 3)
        finding("decoded modulus below 3");
    if (key.exponent_len == 1 && key.exponent[0] < 3)
        finding("decoded exponent below 3");
    if (compare_numbers(key.exponent.data(), key.exponent_len, key.modulus.data(), key.modulus_len) >= 0)
        finding("decoded exponent not below the modulus");
}

std::vector<uint8_t> openssl_number(EVP_PKEY* key, const char* name)
{
    BIGNUM* number = nullptr;
    std::vector<uint8_t> bytes;
    if (EVP_PKEY_get_bn_param(key, name, &number) == 1) {
        bytes.resize(static_cast<size_t>(BN_num_bytes(number)));
        BN_bn2bin(number, bytes.data());
    }
    BN_free(number);
    return bytes;
}

// Whether the PEM step could have read the text: once every line that begins with '-' is left
// out, nothing but base64 characters and blanks remain. Such text is not compared with
// OpenSSL's DER reading, since it may have decoded to something else.
bool pem_like(const uint8_t* data, size_t size)
{
    bool line_start = true;
    bool skipping = false;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = data[i];
        if (c == '\n' || c == '\r') {
            line_start = true;
            skipping = false;
            continue;
        }
        if (line_start && c == '-')
            skipping = true;
        line_start = false;
        if (skipping || std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == ' ' || c == '\t')
            continue;
        return false;
    }
    return true;
}

// OpenSSL reads BER as well, so it may take text that the strict reader refuses; but whatever
// both take as DER must give the same numbers.
void compare_with_openssl(const uint8_t* data, size_t size, const RsaPublicKey& key)
{
    if (pem_like(data, size))
        return;
    const unsigned char* cursor = data;
    EVP_PKEY* theirs = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(size));
    if (theirs == nullptr)
        return;
    if (EVP_PKEY_get_base_id(theirs) == EVP_PKEY_RSA) {
        const std::vector<uint8_t> n = openssl_number(theirs, OSSL_PKEY_PARAM_RSA_N);
        const std::vector<uint8_t> e = openssl_number(theirs, OSSL_PKEY_PARAM_RSA_E);
        if (n.size() != key.modulus_len || std::memcmp(n.data(), key.modulus.data(), n.size()) != 0
            || e.size() != key.exponent_len || std::memcmp(e.data(), key.exponent.data(), e.size()) != 0)
            finding("decoded numbers differ from OpenSSL's");
    }
    EVP_PKEY_free(theirs);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    TOOLKIT_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const auto length = static_cast<uint32_t>(size);

    RsaPublicKey key;
    // Left-over bytes from an earlier decode must not pass for a key.
    std::memset(&key, 0xA5, sizeof key);
    const int32_t status = CA_MGMT_convertPublicKey(text, length, &key);
    const int32_t check_only = CA_MGMT_convertPublicKey(text, length, nullptr);
    if (status != check_only)
        finding("the status depends on the out argument");
    if (status > 0)
        finding("positive status");
    if (status == TK_OK) {
        check_key(key);
        compare_with_openssl(data, size, key);
    } else if (key.modulus_len != 0 || key.exponent_len != 0)
        finding("a refused key is not left empty");
    return 0;
}
