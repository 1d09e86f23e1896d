// The installer on a simulated switch: every component type with its checks and writes, the
// slot questions answered through a pipe on standard input, and hostile files.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "launch/app_launch.h"
#include "options/boot_options.h"
#include "crypto/toolkit.h"
#include "device_fixture.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "image/image_format.h"
#include "install/installed_versions.h"
#include "install/installer.h"
#include "platform/byte_order.h"
#include "security/signature_policy.h"
#include "security/signing_support.h"

#if defined(__SANITIZE_ADDRESS__)
// Memory that runs out is an answer the installer reports: the sanitizer's allocator must give
// it, not end the test.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

constexpr const char* IMAGE = "/tmp/image";

Bytes fill(size_t n, uint8_t value)
{
    return Bytes(n, value);
}

using ComponentMaker = std::function<Bytes(const Bytes& payload)>;

Bytes form1_uboot(const Bytes& payload)
{
    return form1_component(ImageType::UBOOT, payload);
}

// A form-2 component: bit 31 of magic set, hdr_len at offset 18, len counting the payload.
Bytes form2_component(uint32_t magic, uint16_t hdr_len, const Bytes& payload)
{
    // The header is filled with 0x2F so that header bytes no field claims are not zero. The fields
    // written are len at 4, magic at 8, the fixed id at 12 and hdr_len at 18.
    Bytes out(hdr_len, 0x2F);
    store_be32(out.data() + 4, static_cast<uint32_t>(payload.size()));
    store_be32(out.data() + 8, magic | MAGIC_FORM2_FLAG);
    store_be32(out.data() + 12, 0x01020304);
    store_be16(out.data() + 18, hdr_len);
    out.insert(out.end(), payload.begin(), payload.end());
    // The CRC covers every byte from offset 4 to the end, payload included, so it is stored last.
    // For example, hdr_len 36 with a 4096-byte payload gives len 4096 and a CRC taken over 4128
    // bytes.
    store_be32(out.data(), image_crc32(out.data() + 4, out.size() - 4, 0xFFFFFFFF));
    return out;
}

// A boot loader payload that carries its own version at offset 240, as the boot loader keeps it.
Bytes uboot_component(uint32_t id, size_t size = 4096, const ComponentMaker& make = form1_uboot)
{
    // The size must be at least 256: the 12 header bytes are copied to payload offsets 244..255,
    // and offsets 240..243 keep the 0xB0 fill.
    Bytes payload = fill(size, 0xB0);
    // The first build exists only to learn header bytes 4..15, with the id patched in. The payload
    // is then rebuilt carrying them, so the copy in the payload matches the final header's len,
    // magic and id.
    Bytes component = make(payload);
    store_be32(component.data() + 12, id);
    std::copy(component.begin() + 4, component.begin() + 16, payload.begin() + 244);
    return with_version(make(payload), id);
}

// What flash_partition_write shows for a write of `blocks` erase blocks.
std::string flash_progress(int blocks)
{
    // This starts with five spaces. Each block adds four backspaces and the three-digit percentage
    // done before that block. The closing step always reads 100%. For example, blocks 2 gives "
    // \b\b\b\b000%\b\b\b\b050%\b\b\b\b100%\n".
    std::string out = "     ";
    for (int i = 0; i < blocks; ++i) {
        char step[16];
        std::snprintf(step, sizeof step, "\b\b\b\b%3.3d%%", i * 100 / blocks);
        out += step;
    }
    return out + "\b\b\b\b100%\n";
}

// These two strings are prefixes that every expected output is built from. EXTRACTING starts each
// run that found the file.
const std::string EXTRACTING = "\nExtracting images ... Do *NOT* power cycle the switch.\n";
const std::string VERIFIED = " Image signature verified. ";

class InstallerTest : public DeviceTest {
protected:
    SimSwitchOptions switch_options() const override { return {.serial = "TXB5040-0042"}; }
    void SetUp() override
    {
        DeviceTest::SetUp();
        // The toolkit must be ready before any component's signature can be checked.
        ASSERT_EQ(TOOLKIT_init(), 0);
        // The boot options are reset so that nothing a previous test set carries over.
        boot_options = BootOptions{};
        // A production switch: only production-signed images pass.
        developer_images_cache = DeveloperImagesCache{1, 0};
        // The handles are opened after DeviceTest::SetUp has attached the simulated switch. Tests
        // that re-attach open them again in the same order.
        i2c_open_all();
        flash_open_all();
        // Slot files and the boot loader's header copy are written under /user/images, so it must
        // exist before any install.
        std::filesystem::create_directories(host("/user/images"));
    }

    // result is install_image_file's return value: 1 when something was installed, 0 otherwise.
    // out is everything printed during the call.
    struct Run {
        int result;
        std::string out;
    };
    // The console input is queued before the call so the slot questions read it. check_version and
    // slot are passed through unchanged; slot 0 makes an application ask.
    Run install(const Bytes& file, uint8_t check_version, int slot, const std::string& input = "")
    {
        write_file_bytes(host(IMAGE), file);
        console_input(input);
        testing::internal::CaptureStdout();
        const int result = install_image_file(IMAGE, check_version, slot);
        return {result, testing::internal::GetCapturedStdout()};
    }

    // Paths are given as the switch sees them and mapped to the host directory.
    bool exists(const std::string& path) const { return std::filesystem::exists(host(path)); }
};

// Each type refuses a CRC mismatch with its own message and the CRC it computed, before any
// other check: nothing is written.
TEST_F(InstallerTest, CrcMismatchNamesTheComponentType)
{
    struct Case {
        uint32_t type;
        const char* label;
        const char* message;
    };
    const Case cases[] = {
        {ImageType::UBOOT, "Installing Boot Loader: ", "Bad crc for UBOOT: 0x%08x, voiding download\n"},
        {ImageType::KERNEL, "Installing Kernel: ", "Bad crc for KERNEL: 0x%08x, voiding download\n"},
        {ImageType::RFS, "Installing Root Filesystem: ", "Bad crc for RFS: 0x%08x, voiding download\n"},
        {ImageType::DFT, "Installing Device Tree: ", "Bad crc for DFT: 0x%08x, voiding download\n"},
        {ImageType::DIAGS, "Installing Diagnostics: ", "Bad crc for DIAGNOSTICS IMAGE: 0x%08x, voiding download\n"},
        {ImageType::APPLICATION, "Installing Application: ", "Bad crc for APPLICATION: 0x%08x, voiding download\n"},
        {ImageType::NOS_APPLICATION, "Installing Q-VEX application: ",
         "Bad crc for Q-VEX APPLICATION: 0x%08x, voiding download\n"},
    };
    for (const Case& c : cases) {
        // The good component's stored CRC is the one computed over its bytes. with_bad_crc must
        // change only the stored field, so the message is expected to carry this value.
        const Bytes good = form1_component(c.type, fill(3000, 0x33));
        const uint32_t computed = load_be32(good.data());
        // A slot and an answer are both supplied, yet nothing is written: the CRC refusal comes
        // before any slot handling.
        const Run run = install(with_bad_crc(good), 0, 2, "1\n");
        char message[96];
        std::snprintf(message, sizeof message, c.message, computed);
        EXPECT_EQ(run.result, 0) << c.label;
        EXPECT_EQ(run.out, EXTRACTING + c.label + message) << c.label;
    }
    // After all seven refusals, the kernel partition is still erased, no slot file exists and no
    // erase was recorded.
    EXPECT_EQ(partition("kernel", 0, 4), fill(4, 0xFF));
    EXPECT_FALSE(exists("/user/images/image2"));
    EXPECT_TRUE(records("mtd-erase").empty());
}

// Size limits: equality passes; the boot loader counts its payload, the others the whole
// component, header included. The value is printed first, the limit second.
TEST_F(InstallerTest, SizeLimitsAtAndAboveEachBound)
{
    struct Case {
        const char* name;
        Bytes component;
        int result;
        std::string tail;
    };
    // The payload length is chosen so that what signed_component adds brings the whole component
    // to exactly 262144 bytes, the device tree limit. The assert guards that sum.
    const Bytes dft_fit = signed_component(ImageType::DFT, fill(262144 - 24 - 4 - 2 - 256, 0xD7));
    ASSERT_EQ(dft_fit.size(), 262144U);
    const std::vector<Case> cases = {
        {"uboot at limit", uboot_component(0x01000000, 524288), 1, flash_progress(8)},
        {"uboot above", form1_component(ImageType::UBOOT, fill(524289, 0xB0)), 0,
         "UBOOT image is too big for flash (524289 > 524288)\n"},
        {"dft at limit", dft_fit, 1, VERIFIED + flash_progress(4)},
        {"dft above, header counted", form1_component(ImageType::DFT, fill(262145 - 16, 0xD7)), 0,
         "DFT image is too big for flash (262145 > 262144)\n"},
        {"kernel above", form1_component(ImageType::KERNEL, fill(8388609 - 16, 0x4B)), 0,
         "KERNEL image is too big for flash (8388609 > 8388608)\n"},
        {"rfs above", form1_component(ImageType::RFS, fill(10485761 - 16, 0x52)), 0,
         "RFS image is too big for flash (10485761 > 10485760)\n"},
        {"diags above", form1_component(ImageType::DIAGS, fill(10485761 - 16, 0x44)), 0,
         "DIAGS image is too big for flash (10485761 > 10485760)\n"},
    };
    for (const Case& c : cases) {
        // The version check is off and no slot is given, so only the size limits decide each case.
        const Run run = install(c.component, 0, 0);
        EXPECT_EQ(run.result, c.result) << c.name;
        EXPECT_TRUE(run.out.ends_with(c.tail + (c.result ? "" : ""))) << c.name << ": " << run.out;
    }
    // What passed is in flash: the boot loader without its header, the device tree whole.
    EXPECT_EQ(partition("uboot", 0, 16), fill(16, 0xB0));
    // The device tree is written with its header, so the partition starts with the component's
    // first bytes.
    EXPECT_EQ(partition("devicetree", 0, 64), Bytes(dft_fit.begin(), dft_fit.begin() + 64));
    // The kernel case was refused, so its partition keeps the erased 0xFF bytes.
    EXPECT_EQ(partition("kernel", 0, 4), fill(4, 0xFF));
}

// Partition images: the signature where the type needs one, the write, the DIAGS "done", the
// boot loader's header kept in /user, and the version check on a second install.
TEST_F(InstallerTest, BootImageInstallsThenSkipsTheSameVersions)
{
    const Bytes uboot = uboot_component(0x07010203);
    const Bytes kernel = signed_component(ImageType::KERNEL, fill(70000, 0x4B));
    const Bytes rfs = signed_component(ImageType::RFS, fill(5000, 0x52));
    const Bytes diags = form1_component(ImageType::DIAGS, fill(100, 0x44));
    const Bytes file = concat({uboot, kernel, rfs, diags});

    // With the check on, a fresh switch has nothing installed, so all four components are written.
    Run run = install(file, 1, 0);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.out, EXTRACTING + "Installing Boot Loader: " + flash_progress(1) +
                           "Installing Kernel: " + VERIFIED + flash_progress(2) +
                           "Installing Root Filesystem: " + VERIFIED + flash_progress(1) +
                           "Installing Diagnostics: " + flash_progress(1) + "done\n");
    // The kernel and diagnostics partitions receive the whole component, header and signature
    // included. Only the boot loader loses its header.
    EXPECT_EQ(partition("kernel", 0, static_cast<uint32_t>(kernel.size())), kernel);
    EXPECT_EQ(partition("rescue", 0, static_cast<uint32_t>(diags.size())), diags);
    EXPECT_EQ(read_file_bytes(host(UBOOT_HEADER_PATH)), Bytes(uboot.begin(), uboot.begin() + 16));
    // The header copy is written under a .new name and then takes the final name, so no .new file
    // may remain.
    EXPECT_FALSE(exists("/user/images/uboot-hdr.new"));

    // The boot loader's copy at offset 240 holds no CRC: another CRC is still the same version.
    Bytes uboot_other_crc = uboot;
    // Flipping the first byte changes only the stored CRC. Header bytes 4..15, which the version
    // compare uses, stay the same.
    uboot_other_crc[0] ^= 0xFF;
    uint8_t header[16];
    std::copy(uboot_other_crc.begin(), uboot_other_crc.begin() + 16, header);
    EXPECT_EQ(same_version_installed(header, 0), 1);

    // The erase count is saved so the skipped install below can be shown to erase nothing.
    const size_t erases = records("mtd-erase").size();
    // Every component is found installed and skipped. A file in which everything is skipped ends
    // in "No valid image found" and returns 0.
    run = install(concat({uboot, kernel, rfs}), 1, 0);
    const std::string skip = "Image has same version as existing image. Skipping update...\n";
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, EXTRACTING + "Installing Boot Loader: " + skip + "Installing Kernel: " + VERIFIED + skip +
                           "Installing Root Filesystem: " + VERIFIED + skip + "ERROR: No valid image found\n");
    EXPECT_EQ(records("mtd-erase").size(), erases);

    // Without the check the same versions are written again.
    run = install(kernel, 0, 0);
    EXPECT_EQ(run.result, 1);
    EXPECT_GT(records("mtd-erase").size(), erases);
}

// A device tree, then a refused kernel, then a root filesystem. The device tree stays written, and
// the root filesystem after the refusal is never reached.
TEST_F(InstallerTest, RefusalsEndTheFileAndKeepWhatCameBefore)
{
    const Bytes dft = signed_component(ImageType::DFT, fill(2000, 0xD7));
    struct Case {
        const char* name;
        Bytes second;
        const char* fault;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {"unsigned kernel", form1_component(ImageType::KERNEL, fill(500, 0x4B)), nullptr,
         "Installing Kernel:  Image rejected as it has no signature\n"},
        {"kernel signed by another key", signed_component(ImageType::KERNEL, fill(500, 0x4B), "other"), nullptr,
         "Installing Kernel:  Image rejected. "},
        {"failed partition write", signed_component(ImageType::KERNEL, fill(500, 0x4B)), "write=kernel:0",
         "Installing Kernel: " + VERIFIED + "     Flash Write mtd write failed.\n\nkernel image update failed\n"},
    };
    for (const Case& c : cases) {
        // The previous case's fault is cleared so it cannot fail this case's writes.
        sim_fault_clear(dir_);
        // The device tree partition is blanked each round, so the comparison below proves this
        // case's own write.
        std::vector<uint8_t> blank(dft.size(), 0xFF);
        ASSERT_TRUE(sim_partition_write_raw(dir_, "devicetree", 0, blank.data(), static_cast<uint32_t>(blank.size())));
        // After a fault is set, the switch is attached again and the handles reopened, as in
        // SetUp, before installing.
        if (c.fault != nullptr) {
            std::string error;
            ASSERT_TRUE(sim_fault_set(dir_, c.fault, &error)) << error;
            sim_attach(dir_);
            i2c_open_all();
            flash_open_all();
        }
        const Bytes rfs_after = signed_component(ImageType::RFS, fill(700, 0x52));
        // Check off and slot 0: only signatures, CRCs and writes can stop a component here.
        const Run run = install(concat({dft, c.second, rfs_after}), 0, 0);
        EXPECT_EQ(run.result, 0) << c.name;
        EXPECT_TRUE(run.out.starts_with(EXTRACTING + "Installing Device Tree: " + VERIFIED + flash_progress(1)))
            << c.name;
        EXPECT_TRUE(run.out.ends_with(c.tail)) << c.name << ": " << run.out;
        // No mention of the root filesystem proves that processing stopped at the kernel.
        EXPECT_EQ(run.out.find("Root Filesystem"), std::string::npos) << c.name;
        EXPECT_EQ(partition("devicetree", 0, static_cast<uint32_t>(dft.size())), dft) << c.name;
        EXPECT_EQ(partition("rfs", 0, 4), fill(4, 0xFF)) << c.name;
    }
}

// Types the switch does not know, and this switch's types in another switch type's image, are
// passed over without a word; with nothing else the file holds no valid image.
TEST_F(InstallerTest, UnknownAndForeignComponentsAreSkippedSilently)
{
    // A magic of a type this switch does not install.
    const Bytes type7 = form1_component(0x076B7261, fill(300, 0x77));
    // A kernel type code paired with another switch id through image_magic.
    const Bytes foreign = form1_component(image_magic(ImageTypeCode::KERNEL, 0x123456), fill(300, 0x4B));
    Run run = install(concat({type7, foreign}), 0, 0);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, EXTRACTING + "ERROR: No valid image found\n");

    const Bytes diags = form1_component(ImageType::DIAGS, fill(100, 0x44));
    // Diagnostics between the two skipped components installs alone, with no message for either
    // neighbour.
    run = install(concat({type7, diags, foreign}), 0, 0);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.out, EXTRACTING + "Installing Diagnostics: " + flash_progress(1) + "done\n");

    // An empty file holds no component at all.
    run = install(Bytes{}, 0, 0);
    EXPECT_EQ(run.out, EXTRACTING + "ERROR: No valid image found\n");
    // A missing file prints only the error, without the extracting banner, and returns 0.
    std::filesystem::remove(host(IMAGE));
    testing::internal::CaptureStdout();
    EXPECT_EQ(install_image_file(IMAGE, 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: No valid image found\n");
}

// The boot loader's version is read back from its bytes 240..255: a payload too short to carry
// them is refused before anything is written, or a stick left in would install it at every start.
TEST_F(InstallerTest, BootLoaderTooShortToCarryItsVersionIsRefused)
{
    const Bytes kernel = signed_component(ImageType::KERNEL, fill(3000, 0x4B));
    // All three sizes are below 256, the first offset past the version bytes.
    for (size_t size : {0, 100, 255}) {
        const Run run = install(concat({form1_component(ImageType::UBOOT, fill(size, 0xB0)), kernel}), 1, 0);
        EXPECT_EQ(run.result, 0) << size;
        EXPECT_EQ(run.out, EXTRACTING + "Installing Boot Loader: UBOOT image is too small to carry its version (" +
                               std::to_string(size) + " < 256)\n")
            << size;
    }
    // No erase was recorded, both partitions stay erased and no header copy exists: the refusal
    // came before any write.
    EXPECT_TRUE(records("mtd-erase").empty());
    EXPECT_EQ(partition("uboot", 0, 256), fill(256, 0xFF));
    EXPECT_EQ(partition("kernel", 0, 4), fill(4, 0xFF));
    EXPECT_FALSE(exists(UBOOT_HEADER_PATH));

    // 256 bytes hold the version whole: written once, then found installed.
    const Bytes smallest = uboot_component(0x01000002, 256);
    Run run = install(smallest, 1, 0);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.out, EXTRACTING + "Installing Boot Loader: " + flash_progress(1));
    // The boot loader partition holds the payload only; the 16-byte form-1 header is not written
    // to flash.
    EXPECT_EQ(partition("uboot", 0, 256), Bytes(smallest.begin() + 16, smallest.end()));
    // The second install reads the version back from flash and skips.
    run = install(smallest, 1, 0);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, EXTRACTING + "Installing Boot Loader: Image has same version as existing image. "
                                    "Skipping update...\nERROR: No valid image found\n");
}

// The boot loader's header kept in /user is its whole header, records included, in every form.
TEST_F(InstallerTest, BootLoaderHeaderCopyIsTheWholeHeader)
{
    // Record 9 with 40 bytes of 0x99 is placed in the form-3 header, making that header 68 bytes
    // long.
    const Bytes record = header_record(9, fill(40, 0x99));
    struct Case {
        const char* name;
        ComponentMaker make;
        size_t hdr_len;
    };
    const std::vector<Case> cases = {
        {"form 1", form1_uboot, 16},
        {"form 2", [](const Bytes& p) { return form2_component(ImageType::UBOOT, 36, p); }, 36},
        {"form 3", [&](const Bytes& p) { return form3_component(ImageType::UBOOT, record, p); }, 68},
    };
    // The id grows with each case, so each boot loader is a new version and is not skipped under
    // the version check.
    uint32_t id = 0x03000000;
    for (const Case& c : cases) {
        const Bytes uboot = uboot_component(++id, 4096, c.make);
        const Run run = install(uboot, 1, 0);
        EXPECT_EQ(run.result, 1) << c.name;
        EXPECT_EQ(read_file_bytes(host(UBOOT_HEADER_PATH)), Bytes(uboot.begin(), uboot.begin() + c.hdr_len))
            << c.name;
        // In every form, flash receives exactly the bytes after hdr_len.
        EXPECT_EQ(partition("uboot", 0, 4096), Bytes(uboot.begin() + c.hdr_len, uboot.end())) << c.name;
        // The same file installed again is found by its version and returns 0.
        EXPECT_EQ(install(uboot, 1, 0).result, 0) << c.name << ": found installed";
    }
}

// The boot loader in flash counts as installed when its header copy cannot be kept: a warning.
TEST_F(InstallerTest, HeaderCopyThatCannotBeKeptIsOnlyAWarning)
{
    struct Case {
        const char* in_the_way;
        std::string warning;
    };
    // A directory in the way blocks the open of the .new name in the first case and the rename to
    // the final name in the second. 21 is the Linux error number for a directory where a file was
    // expected.
    const Case cases[] = {
        {"/user/images/uboot-hdr.new", "WARNING: Unable to open /user/images/uboot-hdr for writing\n"},
        {"/user/images/uboot-hdr", "WARNING: Uboot header file updated failed (err 21)\n"},
    };
    uint32_t id = 0x04000000;
    for (const Case& c : cases) {
        // The "kept" entry makes the directory non-empty, so the installer cannot silently replace
        // it.
        std::filesystem::create_directories(host(std::string(c.in_the_way) + "/kept"));
        const Bytes uboot = uboot_component(++id);
        const Run run = install(uboot, 1, 0);
        EXPECT_EQ(run.result, 1) << c.in_the_way;
        EXPECT_EQ(run.out, EXTRACTING + "Installing Boot Loader: " + flash_progress(1) + c.warning) << c.in_the_way;
        // The version bytes still reached flash at payload offset 244 despite the warning.
        EXPECT_EQ(partition("uboot", 244, 12), Bytes(uboot.begin() + 4, uboot.begin() + 16)) << c.in_the_way;
        EXPECT_TRUE(std::filesystem::is_directory(host(std::string(c.in_the_way) + "/kept"))) << c.in_the_way;
        // The blocker is removed so the next case starts without it.
        std::filesystem::remove_all(host(c.in_the_way));
    }
    EXPECT_FALSE(exists("/user/images/uboot-hdr.new"));
}

// A component larger than the memory there is for it is refused before any of it is read.
TEST_F(InstallerTest, ComponentBeyondTheMemoryIsRefused)
{
    // 0x60000000 is 1610612736, the size the failure message prints.
    constexpr uint32_t total = 0x60000000;
    Bytes header(16);
    // len makes the header plus payload fill exactly the file's size, so only memory, not a short
    // file, can stop the read.
    store_be32(header.data() + 4, total - 16);
    store_be32(header.data() + 8, ImageType::KERNEL);
    write_file_bytes(host(IMAGE), header);
    std::filesystem::resize_file(host(IMAGE), total);  // sparse: no disk space taken

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    long pages = 0;
    // The first field of statm is the process's current virtual size in pages.
    std::ifstream("/proc/self/statm") >> pages;
    ASSERT_GT(pages, 0);
    rlimit limited = saved;
    // The limit is the current size plus 256 MiB, well below the 1.5 GiB buffer the component asks
    // for.
    limited.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
    // A soft limit cannot exceed the hard one, so the value is clipped to it.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < limited.rlim_cur)
        limited.rlim_cur = saved.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
    rlimit in_force{};
    getrlimit(RLIMIT_AS, &in_force);
    if (in_force.rlim_cur != limited.rlim_cur) {
        // A user-mode emulator accepts the limit but keeps it from its own address space.
        setrlimit(RLIMIT_AS, &saved);
        GTEST_SKIP() << "the address-space limit does not hold here";
    }
    console_input("");
    testing::internal::CaptureStdout();
    const int result = install_image_file(IMAGE, 0, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The limit is restored before any assertion, because an ASSERT that fails returns early and
    // would leave it in force.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);

    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, EXTRACTING + "Failed to allocate buffer for image (1610612736)\n");
    EXPECT_TRUE(records("mtd-erase").empty());
}

// Each test starts with a production-signed application whose payload is 150000 bytes of 0xA5.
class ApplicationInstallTest : public InstallerTest {
protected:
    void SetUp() override
    {
        InstallerTest::SetUp();
        app_ = signed_application("production", fill(150000, 0xA5));
    }
    std::string slot_progress() const
    {
        std::string out = "    ";
        // Each step is printed after another 65536 bytes, capped at the size, while the previous
        // step had not reached it. For a size of 150000, the steps would be 043%, 087% and 100%
        // before the closing 100%.
        for (size_t written = 65536; written < app_.size() + 65536; written += 65536) {
            char step[16];
            std::snprintf(step, sizeof step, "\b\b\b\b%3.3d%%",
                          static_cast<int>(std::min(written, app_.size()) * 100 / app_.size()));
            out += step;
        }
        return out + "\b\b\b\b100%\n";
    }
    std::string installed_as(int slot) const
    {
        // This is the full expected text for a written slot: the progress, a blank line and the
        // success line.
        return "Installing image as image" + std::to_string(slot) + ": " + slot_progress() + "\nImage" +
               std::to_string(slot) + " updated succeeded\n";
    }
    Bytes app_;
};

// The question asked when an application is installed without a slot from the caller.
const std::string SLOT_QUESTION = "Install image as image 1 or 2 (hit return to just boot image): ";

TEST_F(ApplicationInstallTest, SlotGivenByTheCallerAsksNothing)
{
    const Bytes old = signed_application("production", fill(100, 0x01));
    write_file_bytes(host("/user/images/image2"), old);
    // The queued answer "1" goes unread, because a slot given by the caller is used without
    // asking.
    const Run run = install(app_, 1, 2, "1\n");
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.out, EXTRACTING + "Installing Application: " + VERIFIED + installed_as(2));
    EXPECT_EQ(read_file_bytes(host("/user/images/image2")), app_);
    EXPECT_FALSE(exists("/user/images/image2.new"));
    EXPECT_FALSE(exists("/user/images/image1"));
    // Writing slot 2 also sets the boot slot register to 2.
    EXPECT_EQ(reg(BOOT_SLOT), 2);
    // The clock's registers as read before the one-second wait: 2026-12-05 12:27:30, BCD.
    uint8_t stamp[TIMESTAMP_LEN] = {};
    ASSERT_TRUE(sim_reg_read(dir_, TIMESTAMP_SLOT2, stamp, TIMESTAMP_LEN));
    EXPECT_EQ(Bytes(stamp + 1, stamp + TIMESTAMP_LEN), (Bytes{0x27, 0x12, 0x07, 0x05, 0x12, 0x26}));
    // Exactly one one-second sleep is expected in the recorded waits.
    size_t second_waits = 0;
    for (const std::string& sleep : records("sleep"))
        second_waits += sim_record_field(sleep, "us") == "1000000";
    EXPECT_EQ(second_waits, 1U);

    // With the check on, the same application in slot 2 is skipped.
    const Run again = install(app_, 1, 2);
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.out, EXTRACTING + "Installing Application: " + VERIFIED +
                             "Installing image as image2: Image2 has same version as existing image. "
                             "Skipping update...\nERROR: No valid image found\n");
}

TEST_F(ApplicationInstallTest, OneAnswerHoldsForTheWholeFile)
{
    // A second application with another version follows the first.
    const Bytes second = with_version(app_, 0x02000000);
    // Only the first answer is read. The second application goes to slot 2 too, without being
    // asked.
    const Run run = install(concat({app_, second}), 0, 0, "2\n1\n");
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.out, EXTRACTING + "Installing Application: " + VERIFIED + SLOT_QUESTION + installed_as(2) +
                           "Installing Application: " + VERIFIED + installed_as(2));
    EXPECT_EQ(read_file_bytes(host("/user/images/image2")), second);
    EXPECT_FALSE(exists("/user/images/image1"));
}

// Ctrl-C abandons the question: nothing of the file is installed from there on, and the
// application is not booted either.
TEST_F(ApplicationInstallTest, CtrlCAtTheSlotQuestionAbandonsTheFile)
{
    // The answer is "1", Ctrl-C (0x03) and a newline. The length is given explicitly so the
    // control byte is kept.
    const Run run = install(app_, 0, 0, std::string("1\x03\n", 3));
    EXPECT_EQ(run.result, 0);
    // Only a newline follows the question; no slot is written and the archive is never staged.
    EXPECT_EQ(run.out, EXTRACTING + "Installing Application: " + VERIFIED + SLOT_QUESTION + "\n");
    EXPECT_FALSE(exists("/user/images/image1"));
    EXPECT_FALSE(exists(APP_TARBALL_PATH));
}

// An empty answer, or none at all, boots the payload without installing it; what follows the
// application in the file is never looked at, what came before stays installed.
TEST_F(ApplicationInstallTest, NoSlotChosenBootsThePayload)
{
    const Bytes dft = signed_component(ImageType::DFT, fill(2000, 0xD7));
    const Bytes bad_kernel = with_bad_crc(form1_component(ImageType::KERNEL, fill(500, 0x4B)));
    for (const char* input : {"\n", ""}) {
        write_file_bytes(host(IMAGE), concat({dft, app_, bad_kernel}));
        console_input(input);
        // Booting the payload ends the process, so the install runs as a death test. It only has
        // to exit normally.
        EXPECT_EXIT(install_image_file(IMAGE, 0, 0), [](int status) { return WIFEXITED(status); }, "") << input;
        const Bytes payload(app_.end() - 150000, app_.end());
        // The launcher unpacks and removes the archive; its shell record shows it got there.
        const std::vector<std::string> shell = records("shell");
        ASSERT_FALSE(shell.empty());
        EXPECT_EQ(sim_record_field(shell[0], "cmd"),
                  "cd /tmp \ntar mxzf /tmp/corvaimage.tar.gz \nrm /tmp/corvaimage.tar.gz\n");
        EXPECT_EQ(partition("devicetree", 0, static_cast<uint32_t>(dft.size())), dft);
        // The kernel after the application was never read, so its bad CRC is never reported and
        // its partition stays erased.
        EXPECT_EQ(partition("kernel", 0, 4), fill(4, 0xFF));
        EXPECT_FALSE(exists("/user/images/image1"));
        EXPECT_FALSE(exists("/user/images/image2"));
        // The switch is attached again and the handles reopened, as SetUp does, before the second
        // input.
        sim_attach(dir_);
        i2c_open_all();
        flash_open_all();
    }
}

// The slot file is replaced in one step: when its replacement cannot be created the old file
// stays, and nothing is written through a file that did not open.
TEST_F(ApplicationInstallTest, SlotFileThatCannotBeCreatedKeepsTheOldOne)
{
    const Bytes old = signed_application("production", fill(100, 0x01));
    write_file_bytes(host("/user/images/image1"), old);
    // A directory at the .new name makes the replacement impossible to create.
    std::filesystem::create_directory(host("/user/images/image1.new"));
    const uint8_t boot_slot = reg(BOOT_SLOT);
    const Run run = install(app_, 0, 1);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, EXTRACTING + "Installing Application: " + VERIFIED +
                           "Installing image as image1: Image1 update failed (err 21)\n");
    EXPECT_EQ(read_file_bytes(host("/user/images/image1")), old);
    // The boot slot register is left at its value from before the failed write.
    EXPECT_EQ(reg(BOOT_SLOT), boot_slot);
}

// A payload to boot that cannot be put where the launcher unpacks it is not booted.
TEST_F(ApplicationInstallTest, PayloadThatCannotBeStagedIsNotBooted)
{
    // A directory at the archive path makes staging fail.
    std::filesystem::create_directories(host(std::string(APP_TARBALL_PATH) + "/kept"));
    const Run run = install(app_, 0, 0, "\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, EXTRACTING + "Installing Application: " + VERIFIED + SLOT_QUESTION +
                           "Booting downloaded image\nImage unpack failed (err 21)\n");
    // Neither an exec nor a shell command is recorded, so nothing was launched.
    EXPECT_TRUE(records("exec").empty());
    EXPECT_TRUE(records("shell").empty());
    EXPECT_FALSE(exists("/user/images/image1"));
}

// The slot answered for an application holds for a network OS later in the same file.
TEST_F(ApplicationInstallTest, NosApplicationAfterAnApplicationGoesToTheSameSlot)
{
    const Bytes payload = fill(1000, 0x4E);
    // Only "1" is read. The network OS takes slot 1 without a second question, and the "2" is
    // never read.
    const Run run = install(concat({app_, form1_component(ImageType::NOS_APPLICATION, payload)}), 0, 0, "1\n2\n");
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.out, EXTRACTING + "Installing Application: " + VERIFIED + SLOT_QUESTION + installed_as(1) +
                           "Installing Q-VEX application: Installing image as image1: Preparing image for "
                           "installation:     \b\b\b\b100%\b\b\b\b100%\n\nImage1 updated succeeded\n");
    EXPECT_EQ(read_file_bytes(host("/user/images/image1")), app_);
    // The payload without its header is staged at NOS_IMAGE_PATH; no slot file is written for it.
    EXPECT_EQ(read_file_bytes(host(NOS_IMAGE_PATH)), payload);
    EXPECT_FALSE(exists("/user/images/image2"));
    EXPECT_EQ(reg(BOOT_SLOT), 1);
}

// A network OS given alone asks its own question, which offers q instead of return.
TEST_F(InstallerTest, NosApplicationIsStagedForTheChosenSlot)
{
    const Bytes payload = fill(1000, 0x4E);
    const Bytes nos = form1_component(ImageType::NOS_APPLICATION, payload);
    const std::string question = "Install image as image 1 or 2 (q to quit): ";
    struct Case {
        const char* name;
        const char* input;
        int result;
        std::string tail;
        bool staging_blocked = false;
    };
    const std::vector<Case> cases = {
        {"asks until 1 or 2", "x\n\n2\n", 1,
         question + question + question +
             "Installing image as image2: Preparing image for installation:     \b\b\b\b100%\b\b\b\b100%\n"
             "\nImage2 updated succeeded\n"},
        {"q quits", "Q\n", 0, question},
        {"end of input quits", "", 0, question + "\n"},
        {"staging file cannot be written", "1\n", 0,
         question + "Installing image as image1: Preparing image for installation: WARNING: writing image file "
                    "failed (err 21)\n",
         true},
    };
    for (const Case& c : cases) {
        // The staging path is removed before each case so that exists() below reflects only that
        // case.
        std::filesystem::remove_all(host(NOS_IMAGE_PATH));
        if (c.staging_blocked)
            std::filesystem::create_directories(host(std::string(NOS_IMAGE_PATH) + "/kept"));
        const Run run = install(nos, 0, 0, c.input);
        EXPECT_EQ(run.result, c.result) << c.name;
        EXPECT_EQ(run.out, EXTRACTING + "Installing Q-VEX application: " + c.tail) << c.name;
        // The staging path exists only after a successful write, or as the blocking directory
        // itself.
        EXPECT_EQ(exists(NOS_IMAGE_PATH), c.result == 1 || c.staging_blocked) << c.name;
        if (c.result == 1)
            EXPECT_EQ(read_file_bytes(host(NOS_IMAGE_PATH)), payload);
    }
    // The first case chose slot 2, and the register keeps it. No slot file was written, and the
    // slot-2 timestamp stays all zero.
    EXPECT_EQ(reg(BOOT_SLOT), 2);
    EXPECT_FALSE(exists("/user/images/image2"));
    uint8_t stamp[TIMESTAMP_LEN] = {};
    ASSERT_TRUE(sim_reg_read(dir_, TIMESTAMP_SLOT2, stamp, TIMESTAMP_LEN));
    EXPECT_EQ(Bytes(stamp, stamp + TIMESTAMP_LEN), Bytes(TIMESTAMP_LEN, 0));
}

// Bytes after the last component that make no whole component end the file there: an XMODEM
// transfer padded with 0x1A installs exactly as the file without padding.
TEST_F(InstallerTest, TrailingPaddingEndsTheFile)
{
    const Bytes diags = form1_component(ImageType::DIAGS, fill(100, 0x44));
    const Run plain = install(diags, 0, 0);
    // These padding lengths are shorter and longer than a form-1 header; each must leave the
    // result and output unchanged.
    for (size_t pad : {1, 23, 24, 1023}) {
        const Run padded = install(concat({diags, fill(pad, 0x1A)}), 0, 0);
        EXPECT_EQ(padded.result, plain.result) << pad;
        EXPECT_EQ(padded.out, plain.out) << pad;
    }
    EXPECT_EQ(plain.result, 1);
}

// Hostile lengths never allocate what the file does not hold and never read past its end: a
// known type cut short gets its CRC message; the partitions stay as they were.
TEST_F(InstallerTest, HostileLengthsAreRefusedWithTheCrcMessage)
{
    const Bytes kernel = signed_component(ImageType::KERNEL, fill(3000, 0x4B));
    Bytes len_huge = kernel;
    // Here len claims almost 4 GiB, far beyond the file.
    store_be32(len_huge.data() + 4, 0xFFFFFFF0);
    Bytes hdr_short = kernel;
    // The 16-bit field at offset 22 of the signed component is set too small in one copy and to
    // 0xFFFF in the other.
    store_be16(hdr_short.data() + 22, 8);
    Bytes hdr_past_len = kernel;
    store_be16(hdr_past_len.data() + 22, 0xFFFF);
    const Bytes cut = Bytes(kernel.begin(), kernel.begin() + 1000);
    struct Case {
        const char* name;
        Bytes file;
    };
    const std::vector<Case> cases = {
        {"cut short", cut},
        {"len near 2^32", len_huge},
        {"hdr_len below its fields", hdr_short},
        {"hdr_len beyond len", hdr_past_len},
        {"cut inside the header", Bytes(kernel.begin(), kernel.begin() + 30)},
    };
    for (const Case& c : cases) {
        const Run run = install(c.file, 0, 0);
        // The expected CRC is over the file's own bytes from offset 4 to its end. The installer
        // must check what the file holds, not what len claims.
        const uint32_t crc = image_crc32(c.file.data() + 4, c.file.size() - 4, 0xFFFFFFFF);
        char message[80];
        std::snprintf(message, sizeof message, "Bad crc for KERNEL: 0x%08x, voiding download\n", crc);
        EXPECT_EQ(run.result, 0) << c.name;
        EXPECT_EQ(run.out, EXTRACTING + "Installing Kernel: " + message) << c.name;
    }
    // No case reached flash.
    EXPECT_TRUE(records("mtd-erase").empty());
}

TEST_F(InstallerTest, WriteWithProgressShowsOneValuePerPiece)
{
    // 1 MiB is written in 65536-byte pieces, giving sixteen steps.
    const Bytes mib = fill(1 << 20, 0x5C);
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_file_with_progress("/tmp/out", mib.data(), static_cast<uint32_t>(mib.size())), 1);
    std::string expected = "    ";
    for (int k = 1; k <= 16; ++k) {
        char step[16];
        // k*100/16 truncates, so the first step is 006%, as the check below confirms.
        std::snprintf(step, sizeof step, "\b\b\b\b%3.3d%%", k * 100 / 16);
        expected += step;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected + "\b\b\b\b100%\n");
    EXPECT_TRUE(expected.starts_with("    \b\b\b\b006%"));
    EXPECT_EQ(read_file_bytes(host("/tmp/out")), mib);

    for (uint32_t length : {0U, 1U, 255U}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(write_file_with_progress("/tmp/out", mib.data(), length), 1) << length;
        const std::string out = testing::internal::GetCapturedStdout();
        // A length of zero prints only the closing 100%. Lengths of 1 and 255 fit in one piece, so
        // they print a 100% step and then the closing one.
        EXPECT_EQ(out, length ? "    \b\b\b\b100%\b\b\b\b100%\n" : "    \b\b\b\b100%\n") << length;
        EXPECT_EQ(read_file_bytes(host("/tmp/out")).size(), length);
    }

    // errno is cleared so the nonzero check can only come from the failed call.
    errno = 0;
    testing::internal::CaptureStdout();
    // A directory that does not exist makes the write return 0 without printing anything.
    EXPECT_EQ(write_file_with_progress("/nonexistent/dir/out", mib.data(), 10), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(errno, 0);
}

} // namespace
