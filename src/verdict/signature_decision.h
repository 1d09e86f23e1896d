// How an image's signature is judged: where the signature sits and what it covers, whether a key
// verifies it, and the policy that turns the keys' answers and the switch's state into a verdict.
// The switch's signature check and imgtool decide through these same functions.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/sha256.h"

struct SignedPayload;
enum SignatureLayout : uint8_t;
enum SignatureOutcome : uint8_t;

// Finds the signature and the range it covers in a component of `component.size()` bytes.
SignatureLayout locate_image_signature(std::span<const uint8_t> component, SignedPayload& found);
// SHA-256 of the signed payload into `digest` (zeroed first): the toolkit's status.
int32_t signed_payload_digest(const SignedPayload& signed_payload, uint8_t (&digest)[SHA256_DIGEST_SIZE]);
// The toolkit's status of the signature over `digest` against one PEM public key: 0 verified.
int32_t signature_status_with_key(const uint8_t (&digest)[SHA256_DIGEST_SIZE], const SignedPayload& signed_payload,
                                  const char* key_text, uint32_t key_text_len);

// 1 when the development key is tried after the production key failed: on a developer's
// switch (unsigned or development-signed root filesystem) or in low security mode.
int development_key_tried(int developer_switch, int low_security);
// 1 when the operator may accept an image that no key vouches for: both at once.
int operator_may_accept(int developer_switch, int low_security);
// The verdict from what the keys said. `development_verified` counts only where the development
// key is tried; SIGNATURE_OPERATOR_DECIDES is the "Install image anyway?" question.
SignatureOutcome signature_outcome(SignatureLayout layout, int production_verified, int development_verified,
                                   int developer_switch, int low_security);

enum SignatureLayout : uint8_t {
    // No "HDR3" header, or a form-3 header whose whole record chain holds no signature record.
    IMAGE_UNSIGNED,
    IMAGE_SIGNED,
    // Lengths that do not fit the component, a signature record stating more bytes than it
    // holds, or a record chain broken before any signature record: such a header is refused,
    // never taken for an unsigned one.
    IMAGE_SIGNATURE_DAMAGED,
};

enum SignatureOutcome : uint8_t {
    SIGNATURE_ACCEPTED,
    SIGNATURE_REJECTED,
    SIGNATURE_OPERATOR_DECIDES,
};

struct SignedPayload {
    std::span<const uint8_t> signature;
    std::span<const uint8_t> payload;  // bytes hdr_len up to the end of the component
};
