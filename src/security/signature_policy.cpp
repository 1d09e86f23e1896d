/*
 * Image signatures are judged here. verify_image_signature locates the signature in a component
 * and sends unsigned images to unsigned_image_policy. For a signed image it hashes the payload and
 * checks it against the production key, then against the development key only if that fails and
 * development_key_tried allows it. signature_outcome combines these results, and console_confirm
 * settles any case the policy leaves to the operator. developer_images_running reads the
 * root-filesystem partition and keeps its conclusive answer in developer_images_cache.
 */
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

// A conclusive root-filesystem answer is computed once per process; inconclusive failures leave
// rfs_checked at 0, so the next call reads flash again.
DeveloperImagesCache developer_images_cache;

namespace {

using Digest = uint8_t[SHA256_DIGEST_SIZE];

// The digest of the signed payload: 1, or 0 after the failure message.
int payload_digest(const SignedPayload& signed_payload, Digest& digest)
{
    const int32_t rc = signed_payload_digest(signed_payload, digest);
    if (rc != 0) {
        std::printf("HASH calculation for signed image failed: rc = %d \n", rc);
        return 0;
    }
    return 1;
}

int verified_with_key(const Digest& digest, const SignedPayload& signed_payload, const KeyRecord& key)
{
    // The check receives the key text and its decrypted length, and only a status of zero counts
    // as verified.
    return signature_status_with_key(digest, signed_payload, key.text, key.length) == 0 ? 1 : 0;
}

}  // namespace

int verify_image_signature(const uint8_t* component, uint32_t length)
{
    if (component == nullptr)
        return 0;
    // Queried before the signature is located, so the override notice prints for every image, even
    // one the production key verifies.
    const int lowsec = low_security_mode_active();

    SignedPayload signed_payload;
    const SignatureLayout layout = locate_image_signature(std::span<const uint8_t>(component, length), signed_payload);
    // Unsigned images skip the digest and the keys entirely; the policy alone decides.
    if (layout == IMAGE_UNSIGNED)
        return unsigned_image_policy();

    // Any layout other than signed or unsigned keeps this rejection and goes straight to the
    // message.
    SignatureOutcome outcome = SIGNATURE_REJECTED;
    if (layout == IMAGE_SIGNED) {
        Digest digest;
        if (!payload_digest(signed_payload, digest))
            return 0;
        KeyRecord key;
        // A key that cannot be loaded rejects the image outright; load_system_key may first
        // recreate or rewrite the key file.
        if (!load_system_key(&key, PRODUCTION_KEY_FILE))
            return 0;
        const int production_verified = verified_with_key(digest, signed_payload, key);
        // The keys are loaded, and the root filesystem read, only as far as the verdict needs them.
        int dev = 0;
        int development_verified = 0;
        if (!production_verified) {
            // The flash is read only after the production key has failed, so a production-signed
            // image never causes a read of the root filesystem.
            dev = developer_images_running();
            if (development_key_tried(dev, lowsec)) {
                if (dev)
                    std::printf("\nNOTE - developer images operational. Checking developer keys....\n");
                else
                    std::printf("\nNOTE - low security mode is operational. Checking developer keys....\n");
                // The same record is reused, since the production key in it is no longer needed.
                if (!load_system_key(&key, DEVELOPMENT_KEY_FILE))
                    return 0;
                development_verified = verified_with_key(digest, signed_payload, key);
            }
        }
        outcome = signature_outcome(layout, production_verified, development_verified, dev, lowsec);
        if (outcome == SIGNATURE_OPERATOR_DECIDES) {
            std::printf("\nWARNING: All checks failed but you are running developer images and are in low security "
                        "mode\n");
            // The result of console_confirm turns the undecided outcome into acceptance or
            // rejection.
            outcome = console_confirm("Install image anyway?", 0) ? SIGNATURE_ACCEPTED : SIGNATURE_REJECTED;
        }
    }

    if (outcome != SIGNATURE_ACCEPTED)
        std::printf(" Image rejected. ");
    else
        std::printf(" Image signature verified. ");
    // Flushed because neither message ends in a newline.
    std::fflush(stdout);
    return outcome == SIGNATURE_ACCEPTED ? 1 : 0;
}

int unsigned_image_policy()
{
    // Both facts are read fresh here; the development key is never tried for an image with no
    // signature.
    const int dev = developer_images_running();
    const int lowsec = low_security_mode_active();
    if (signature_outcome(IMAGE_UNSIGNED, 0, 0, dev, lowsec) == SIGNATURE_OPERATOR_DECIDES) {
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

    // A failure to open or read leaves the cache unset, so a later call tries again.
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
    // The partition length comes from seeking to its end, and component_bounds_ok checks the
    // header's sizes against it before anything sized by them is allocated.
    if (std::fseek(rfs.get(), 0, SEEK_END) != 0)
        return 0;
    const long partition_size = std::ftell(rfs.get());
    if (partition_size < 0 || !component_bounds_ok(header, static_cast<uint64_t>(partition_size)))
        return 0;
    const size_t total = static_cast<size_t>(component_total(header));
    ByteBuffer component = allocate_bytes(total);
    // The whole component, header included, is read again from the start of the partition, because
    // the signature is located within it.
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
    // Only a development-key verdict is cached: a signed filesystem that fails this check is
    // stored as 0, not a developer's.
    developer_images_cache.rfs_developer = static_cast<uint8_t>(verified_with_key(digest, signed_payload, key));
    developer_images_cache.rfs_checked = 1;
    return developer_images_cache.rfs_developer;
}
