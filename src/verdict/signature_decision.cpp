/*
 * Judges an image's signature in four steps called in order. locate_image_signature finds the
 * signature record in a form-3 header and the payload it covers. signed_payload_digest hashes that
 * payload. signature_status_with_key checks the hash against one key at a time. signature_outcome
 * then turns the production and development answers, with the switch's developer and low-security
 * state, into accept, reject or ask the operator.
 */
#include "verdict/signature_decision.h"

#include <cstring>

#include "crypto/toolkit.h"
#include "image/image_format.h"
#include "platform/byte_order.h"

SignatureLayout locate_image_signature(std::span<const uint8_t> component, SignedPayload& found)
{
    found = SignedPayload{};
    // The form-3 magic sits in bytes 16 to 19, so anything shorter has no form-3 header and counts
    // as unsigned.
    if (component.size() < 20 || load_be32(component.data() + 16) != HDR3_MAGIC)
        return IMAGE_UNSIGNED;
    ComponentHeader header;
    // A form-3 header whose lengths do not parse or fit is reported as damaged, never as unsigned.
    if (!parse_image_header(component, header) || !component_bounds_ok(header, component.size()))
        return IMAGE_SIGNATURE_DAMAGED;

    std::span<const uint8_t> signature;
    // Only the header's own hdr_len bytes are searched for the record.
    switch (find_signature_record(component.first(header.hdr_len), signature)) {
    case SIGNATURE_NONE:
        return IMAGE_UNSIGNED;
    case SIGNATURE_DAMAGED:
        return IMAGE_SIGNATURE_DAMAGED;
    case SIGNATURE_FOUND:
        break;
    }
    found.signature = signature;
    // The bounds check above keeps hdr_len plus payload_len inside the component.
    found.payload = component.subspan(header.hdr_len, header.payload_len);
    return IMAGE_SIGNED;
}

int32_t signed_payload_digest(const SignedPayload& signed_payload, uint8_t (&digest)[SHA256_DIGEST_SIZE])
{
    // Zeroed first, so a failed hash leaves no stale bytes in the digest.
    std::memset(digest, 0, sizeof digest);
    uint32_t digest_len = 0;
    return IMGSIGN_computeSHA256(signed_payload.payload.data(), static_cast<uint32_t>(signed_payload.payload.size()),
                                 digest, &digest_len);
}

int32_t signature_status_with_key(const uint8_t (&digest)[SHA256_DIGEST_SIZE], const SignedPayload& signed_payload,
                                  const char* key_text, uint32_t key_text_len)
{
    return IMGSIGN_verifySignature(digest, SHA256_DIGEST_SIZE, signed_payload.signature.data(),
                                   static_cast<uint32_t>(signed_payload.signature.size()), key_text, key_text_len);
}

int development_key_tried(int developer_switch, int low_security)
{
    return developer_switch || low_security ? 1 : 0;
}

int operator_may_accept(int developer_switch, int low_security)
{
    return developer_switch && low_security ? 1 : 0;
}

SignatureOutcome signature_outcome(SignatureLayout layout, int production_verified, int development_verified,
                                   int developer_switch, int low_security)
{
    switch (layout) {
    case IMAGE_UNSIGNED:
        // An unsigned image reaches the operator only when both the developer switch and low
        // security are set.
        return operator_may_accept(developer_switch, low_security) ? SIGNATURE_OPERATOR_DECIDES : SIGNATURE_REJECTED;
    case IMAGE_SIGNATURE_DAMAGED:
        // No key and no operator can vouch for bytes the header cannot even place.
        return SIGNATURE_REJECTED;
    case IMAGE_SIGNED:
        break;
    }
    if (production_verified)
        return SIGNATURE_ACCEPTED;
    // A developer switch without low security accepts a development-verified image. If neither key
    // verifies it, the image is rejected, because the operator needs both flags.
    if (development_key_tried(developer_switch, low_security) && development_verified)
        return SIGNATURE_ACCEPTED;
    return operator_may_accept(developer_switch, low_security) ? SIGNATURE_OPERATOR_DECIDES : SIGNATURE_REJECTED;
}
