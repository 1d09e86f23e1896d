// The decisions the switch and imgtool share, over bytes alone: the signature policy's table,
// the installer's checks with their limits at and over, and the boot and rescue verdicts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "crypto/toolkit.h"
#include "image_builder.h"
#include "security/signing_support.h"
#include "verdict/boot_decision.h"
#include "verdict/install_decision.h"
#include "verdict/signature_decision.h"
#include "verdict/trusted_keys.h"

namespace {

// One row of the policy table: the signature layout found in the header, whether the production
// and development keys each verified, the developer-switch and low-security flags, and the outcome
// signature_outcome must give.
struct PolicyCase {
    SignatureLayout layout;
    int production, development, dev, lowsec;
    SignatureOutcome expected;
};

// The rows pin the policy. A production verification wins whatever the flags are. A development
// signature needs either flag. Neither key, or no signature, reaches the operator only when both
// flags are 1. A damaged layout is rejected even then.
TEST(SignatureDecision, PolicyTable)
{
    const PolicyCase cases[] = {
        // Production-verified: accepted whatever the switch.
        {IMAGE_SIGNED, 1, 0, 0, 0, SIGNATURE_ACCEPTED},
        {IMAGE_SIGNED, 1, 0, 1, 1, SIGNATURE_ACCEPTED},
        // Development-signed: only where the development key is tried.
        {IMAGE_SIGNED, 0, 1, 0, 0, SIGNATURE_REJECTED},
        {IMAGE_SIGNED, 0, 1, 1, 0, SIGNATURE_ACCEPTED},
        {IMAGE_SIGNED, 0, 1, 0, 1, SIGNATURE_ACCEPTED},
        // Neither key: rejected, unless both conditions let the operator decide.
        {IMAGE_SIGNED, 0, 0, 1, 0, SIGNATURE_REJECTED},
        {IMAGE_SIGNED, 0, 0, 0, 1, SIGNATURE_REJECTED},
        {IMAGE_SIGNED, 0, 0, 1, 1, SIGNATURE_OPERATOR_DECIDES},
        {IMAGE_UNSIGNED, 0, 0, 0, 0, SIGNATURE_REJECTED},
        {IMAGE_UNSIGNED, 0, 0, 1, 0, SIGNATURE_REJECTED},
        {IMAGE_UNSIGNED, 0, 0, 0, 1, SIGNATURE_REJECTED},
        {IMAGE_UNSIGNED, 0, 0, 1, 1, SIGNATURE_OPERATOR_DECIDES},
        // A header that cannot place its signature: no one may vouch for it.
        {IMAGE_SIGNATURE_DAMAGED, 0, 0, 1, 1, SIGNATURE_REJECTED},
    };
    for (const PolicyCase& c : cases) {
        EXPECT_EQ(signature_outcome(c.layout, c.production, c.development, c.dev, c.lowsec), c.expected)
            << "layout " << int(c.layout) << " production " << c.production << " development " << c.development
            << " dev " << c.dev << " lowsec " << c.lowsec;
    }
    // The sum of the three calls is 3 only if each returns exactly 1, so this pins the value to 1
    // rather than to any nonzero result.
    EXPECT_EQ(development_key_tried(0, 0), 0);
    EXPECT_EQ(development_key_tried(1, 0) + development_key_tried(0, 1) + development_key_tried(1, 1), 3);
}

// Signs the same kernel payload as each signer and checks which built-in key verifies its digest.
// A status of 0 means verified, and the "other" signer must verify with neither key.
TEST(SignatureDecision, KeysJudgeThePayloadAsSigned)
{
    // The crypto toolkit is set up once, before any digest or key check in this test.
    TOOLKIT_init();
    const Bytes payload(1000, 0x42);
    const struct {
        const char* signer;
        int production, development;
    } cases[] = {{"production", 1, 0}, {"development", 0, 1}, {"other", 0, 0}};
    for (const auto& c : cases) {
        const Bytes component = signed_component(ImageType::KERNEL, payload, c.signer);
        SignedPayload found;
        ASSERT_EQ(locate_image_signature(component, found), IMAGE_SIGNED);
        uint8_t digest[SHA256_DIGEST_SIZE];
        ASSERT_EQ(signed_payload_digest(found, digest), 0);
        EXPECT_EQ(signature_status_with_key(digest, found, BUILTIN_PRODUCTION_KEY, BUILTIN_KEY_TEXT_LEN) == 0,
                  c.production == 1) << c.signer;
        EXPECT_EQ(signature_status_with_key(digest, found, BUILTIN_DEVELOPMENT_KEY, BUILTIN_KEY_TEXT_LEN) == 0,
                  c.development == 1) << c.signer;
    }
    SignedPayload found;
    // A form-1 component has nowhere to carry a signature, so the search reports it as unsigned
    // rather than damaged.
    EXPECT_EQ(locate_image_signature(form1_component(ImageType::KERNEL, payload), found), IMAGE_UNSIGNED);
}

// Parses the header (1 means parsed), looks up the install rules for the type and runs the
// installer's decision. check_version defaults to 1, as for a role that installs with the version
// check on.
InstallDecision decide(uint32_t type, const Bytes& component, uint8_t check_version = 1)
{
    ComponentHeader layout;
    EXPECT_EQ(parse_image_header(component, layout), 1);
    const InstallType* kind = install_type_of(type);
    EXPECT_NE(kind, nullptr);
    return decide_install_component(*kind, layout, component, check_version);
}

// A form-1 component of `total` bytes, header included.
Bytes sized(uint32_t type, uint32_t total) { return form1_component(type, Bytes(total - 16, 0x5a)); }

// For each limited type, a component exactly at its limit proceeds and one byte more is refused,
// with measured and bound reported. The boot loader's limit counts its payload only, so its
// component is 16 header bytes larger: 0x80000 + 16 = 0x80010 bytes in all, measured as 0x80000.
TEST(InstallDecision, LimitsAtAndOver)
{
    const struct {
        uint32_t type;
        uint32_t limit;
        bool on_payload;
    } limits[] = {{ImageType::UBOOT, 0x80000, true},
                  {ImageType::KERNEL, 0x800000, false},
                  {ImageType::RFS, 0xA00000, false},
                  {ImageType::DFT, 0x40000, false},
                  {ImageType::DIAGS, 0xA00000, false}};
    for (const auto& l : limits) {
        const uint32_t at = l.on_payload ? l.limit + 16 : l.limit;
        const InstallDecision fits = decide(l.type, sized(l.type, at));
        EXPECT_EQ(fits.refusal, INSTALL_PROCEEDS) << std::hex << l.type;
        EXPECT_EQ(fits.measured, l.limit) << std::hex << l.type;
        const InstallDecision over = decide(l.type, sized(l.type, at + 1));
        EXPECT_EQ(over.refusal, INSTALL_TOO_BIG) << std::hex << l.type;
        EXPECT_EQ(over.measured, l.limit + 1);
        EXPECT_EQ(over.bound, l.limit);
    }
    // Applications have no limit of their own.
    EXPECT_EQ(decide(ImageType::APPLICATION, sized(ImageType::APPLICATION, 0xA00001)).refusal, INSTALL_PROCEEDS);
}

TEST(InstallDecision, OrderOfChecksAndWhatFollows)
{
    // The CRC comes first, even for a component that is too big as well.
    const InstallDecision bad = decide(ImageType::DFT, with_bad_crc(sized(ImageType::DFT, 0x40001)));
    // The component is one byte over the DFT limit and also has a bad CRC. The refusal is the CRC,
    // which shows the CRC is checked before the size.
    EXPECT_EQ(bad.refusal, INSTALL_BAD_CRC);
    // A boot loader too short to carry its version at offset 240.
    const InstallDecision small = decide(ImageType::UBOOT, sized(ImageType::UBOOT, 16 + 255));
    EXPECT_EQ(small.refusal, INSTALL_TOO_SMALL);
    EXPECT_EQ(small.measured, 255u);
    EXPECT_EQ(small.bound, 256u);
    EXPECT_EQ(decide(ImageType::UBOOT, sized(ImageType::UBOOT, 16 + 256)).refusal, INSTALL_PROCEEDS);

    // For each type: whether its signature is checked, whether its version is checked, and whether
    // only its payload is written.
    const struct {
        uint32_t type;
        uint8_t signature, version_checked, payload_only;
    } follows[] = {{ImageType::UBOOT, 0, 1, 1},       {ImageType::KERNEL, 1, 1, 0}, {ImageType::RFS, 1, 1, 0},
                   {ImageType::DFT, 1, 1, 0},         {ImageType::DIAGS, 0, 1, 0},  {ImageType::APPLICATION, 1, 1, 0},
                   {ImageType::NOS_APPLICATION, 0, 0, 1}};
    for (const auto& f : follows) {
        // A form-3 component with an empty second argument and a 300-byte payload. Its header is
        // 24 bytes, as the payload-only offset below shows.
        const Bytes component = form3_component(f.type, {}, Bytes(300, 1));
        const InstallDecision d = decide(f.type, component);
        EXPECT_EQ(d.signature_checked, f.signature) << std::hex << f.type;
        EXPECT_EQ(d.version_checked, f.version_checked) << std::hex << f.type;
        // Payload-only types are written from byte 24, after the header, for just the 300 payload
        // bytes. Every other type is written whole from byte 0.
        EXPECT_EQ(d.write_offset, f.payload_only ? 24u : 0u) << std::hex << f.type;
        EXPECT_EQ(d.write_length, f.payload_only ? 300u : component.size()) << std::hex << f.type;
        // With check_version 0, no type has its version checked.
        EXPECT_EQ(decide(f.type, component, 0).version_checked, 0) << std::hex << f.type;
    }
}

// install_step maps the walker's step and the header's magic to what the installer does next. It
// sets the type pointer exactly when there is a component to install or refuse.
TEST(InstallDecision, StepsOfTheWalk)
{
    ComponentHeader layout;
    const InstallType* type = nullptr;
    const struct {
        ComponentStep step;
        uint32_t magic;
        InstallStep expected;
    } cases[] = {
        {COMPONENT_FOUND, ImageType::KERNEL, INSTALL_STEP_COMPONENT},
        {COMPONENT_FOUND, ImageType::KERNEL | MAGIC_FORM2_FLAG, INSTALL_STEP_COMPONENT},
        {COMPONENT_FOUND, 0x076B7261, INSTALL_STEP_PASS_OVER},
        {COMPONENT_FOUND, 0x01112233, INSTALL_STEP_PASS_OVER},
        {COMPONENT_MALFORMED, ImageType::APPLICATION, INSTALL_STEP_CUT_SHORT},
        {COMPONENT_MALFORMED, 0x1A1A1A1A, INSTALL_STEP_END},
        {COMPONENT_END, ImageType::APPLICATION, INSTALL_STEP_END},
        {COMPONENT_UNREADABLE, ImageType::APPLICATION, INSTALL_STEP_END},
    };
    for (const auto& c : cases) {
        // Only the magic changes between rows; `type` is an output that each call sets or clears.
        layout.common.magic = c.magic;
        EXPECT_EQ(install_step(c.step, layout, type), c.expected) << std::hex << c.magic << " " << int(c.step);
        EXPECT_EQ(type != nullptr, c.expected == INSTALL_STEP_COMPONENT || c.expected == INSTALL_STEP_CUT_SHORT);
    }
    // The slot answer is read from the start of the line, so "2 please" gives 2. An empty line or
    // a non-digit gives 0.
    EXPECT_EQ(install_slot_answer("1"), 1);
    EXPECT_EQ(install_slot_answer("2 please"), 2);
    EXPECT_EQ(install_slot_answer(""), 0);
    EXPECT_EQ(install_slot_answer("q"), 0);
}

Bytes joined(Bytes first, const Bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The boot search passes over the kernel to find the application after it, and flags a diagnostics
// component. A kernel alone gives nothing bootable. A bad CRC and a file one byte short both give
// a CRC failure.
TEST(BootDecision, SearchThenCrc)
{
    const Bytes app = form3_component(ImageType::APPLICATION, {}, Bytes(64, 7));
    const Bytes diags = form3_component(ImageType::DIAGS, {}, Bytes(64, 7));
    const Bytes kernel = form1_component(ImageType::KERNEL, Bytes(32, 1));
    const struct {
        Bytes file;
        BootVerdict verdict;
        int diagnostics;
    } cases[] = {
        {joined(kernel, app), BOOT_SIGNATURE_DECIDES, 0},
        {diags, BOOT_SIGNATURE_DECIDES, 1},
        {kernel, BOOT_NOTHING_BOOTABLE, 0},
        {with_bad_crc(app), BOOT_CRC_FAILED, 0},
        {Bytes(app.begin(), app.end() - 1), BOOT_CRC_FAILED, 0},
    };
    for (const auto& c : cases) {
        Bytes file = c.file;
        // search_boot_component reads from a stream, so the copy's bytes are opened as one in
        // memory.
        FILE* stream = fmemopen(file.data(), file.size(), "rb");
        ASSERT_NE(stream, nullptr);
        BootComponent found;
        const int result = search_boot_component(stream, found);
        Bytes component;
        // Component bytes are taken only when the search found something whole. The truncated row
        // gets an empty component, and decide_boot_component gives a CRC failure for it.
        if (result && boot_component_readable(found))
            component.assign(file.begin() + static_cast<long>(found.offset),
                             file.begin() + static_cast<long>(found.offset + component_total(found.layout)));
        std::fclose(stream);
        EXPECT_EQ(int(decide_boot_component(result, found, component)), int(c.verdict)) << file.size();
        if (c.verdict == BOOT_SIGNATURE_DECIDES)
            EXPECT_EQ(boot_launches_diagnostics(found), c.diagnostics);
    }
}

// probed says whether the header parsed, and partition is the partition's size; the rows cover
// diagnostics, recovery, wrong type, no header, bad CRC and a partition too small.
TEST(BootDecision, RescuePartitionImage)
{
    const Bytes app = form3_component(ImageType::APPLICATION, {}, Bytes(64, 7));
    const Bytes diags = form3_component(ImageType::DIAGS, {}, Bytes(64, 7));
    const struct {
        Bytes component;
        int probed;
        uint64_t partition;
        RescueVerdict verdict;
    } cases[] = {
        {diags, 1, 0xA00000, RESCUE_LAUNCH_DIAGNOSTICS},
        {app, 1, 0xA00000, RESCUE_ASK_RECOVERY_SLOT},
        {form1_component(ImageType::KERNEL, Bytes(32, 1)), 1, 0xA00000, RESCUE_NOT_FOUND},
        {diags, 0, 0xA00000, RESCUE_NOT_FOUND},
        {with_bad_crc(diags), 1, 0xA00000, RESCUE_CRC_FAILED},
        // Lengths the partition cannot hold: nothing is read, so the CRC cannot be right.
        {diags, 1, 64, RESCUE_CRC_FAILED},
    };
    for (const auto& c : cases) {
        ComponentHeader layout;
        parse_image_header(c.component, layout);
        // When the component does not fit the partition, an empty span stands for "nothing read".
        // The 64-byte row shows that this yields a CRC failure, not a size refusal.
        const bool fits = rescue_image_fits(layout, c.partition);
        EXPECT_EQ(int(decide_rescue_image(c.probed, layout, fits ? std::span<const uint8_t>(c.component)
                                                                     : std::span<const uint8_t>())),
                  int(c.verdict))
            << "probed " << c.probed << " partition " << c.partition << " size " << c.component.size();
    }
}

}  // namespace
