// Image signature verification and the policy around it: the production key always, the
// development key on developer or low-security switches, and the operator's word when both.
#pragma once

#include <cstdint>
#include <span>

#include "verdict/signature_decision.h"

// 1 accept, 0 reject; `component` holds `length` bytes, the whole component from its header.
int verify_image_signature(const uint8_t* component, uint32_t length);
// What an image without a signature gets: 1 accept, 0 reject.
int unsigned_image_policy();
// 1 when the root-filesystem image in flash is unsigned or verifies against the development
// key. The first conclusive answer is kept for the life of the process.
int developer_images_running();

// Set once, at the first conclusive answer of developer_images_running.
struct DeveloperImagesCache {
    uint8_t rfs_checked = 0;
    uint8_t rfs_developer = 0;
};
extern DeveloperImagesCache developer_images_cache;
