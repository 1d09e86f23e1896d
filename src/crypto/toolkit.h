// The signing toolkit: SHA-256, RSA PKCS#1 v1.5 signature verification against PEM or DER
// public keys, and AES-CBC. Every operation returns a status: 0 success, negative failure
// (crypto/status.h). Including this header brings in all of them.
#pragma once

#include <cstdint>

#include "crypto/aes_cbc.h"
#include "crypto/public_key.h"
#include "crypto/rsa_verify.h"
#include "crypto/sha256.h"
#include "crypto/status.h"

// One-time set-up of the toolkit's global state: the base64 decoding table (which PEM keys
// need) and a random seed from /dev/urandom. Reference-counted: only the first call does the
// work, later ones return 0 at once. -7401 when no seed could be read; the decoding table is
// ready all the same, and no later call reads again (imgmgr draws no random numbers).
int32_t TOOLKIT_init();
