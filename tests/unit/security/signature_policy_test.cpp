/*
 * Checks how verify_image_signature decides on an image from its signature records, the
 * root-filesystem partition and the low-security state, and checks developer_images_running and
 * low_security_mode_active on their own. Each case writes the partition file with put_rfs, sets
 * the low-security marker or the boot override, queues a console answer, builds an image, and then
 * compares the return value and the captured standard output. boot_options and
 * developer_images_cache are globals of the code under test, so they are reset in SetUp and
 * TearDown and before every case. The cache has to be cleared whenever the partition changes,
 * because a cached answer stops the partition from being read again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "options/boot_options.h"
#include "crypto/toolkit.h"
#include "device_fixture.h"
#include "hw/i2c.h"
#include "image/image_format.h"
#include "platform/byte_order.h"
#include "security/key_store.h"
#include "security/low_security.h"
#include "security/signature_policy.h"
#include "signing_support.h"

namespace {

// Printed each time low_security_mode_active finds the override set, so a case that checks the
// mode twice expects this text twice.
const std::string OVERRIDE = "NOTE: Uboot low security mode override enabled\n";
const std::string DEV_NOTE = "\nNOTE - developer images operational. Checking developer keys....\n";
const std::string LOWSEC_NOTE = "\nNOTE - low security mode is operational. Checking developer keys....\n";
const std::string FAILED_WARNING =
    "\nWARNING: All checks failed but you are running developer images and are in low security mode\n";
const std::string UNSIGNED_WARNING =
    "\nWARNING: Image is unsigned but you are running developer images and are in low security mode\n";
// The fragments from here on are joined together in the table to give the exact output each case
// expects.
const std::string VERIFIED = " Image signature verified. ";
const std::string REJECTED = " Image rejected. ";
const std::string NO_SIGNATURE = " Image rejected as it has no signature\n";

// The expected output holds the question, then the answer character and a newline.
std::string prompt(char answer)
{
    return std::string("Install image anyway? y/N? ") + answer + "\n";
}

// Byte i is (i * 7 + 3) mod 256, so the bytes run 3, 10, 17 and so on. Every image signs this same
// 3000-byte payload.
const Bytes PAYLOAD = [] {
    Bytes payload(3000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7 + 3);
    return payload;
}();

enum class Image {
    production,
    development,
    other_key,
    unsigned_form3,
    form1,
    damaged_record,
    zero_record_before_signature,
    zero_record_after_signature,
    last_of_two_bad,
    last_of_two_good,
};

Bytes make_image(Image kind)
{
    const Bytes production_sig = signature_record(sign_payload(test_key("production"), PAYLOAD));
    // Built with no record body and a length of zero; the case names call it a zero-length record.
    const Bytes zero_record = header_record(9, {}, 0);
    switch (kind) {
    case Image::production:
        return signed_application("production", PAYLOAD);
    case Image::development:
        return signed_application("development", PAYLOAD);
    case Image::other_key:
        return signed_application("other", PAYLOAD);
    case Image::unsigned_form3:
        // The only record holds four bytes rather than a signature, and the table expects this to
        // count as unsigned.
        return form3_component(ImageType::APPLICATION, header_record(9, {1, 2, 3, 4}), PAYLOAD);
    case Image::form1:
        return form1_component(ImageType::APPLICATION, PAYLOAD);
    case Image::damaged_record: {
        // A signature record whose stated signature length runs past the record.
        Bytes record = production_sig;
        // Offset 4 of the record is the signature length, and 300 runs past the record's end. This
        // image has to be refused without anything being read beyond the record.
        store_be16(record.data() + 4, 300);
        return form3_component(ImageType::APPLICATION, record, PAYLOAD);
    }
    case Image::zero_record_before_signature: {
        Bytes records = zero_record;
        records.insert(records.end(), production_sig.begin(), production_sig.end());
        return form3_component(ImageType::APPLICATION, records, PAYLOAD);
    }
    case Image::zero_record_after_signature: {
        Bytes records = production_sig;
        records.insert(records.end(), zero_record.begin(), zero_record.end());
        return form3_component(ImageType::APPLICATION, records, PAYLOAD);
    }
    case Image::last_of_two_bad:
    case Image::last_of_two_good: {
        Bytes bad = production_sig;
        // Flipping one bit of the signature keeps the record's length and layout but makes the
        // check fail.
        bad.back() ^= 0x01;
        // The two records differ only in which one comes last: bad-last puts the good signature
        // first. The table expects the last record to decide the result.
        Bytes records = kind == Image::last_of_two_bad ? production_sig : bad;
        const Bytes& last = kind == Image::last_of_two_bad ? bad : production_sig;
        records.insert(records.end(), last.begin(), last.end());
        return form3_component(ImageType::APPLICATION, records, PAYLOAD);
    }
    }
    // Only reached for a value outside the enumerators handled above.
    return {};
}

// What the root-filesystem partition holds.
enum class Rfs { erased, production, development, hdr3_unsigned, unreadable };

class PolicyTest : public DeviceTest {
protected:
    SimSwitchOptions switch_options() const override { return {.serial = "TXB-00012345"}; }

    void SetUp() override
    {
        DeviceTest::SetUp();
        // The signing helpers base64-decode the PEM keys and need the toolkit to be initialised
        // first.
        ASSERT_EQ(TOOLKIT_init(), 0);
        i2c_open_all();
        // These globals outlive a test, so they are cleared to stop a cached developer answer or
        // an override from carrying over.
        boot_options = BootOptions{};
        developer_images_cache = DeveloperImagesCache{};
    }
    void TearDown() override
    {
        boot_options = BootOptions{};
        developer_images_cache = DeveloperImagesCache{};
        DeviceTest::TearDown();
    }

    std::string rfs_file() const { return dir_ + "/flash/rfs.bin"; }

    void put_rfs(Rfs kind)
    {
        // The partition is modelled as 0xA00000 bytes of 0xFF with the component at its start, so
        // erased leaves every byte 0xFF.
        const Bytes rfs_payload(5000, 0x42);
        std::filesystem::remove_all(rfs_file());
        Bytes contents(0xA00000, 0xFF);
        Bytes component;
        switch (kind) {
        case Rfs::erased:
            break;
        case Rfs::production:
            component = signed_component(ImageType::RFS, rfs_payload, "production");
            break;
        case Rfs::development:
            component = signed_component(ImageType::RFS, rfs_payload, "development");
            break;
        case Rfs::hdr3_unsigned:
            component = form3_component(ImageType::RFS, {}, rfs_payload);
            break;
        case Rfs::unreadable:
            // A directory opens but cannot be read, as an unreadable partition.
            std::filesystem::create_directory(rfs_file());
            return;
        }
        std::copy(component.begin(), component.end(), contents.begin());
        write_file_bytes(rfs_file(), contents);
    }

    // Whether this file exists is what the Lowsec::marker cases switch on.
    void set_lowsec_marker(bool on)
    {
        if (on)
            write_file_bytes(host("/tmp/lowsec"), Bytes{'x'});
        else
            std::filesystem::remove(host("/tmp/lowsec"));
    }

    // Returns everything f printed to standard output while it ran.
    template <typename F>
    std::string captured(F&& f)
    {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
};

enum class Lowsec { off, marker, override_on };

// answer is queued on the console before the call, result is the expected return value, and out is
// the expected standard output.
struct PolicyCase {
    const char* name;
    Image image;
    Rfs rfs;
    Lowsec lowsec;
    const char* answer;
    int result;
    std::string out;
};

TEST_F(PolicyTest, DecisionTable)
{
    // Reading the rows: a key other than production is accepted outright only when the developer
    // rootfs or low security applies. When both apply, a failed check or a missing signature leads
    // to the prompt. After a failed check, "y" still prints VERIFIED, but an unsigned image prints
    // nothing after the prompt. A damaged record chain is refused before any prompt.
    const PolicyCase cases[] = {
        {"production key", Image::production, Rfs::production, Lowsec::off, "", 1, VERIFIED},
        {"production key on a developer switch in low security", Image::production, Rfs::development, Lowsec::marker,
         "", 1, VERIFIED},
        {"development key on a production switch", Image::development, Rfs::production, Lowsec::off, "", 0, REJECTED},
        {"development key, developer rootfs", Image::development, Rfs::development, Lowsec::off, "", 1,
         DEV_NOTE + VERIFIED},
        {"development key, unsigned rootfs", Image::development, Rfs::erased, Lowsec::off, "", 1, DEV_NOTE + VERIFIED},
        {"development key, low security", Image::development, Rfs::production, Lowsec::marker, "", 1,
         LOWSEC_NOTE + VERIFIED},
        {"development key, rootfs without signature record", Image::development, Rfs::hdr3_unsigned, Lowsec::off, "",
         0, REJECTED},
        {"development key, unreadable rootfs", Image::development, Rfs::unreadable, Lowsec::off, "", 0, REJECTED},
        {"other key, developer", Image::other_key, Rfs::development, Lowsec::off, "", 0, DEV_NOTE + REJECTED},
        {"other key, low security", Image::other_key, Rfs::production, Lowsec::marker, "", 0, LOWSEC_NOTE + REJECTED},
        {"other key, both, yes", Image::other_key, Rfs::development, Lowsec::marker, "y", 1,
         DEV_NOTE + FAILED_WARNING + prompt('y') + VERIFIED},
        {"other key, both, no", Image::other_key, Rfs::development, Lowsec::marker, "n", 0,
         DEV_NOTE + FAILED_WARNING + prompt('n') + REJECTED},
        {"unsigned, both, yes", Image::unsigned_form3, Rfs::erased, Lowsec::marker, "Y", 1,
         UNSIGNED_WARNING + prompt('Y')},
        {"unsigned, both, no", Image::unsigned_form3, Rfs::development, Lowsec::marker, "n", 0,
         UNSIGNED_WARNING + prompt('n')},
        {"unsigned, developer only", Image::unsigned_form3, Rfs::development, Lowsec::off, "", 0, NO_SIGNATURE},
        {"unsigned, low security only", Image::unsigned_form3, Rfs::production, Lowsec::marker, "", 0, NO_SIGNATURE},
        {"form 1 is unsigned", Image::form1, Rfs::production, Lowsec::off, "", 0, NO_SIGNATURE},
        {"form 1, both, yes", Image::form1, Rfs::development, Lowsec::marker, "y", 1, UNSIGNED_WARNING + prompt('y')},
        {"override note twice for an unsigned image", Image::unsigned_form3, Rfs::development, Lowsec::override_on, "y",
         1, OVERRIDE + OVERRIDE + UNSIGNED_WARNING + prompt('y')},
        {"override, development key", Image::development, Rfs::production, Lowsec::override_on, "", 1,
         OVERRIDE + LOWSEC_NOTE + VERIFIED},
        {"damaged signature record is refused, no prompt", Image::damaged_record, Rfs::development, Lowsec::marker, "y",
         0, REJECTED},
        {"zero-length record hides a later signature: a damaged header", Image::zero_record_before_signature,
         Rfs::production, Lowsec::off, "", 0, REJECTED},
        {"broken chain before the signature, no prompt in low security", Image::zero_record_before_signature,
         Rfs::development, Lowsec::marker, "y", 0, REJECTED},
        {"zero-length record after the signature", Image::zero_record_after_signature, Rfs::production, Lowsec::off,
         "", 1, VERIFIED},
        {"last of two signature records is bad", Image::last_of_two_bad, Rfs::production, Lowsec::off, "", 0,
         REJECTED},
        {"last of two signature records is good", Image::last_of_two_good, Rfs::production, Lowsec::off, "", 1,
         VERIFIED},
    };
    for (const PolicyCase& c : cases) {
        // The cache is cleared first, because put_rfs changes the partition that a cached answer
        // would skip reading.
        developer_images_cache = DeveloperImagesCache{};
        put_rfs(c.rfs);
        set_lowsec_marker(c.lowsec == Lowsec::marker);
        boot_options.lowsec_override = c.lowsec == Lowsec::override_on ? 1 : 0;
        // An empty answer is for cases that expect no prompt. Any prompt would then appear in the
        // output and fail the comparison.
        console_input(c.answer);
        const Bytes image = make_image(c.image);
        int result = -1;
        const std::string out =
            captured([&] { result = verify_image_signature(image.data(), static_cast<uint32_t>(image.size())); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
    }
}

// Lengths that do not fit the bytes given: refused as a bad signature, never read past.
TEST_F(PolicyTest, HeaderThatDoesNotFitIsRejected)
{
    put_rfs(Rfs::development);
    set_lowsec_marker(true);
    const Bytes good = make_image(Image::production);
    // Offset 22 holds hdr_len, big-endian. The cases below push it, or len at offset 4, out of
    // range.
    const uint16_t hdr_len = load_be16(good.data() + 22);

    Bytes hdr_len_past_end = good;
    store_be16(hdr_len_past_end.data() + 22, static_cast<uint16_t>(good.size() + 1));
    Bytes len_below_header = good;
    // hdr_len - 17 is one below the smallest len the header allows (hdr_len - 16), so the payload
    // would have negative length.
    store_be32(len_below_header.data() + 4, hdr_len - 17U);
    Bytes hdr_len_below_24 = good;
    // 20 is below the 24-byte minimum header.
    store_be16(hdr_len_below_24.data() + 22, 20);
    const std::pair<const char*, std::pair<Bytes, uint32_t>> cases[] = {
        {"component shorter than its len", {good, static_cast<uint32_t>(good.size() - 1)}},
        {"hdr_len beyond the component", {hdr_len_past_end, static_cast<uint32_t>(good.size())}},
        {"len below hdr_len - 16", {len_below_header, static_cast<uint32_t>(good.size())}},
        {"hdr_len below 24", {hdr_len_below_24, static_cast<uint32_t>(good.size())}},
        {"HDR3 but only 22 bytes", {good, 22}},
    };
    for (const auto& [name, image] : cases) {
        // The answer "y" is queued so that a prompt, if one were shown, would appear in out; only
        // REJECTED is expected.
        console_input("y");
        int result = -1;
        const std::string out = captured([&] { result = verify_image_signature(image.first.data(), image.second); });
        EXPECT_EQ(result, 0) << name;
        EXPECT_EQ(out, REJECTED) << name;
    }
    int result = -1;
    // A null image must be refused rather than dereferenced.
    const std::string out = captured([&] { result = verify_image_signature(nullptr, 100); });
    EXPECT_EQ(result, 0);
}

TEST_F(PolicyTest, DeveloperImagesCacheKeepsOnlyConclusiveAnswers)
{
    // cached is whether rfs_checked is set after the call, meaning the answer was kept.
    struct Step {
        Rfs rfs;
        int answer;
        bool cached;
    };
    // Each row rewrites the partition; a cached answer no longer looks at it.
    const std::pair<const char*, std::vector<Step>> sequences[] = {
        {"unsigned rootfs is read once", {{Rfs::erased, 1, true}, {Rfs::production, 1, true}}},
        {"production rootfs is not a developer's", {{Rfs::production, 0, true}, {Rfs::development, 0, true}}},
        {"unreadable, then development",
         {{Rfs::unreadable, 0, false}, {Rfs::development, 1, true}, {Rfs::erased, 1, true}}},
        {"no signature record, then unsigned", {{Rfs::hdr3_unsigned, 0, false}, {Rfs::erased, 1, true}}},
    };
    // Unreadable and header-without-signature partitions leave rfs_checked at 0, so the next step
    // reads the partition again. A conclusive answer is kept even after the partition is
    // rewritten.
    for (const auto& [name, steps] : sequences) {
        developer_images_cache = DeveloperImagesCache{};
        for (const Step& step : steps) {
            put_rfs(step.rfs);
            EXPECT_EQ(developer_images_running(), step.answer) << name;
            EXPECT_EQ(developer_images_cache.rfs_checked, step.cached ? 1 : 0) << name;
        }
    }
}

TEST_F(PolicyTest, DeveloperImagesNeedTheDevelopmentKeyFile)
{
    put_rfs(Rfs::development);
    // The expected output shows developer_images_running writing /user/development_key.pub.pem.
    // Without /user that write fails, the call answers 0, and nothing is cached.
    std::filesystem::remove_all(host("/user"));
    std::string out = captured([] { EXPECT_EQ(developer_images_running(), 0); });
    EXPECT_EQ(out, "ERROR creating file /user/development_key.pub.pem\nERROR - unable to find system key\n");
    EXPECT_EQ(developer_images_cache.rfs_checked, 0);
    // With /user back, the same partition gives 1 with no messages, because the failed attempt
    // cached nothing.
    std::filesystem::create_directories(host("/user"));
    out = captured([] { EXPECT_EQ(developer_images_running(), 1); });
    EXPECT_EQ(out, "");
}

// A root-filesystem header may claim more than the partition holds: nothing is allocated for
// it, and it is not taken for a developer's.
TEST_F(PolicyTest, RootFilesystemHeaderBeyondThePartition)
{
    const Bytes rfs_payload(100, 0x42);
    const Bytes component = signed_component(ImageType::RFS, rfs_payload, "development");
    // len at offset 4 counts the bytes after the first 16, so 0xA00000 - 16 + 1 ends one byte past
    // the partition. 0xFFFFFFF0 + 16 is exactly 2^32, which wraps to 0 in 32-bit arithmetic. A len
    // of 1 is below hdr_len - 16. Every case expects 0 with nothing cached.
    const std::pair<const char*, uint32_t> lens[] = {
        {"one byte past the partition", 0xA00000 - 16 + 1},
        {"huge", 0xFFFFFFF0},
        {"below hdr_len - 16", 1},
    };
    for (const auto& [name, len] : lens) {
        developer_images_cache = DeveloperImagesCache{};
        Bytes contents(0xA00000, 0xFF);
        std::copy(component.begin(), component.end(), contents.begin());
        store_be32(contents.data() + 4, len);
        write_file_bytes(rfs_file(), contents);
        EXPECT_EQ(developer_images_running(), 0) << name;
        EXPECT_EQ(developer_images_cache.rfs_checked, 0) << name;
    }
    // The largest component the partition can hold is still read whole.
    Bytes whole(0xA00000 - 24 - 262, 0x42);
    const Bytes fits = signed_component(ImageType::RFS, whole, "development");
    ASSERT_EQ(fits.size(), 0xA00000U);
    write_file_bytes(rfs_file(), fits);
    developer_images_cache = DeveloperImagesCache{};
    EXPECT_EQ(developer_images_running(), 1);
}

TEST_F(PolicyTest, LowSecurityModeFromMarkerOrOverride)
{
    // With no marker and no override, the mode is off and nothing is printed.
    std::string out = captured([] { EXPECT_EQ(low_security_mode_active(), 0); });
    EXPECT_EQ(out, "");

    // set_low_security_mode writes the marker with a fixed content and removes it again when given
    // 0. The marker alone enables the mode silently.
    EXPECT_EQ(set_low_security_mode(1), 0);
    std::ifstream marker(host(LOWSEC_MARKER), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "quokkami\n");
    out = captured([] { EXPECT_EQ(low_security_mode_active(), 1); });
    EXPECT_EQ(out, "");

    EXPECT_EQ(set_low_security_mode(0), 0);
    EXPECT_FALSE(std::filesystem::exists(host(LOWSEC_MARKER)));
    out = captured([] { EXPECT_EQ(low_security_mode_active(), 0); });
    EXPECT_EQ(out, "");

    // The override turns the mode on without a marker and prints its note on every call.
    boot_options.lowsec_override = 1;
    out = captured([] {
        EXPECT_EQ(low_security_mode_active(), 1);
        EXPECT_EQ(low_security_mode_active(), 1);
    });
    EXPECT_EQ(out, OVERRIDE + OVERRIDE);
}

}  // namespace
