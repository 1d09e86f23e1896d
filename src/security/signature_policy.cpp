#include "security/signature_policy.h"

#include <array>
#include <cstdio>

#include "console/console_input.h"
#include "crypto/toolkit.h"
#include "image/image_format.h"
#include "platform/byte_order.h"
#include "platform/handles.h"
#include "platform/os.h"
#include "security/key_store.h"
#include "security/low_security.h"

DeveloperImagesCache developer_images_cache;

namespace {

using Digest = std::array<uint8_t, SHA256_DIGEST_SIZE>;

// The digest of the signed payload: 1, or 0 after the failure message.
int payload_digest(const SignedPayload& signed_payload, Digest& digest)
{
    digest.fill(0);
    uint32_t digest_len = 0;
    const int32_t rc = IMGSIGN_computeSHA256(signed_payload.payload.data(),
                                             static_cast<uint32_t>(signed_payload.payload.size()), digest.data(),
                                             &digest_len);
    if (rc != 0) {
        std::printf("HASH calculation for signed image failed: rc = %d \n", rc);
        return 0;
    }
    return 1;
}

int32_t verify_with_key(const Digest& digest, const SignedPayload& signed_payload, const KeyRecord& key)
{
    return IMGSIGN_verifySignature(digest.data(), SHA256_DIGEST_SIZE, signed_payload.signature.data(),
                                   static_cast<uint32_t>(signed_payload.signature.size()), key.text, key.length);
}

}  // namespace

SignatureLayout locate_image_signature(std::span<const uint8_t> component, SignedPayload& found)
{
    found = SignedPayload{};
    if (component.size() < 20 || load_be32(component.data() + 16) != HDR3_MAGIC)
        return IMAGE_UNSIGNED;
    ComponentHeader header;
    if (!parse_image_header(component, header) || !component_bounds_ok(header, component.size()))
        return IMAGE_SIGNATURE_DAMAGED;

    std::span<const uint8_t> signature;
    switch (find_signature_record(component.first(header.hdr_len), signature)) {
    case SIGNATURE_NONE:
        return IMAGE_UNSIGNED;
    case SIGNATURE_DAMAGED:
        return IMAGE_SIGNATURE_DAMAGED;
    case SIGNATURE_FOUND:
        break;
    }
    found.signature = signature;
    found.payload = component.subspan(header.hdr_len, header.payload_len);
    return IMAGE_SIGNED;
}

int verify_image_signature(const uint8_t* component, uint32_t length)
{
    if (component == nullptr)
        return 0;
    const int lowsec = low_security_mode_active();

    SignedPayload signed_payload;
    const SignatureLayout layout = locate_image_signature(std::span<const uint8_t>(component, length), signed_payload);
    if (layout == IMAGE_UNSIGNED)
        return unsigned_image_policy();
    if (layout == IMAGE_SIGNATURE_DAMAGED) {
        // No key and no operator can vouch for bytes the header cannot even place.
        std::printf(" Image rejected. ");
        std::fflush(stdout);
        return 0;
    }

    Digest digest;
    if (!payload_digest(signed_payload, digest))
        return 0;
    KeyRecord key;
    if (!load_system_key(&key, PRODUCTION_KEY_FILE))
        return 0;
    int32_t status = verify_with_key(digest, signed_payload, key);

    if (status != 0) {
        const int dev = developer_images_running();
        if (lowsec || dev) {
            if (dev)
                std::printf("\nNOTE - developer images operational. Checking developer keys....\n");
            else
                std::printf("\nNOTE - low security mode is operational. Checking developer keys....\n");
            if (!load_system_key(&key, DEVELOPMENT_KEY_FILE))
                return 0;
            status = verify_with_key(digest, signed_payload, key);
        }
        if (status != 0 && dev && lowsec) {
            std::printf("\nWARNING: All checks failed but you are running developer images and are in low security "
                        "mode\n");
            if (console_confirm("Install image anyway?", 0))
                status = 0;
        }
    }

    if (status != 0)
        std::printf(" Image rejected. ");
    else
        std::printf(" Image signature verified. ");
    std::fflush(stdout);
    return status == 0 ? 1 : 0;
}

int unsigned_image_policy()
{
    const int dev = developer_images_running();
    const int lowsec = low_security_mode_active();
    if (dev && lowsec) {
        std::printf("\nWARNING: Image is unsigned but you are running developer images and are in low security mode\n");
        return console_confirm("Install image anyway?", 0);
    }
    std::printf(" Image rejected as it has no signature\n");
    return 0;
}

int developer_images_running()
{
    if (developer_images_cache.rfs_checked)
        return developer_images_cache.rfs_developer;

    UniqueFile rfs(os_fopen("/dev/mtd-rfs", "rb"));
    if (!rfs)
        return 0;
    std::array<uint8_t, COMPONENT_PROBE_SIZE> probe{};
    if (std::fread(probe.data(), 1, probe.size(), rfs.get()) != probe.size())
        return 0;
    // An unsigned root filesystem is a developer's.
    if (load_be32(probe.data() + 16) != HDR3_MAGIC) {
        developer_images_cache.rfs_developer = 1;
        developer_images_cache.rfs_checked = 1;
        return 1;
    }

    // The header's lengths are believed only as far as the partition really reaches.
    ComponentHeader header;
    parse_image_header(probe, header);
    if (std::fseek(rfs.get(), 0, SEEK_END) != 0)
        return 0;
    const long partition_size = std::ftell(rfs.get());
    if (partition_size < 0 || !component_bounds_ok(header, static_cast<uint64_t>(partition_size)))
        return 0;
    const size_t total = static_cast<size_t>(component_total(header));
    ByteBuffer component = allocate_bytes(total);
    if (!component || std::fseek(rfs.get(), 0, SEEK_SET) != 0
        || std::fread(component.get(), 1, total, rfs.get()) != total)
        return 0;
    rfs.close();

    SignedPayload signed_payload;
    if (locate_image_signature(std::span<const uint8_t>(component.get(), total), signed_payload) != IMAGE_SIGNED)
        return 0;
    Digest digest;
    if (!payload_digest(signed_payload, digest))
        return 0;
    KeyRecord key;
    if (!load_system_key(&key, DEVELOPMENT_KEY_FILE))
        return 0;
    developer_images_cache.rfs_developer = verify_with_key(digest, signed_payload, key) == 0 ? 1 : 0;
    developer_images_cache.rfs_checked = 1;
    return developer_images_cache.rfs_developer;
}
