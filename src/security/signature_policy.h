// Image signature verification and the policy around it.
#pragma once

#include <cstdint>

// 1 accept, 0 reject; `component` holds `length` bytes, the whole component from its header.
int verify_image_signature(const uint8_t* component, uint32_t length);
