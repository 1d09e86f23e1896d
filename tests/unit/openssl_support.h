// OpenSSL as the oracle tests hold it: each object freed by its holder, and a private key file
// as OpenSSL reads it. Host builds only: the PowerPC cross build has no libcrypto.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>

struct OpenSslFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, OpenSslFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree>;
using Bn = std::unique_ptr<BIGNUM, OpenSslFree>;
using BnCtx = std::unique_ptr<BN_CTX, OpenSslFree>;
using Bio = std::unique_ptr<BIO, OpenSslFree>;

// A PEM private key file; empty when it cannot be read.
inline Pkey openssl_private_key(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return Pkey();
    Pkey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return key;
}
