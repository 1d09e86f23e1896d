/*
 * Signs a payload with SHA-256 using an RSA private key read from a PEM file, and returns the
 * signature together with the matching public key as PEM text. The small deleter structs let
 * unique_ptr free each OpenSSL object on every return path. Each failure sets the error text,
 * adding the queued OpenSSL reason when there is one, and returns false.
 */
#include "signing.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Takes the oldest queued OpenSSL error and clears the rest, so a later message cannot pick up a
// stale reason. It returns an empty suffix when nothing is queued.
std::string openssl_reason()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(" (") + text + ")";
}

}  // namespace

bool sign_payload(const std::string& key_path, std::span<const uint8_t> payload, std::vector<uint8_t>& signature,
                  std::string& public_pem, std::string& error)
{
    std::unique_ptr<BIO, BioFree> file(BIO_new_file(key_path.c_str(), "r"));
    if (!file) {
        error = "cannot read private key" + openssl_reason();
        return false;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!key) {
        error = "not a PEM private key" + openssl_reason();
        return false;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        error = "not an RSA private key; images are signed with RSA";
        return false;
    }
    const int bits = EVP_PKEY_get_bits(key.get());
    // An RSA signature is as long as the key modulus, so the key's bit count must fit in
    // MAX_SIGNATURE_LEN bytes times eight.
    if (bits > static_cast<int>(MAX_SIGNATURE_LEN * 8)) {
        error = "a " + std::to_string(bits) + "-bit RSA key; the switch verifies keys of at most 4096 bits";
        return false;
    }

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    size_t length = 0;
    // The first EVP_DigestSign call, given a null buffer, only reports an upper bound on the
    // signature length.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1
        || EVP_DigestSign(md.get(), nullptr, &length, payload.data(), payload.size()) != 1) {
        error = "signing failed" + openssl_reason();
        return false;
    }
    signature.assign(length, 0);
    if (EVP_DigestSign(md.get(), signature.data(), &length, payload.data(), payload.size()) != 1) {
        error = "signing failed" + openssl_reason();
        return false;
    }
    // The second call may write fewer bytes than the bound, so the vector is trimmed to the length
    // it reports.
    signature.resize(length);

    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PUBKEY(out.get(), key.get()) != 1) {
        error = "cannot derive the public key" + openssl_reason();
        return false;
    }
    char* text = nullptr;
    const long text_len = BIO_get_mem_data(out.get(), &text);
    // Memory BIO data is not NUL-terminated, so the text is copied by its length.
    public_pem.assign(text, static_cast<size_t>(text_len));
    return true;
}
