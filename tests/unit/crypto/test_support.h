// Helpers for the toolkit's tests: NIST response files read at run time, hex, base64 and a
// small DER writer to build public keys from a modulus and an exponent.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "test_bytes.h"

// One blank-line-separated group of "name = value" lines. Values stay in force for the
// groups after them until they are given again, as the files expect (a SigVer file names
// the modulus once for many signatures); `own` lists the names this group gave itself.
struct VectorGroup {
    std::string file;
    std::string section;  // the last "[...]" line, without brackets
    std::map<std::string, std::string> values;
    std::vector<std::string> own;
    int line = 0;

    bool has_own(const std::string& name) const;
    const std::string& get(const std::string& name) const;
    Bytes hex(const std::string& name) const;
    std::string where() const;  // "file:line"
};

// Reads a file under the test-vector directory (IMGMGR_CRYPTO_VECTORS in the environment,
// else the directory built in). A missing or unreadable file is a test failure.
std::vector<VectorGroup> read_vector_file(const std::string& relative_path);

Bytes from_hex(const std::string& hex);
std::string base64_encode(std::span<const uint8_t> data);
// PEM text with 64-character lines; `eol` ends every line.
std::string pem_wrap(std::span<const uint8_t> der, const std::string& label = "PUBLIC KEY",
                     const std::string& eol = "\n");

// DER pieces. Lengths are written in their minimal form.
Bytes der(uint8_t tag, std::span<const uint8_t> content);
Bytes der_integer(std::span<const uint8_t> magnitude);  // adds the sign byte when needed
// rsaEncryption AlgorithmIdentifier with its NULL parameter.
Bytes rsa_algorithm_identifier();
Bytes rsa_public_key(std::span<const uint8_t> n, std::span<const uint8_t> e);  // PKCS#1
Bytes subject_public_key_info(const Bytes& algorithm, const Bytes& public_key);
Bytes rsa_spki(std::span<const uint8_t> n, std::span<const uint8_t> e);

// Calls TOOLKIT_init once per test program; base64 and so PEM keys need it.
void init_toolkit_for_tests();
