#include "security/signature_policy.h"

// Placeholder until signatures are checked: every image is accepted.
int verify_image_signature(const uint8_t* /*component*/, uint32_t /*length*/)
{
    return 1;
}
