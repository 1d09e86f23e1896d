/*
 * Computes hex digests with OpenSSL: a public key's fingerprint, as the SHA-256 of its DER
 * encoding, and a plain MD5 of a byte range. Any failure gives an empty string rather than an
 * error.
 */
#include "keys.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

std::string hex(const unsigned char* bytes, unsigned int length)
{
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

std::string digest_hex(const EVP_MD* md, const unsigned char* data, size_t length)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    if (EVP_Digest(data, length, out, &out_len, md, nullptr) != 1)
        return "";
    return hex(out, out_len);
}

}  // namespace

std::string public_key_fingerprint(const std::string& pem)
{
    // The memory BIO reads pem's bytes in place, so pem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio)
        return "";
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    if (!key)
        return "";
    unsigned char* der = nullptr;
    // i2d_PUBKEY allocates der itself, and der is freed once it has been hashed.
    const int length = i2d_PUBKEY(key.get(), &der);
    if (length <= 0)
        return "";
    std::string fingerprint = digest_hex(EVP_sha256(), der, static_cast<size_t>(length));
    OPENSSL_free(der);
    return fingerprint;
}

std::string md5_hex(std::span<const uint8_t> data)
{
    return digest_hex(EVP_md5(), data.data(), data.size());
}
