// Image signature verification and the policy around it: the production key always, the
// development key on developer or low-security switches, and the operator's word when both.
#pragma once

#include <cstdint>
#include <span>

struct SignedPayload;
enum SignatureLayout : uint8_t;

// 1 accept, 0 reject; `component` holds `length` bytes, the whole component from its header.
int verify_image_signature(const uint8_t* component, uint32_t length);
// What an image without a signature gets: 1 accept, 0 reject.
int unsigned_image_policy();
// 1 when the root-filesystem image in flash is unsigned or verifies against the development
// key. The first conclusive answer is kept for the life of the process.
int developer_images_running();

// Finds the signature and the range it covers in a component of `component.size()` bytes,
// through the same record walk for the switch and for imgtool.
SignatureLayout locate_image_signature(std::span<const uint8_t> component, SignedPayload& found);

enum SignatureLayout : uint8_t {
    // No "HDR3" header, or a form-3 header whose whole record chain holds no signature record.
    IMAGE_UNSIGNED,
    IMAGE_SIGNED,
    // Lengths that do not fit the component, a signature record stating more bytes than it
    // holds, or a record chain broken before any signature record: such a header is refused,
    // never taken for an unsigned one.
    IMAGE_SIGNATURE_DAMAGED,
};

struct SignedPayload {
    std::span<const uint8_t> signature;
    std::span<const uint8_t> payload;  // bytes hdr_len up to the end of the component
};

// Set once, at the first conclusive answer of developer_images_running.
struct DeveloperImagesCache {
    uint8_t rfs_checked = 0;
    uint8_t rfs_developer = 0;
};
extern DeveloperImagesCache developer_images_cache;
