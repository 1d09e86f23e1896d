/*
 * Installs every component of an image file in file order. install_image_file walks the
 * components, reads each one whole into memory, asks decide_install_component what to do with it,
 * and hands it with that decision to install_component. install_component routes it by type to a
 * flash partition write, an application slot file, a boot of the downloaded application, or the
 * other application type's file in /tmp. An InstallRun shared across the walk keeps the chosen
 * slot and whether anything was written. The first refused or failed component ends the whole file
 * with 0, even after earlier components went in.
 */
#include "install/installer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "common/process.h"
#include "common/replace_file.h"
#include "console/console_input.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "image/image_format.h"
#include "install/installed_versions.h"
#include "launch/app_launch.h"
#include "platform/handles.h"
#include "platform/os.h"
#include "security/signature_policy.h"
#include "verdict/install_decision.h"

namespace {

constexpr uint32_t WRITE_PIECE = 65536;
constexpr const char* IMAGES_DIR = "/user/images";

// One row per type the walk can meet: the label printed before its install and the printf format
// for its CRC refusal. install_image_file dereferences the lookup without a null check, so every
// type that install_step hands back needs a row here.
struct ComponentKind {
    uint32_t type;
    const char* label;
    const char* crc_message;
};

constexpr ComponentKind COMPONENT_KINDS[] = {
    {ImageType::UBOOT, "Installing Boot Loader: ", "Bad crc for UBOOT: 0x%08x, voiding download\n"},
    {ImageType::KERNEL, "Installing Kernel: ", "Bad crc for KERNEL: 0x%08x, voiding download\n"},
    {ImageType::RFS, "Installing Root Filesystem: ", "Bad crc for RFS: 0x%08x, voiding download\n"},
    {ImageType::DFT, "Installing Device Tree: ", "Bad crc for DFT: 0x%08x, voiding download\n"},
    {ImageType::DIAGS, "Installing Diagnostics: ", "Bad crc for DIAGNOSTICS IMAGE: 0x%08x, voiding download\n"},
    {ImageType::APPLICATION, "Installing Application: ", "Bad crc for APPLICATION: 0x%08x, voiding download\n"},
    {ImageType::NOS_APPLICATION, "Installing Q-VEX application: ",
     "Bad crc for Q-VEX APPLICATION: 0x%08x, voiding download\n"},
};

// Where the types that go into a flash partition of their own are written, and what the
// installer says about them.
struct PartitionTarget {
    uint32_t type;
    const char* too_big;
    FlashPartition partition;
    const char* write_failed;
};

// The two application types have no row here, which is how install_component sends them to the
// slot and /tmp paths instead.
constexpr PartitionTarget PARTITION_TARGETS[] = {
    {ImageType::UBOOT, "UBOOT image is too big for flash (%u > %u)\n", MTD_UBOOT, "Uboot image update failed\n"},
    {ImageType::KERNEL, "KERNEL image is too big for flash (%u > %u)\n", MTD_KERNEL, "kernel image update failed\n"},
    {ImageType::RFS, "RFS image is too big for flash (%u > %u)\n", MTD_RFS, "RFS image update failed\n"},
    {ImageType::DFT, "DFT image is too big for flash (%u > %u)\n", MTD_DEVICETREE, "DFT image update failed\n"},
    {ImageType::DIAGS, "DIAGS image is too big for flash (%u > %u)\n", MTD_RESCUE, "DIAGS image update failed\n"},
};

// A linear scan that returns a pointer to the first entry whose type matches, or null when none
// does.
template <typename Table>
auto find_by_type(const Table& table, uint32_t type) -> decltype(&table[0])
{
    for (const auto& entry : table) {
        if (entry.type == type)
            return &entry;
    }
    return nullptr;
}

// failed makes install_image_file stop and return 0 at once; next moves on to the following
// component, whether this one was written or skipped.
enum class Outcome { next, failed };

// One file in hand. The slot, once an answer has set it, holds for the rest of the file.
struct InstallRun {
    // Kept so boot_downloaded_application can close it before the process is replaced.
    FILE* file;
    // 0 means the operator is asked; 1 or 2 once it was given or chosen.
    int slot;
    // Set to 1 only when bytes actually reached flash or a file; same-version skips leave it as it
    // was.
    int installed;
};

// A component in hand: its decoded header, all of its bytes and what was decided about it.
struct Component {
    // Refers to locals of install_image_file's loop, so a Component lives only for one iteration.
    const ComponentHeader& layout;
    const uint8_t* bytes;
    uint32_t total;
    const InstallDecision& decision;

    const uint8_t* payload() const { return bytes + layout.hdr_len; }
};

void ensure_images_directory()
{
    // mkdir runs only when stat fails, and its result is ignored; a directory that still is not
    // there shows up later as an open failure.
    struct stat st = {};
    if (os_stat(IMAGES_DIR, &st) != 0)
        os_mkdir(IMAGES_DIR, 0755);
}

void show_label(const ComponentKind& kind)
{
    std::printf("%s", kind.label);
    std::fflush(stdout);
}

// A file that ends inside a component of a known type: the bytes that are there cannot carry
// the right CRC, so it is refused with that CRC message, computed over what the file holds.
void refuse_cut_short(FILE* file, off_t position, uint64_t available, const ComponentKind& kind)
{
    show_label(kind);
    // The CRC starts at 0xFFFFFFFF and skips the component's first four bytes; with four or fewer
    // bytes available, or a failed seek, that starting value is what gets printed.
    uint32_t crc = 0xFFFFFFFF;
    if (available > 4 && fseeko(file, position + 4, SEEK_SET) == 0) {
        std::array<uint8_t, 4096> chunk;
        uint64_t left = available - 4;
        // For example, 10000 available bytes leave 9996 to hash, read as 4096, 4096 and 1804; a
        // short read hashes what came and stops.
        while (left > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
            const size_t got = std::fread(chunk.data(), 1, want, file);
            crc = image_crc32(chunk.data(), got, crc);
            if (got != want)
                break;
            left -= got;
        }
    }
    std::printf(kind.crc_message, crc);
}

Outcome install_in_partition(InstallRun& run, const PartitionTarget& target, const Component& c)
{
    const InstallDecision& d = c.decision;
    // The checks run in this order: size bounds, signature, same version, then the write; a
    // refusal at any step leaves the partition untouched.
    if (d.refusal == INSTALL_TOO_BIG) {
        std::printf(target.too_big, d.measured, d.bound);
        return Outcome::failed;
    }
    if (d.refusal == INSTALL_TOO_SMALL) {
        std::printf("UBOOT image is too small to carry its version (%u < %u)\n", d.measured, d.bound);
        return Outcome::failed;
    }
    if (d.signature_checked && !verify_image_signature(c.bytes, c.total))
        return Outcome::failed;
    // A matching installed version is a skip, not a failure: the walk continues and installed is
    // not set.
    if (d.version_checked && same_version_installed(c.bytes, run.slot)) {
        std::printf("Image has same version as existing image. Skipping update...\n");
        return Outcome::next;
    }

    // Only the write_length bytes from write_offset that the decision computed go to the
    // partition, starting at its offset 0.
    if (flash_partition_write(c.bytes + d.write_offset, flash_partition_table[target.partition], 0, d.write_length, 1)
        != 0) {
        std::printf("%s", target.write_failed);
        return Outcome::failed;
    }
    if (target.type == ImageType::DIAGS)
        std::printf("done\n");
    run.installed = 1;

    // The header copy is saved only after the partition write succeeded; failing to save it warns
    // but still counts the install.
    if (target.type == ImageType::UBOOT) {
        // The copy that tells later installs which boot loader header went with this payload.
        ReplacementFile header;
        if (!header.open(UBOOT_HEADER_PATH))
            std::printf("WARNING: Unable to open /user/images/uboot-hdr for writing\n");
        else if (!header.write(c.bytes, c.layout.hdr_len) || !header.commit())
            std::printf("WARNING: Uboot header file updated failed (err %d)\n", errno);
    }
    return Outcome::next;
}

// The slot the operator chose for an application: 1, 2, 0 to boot it without installing,
// -1 when the question was abandoned with Ctrl-C.
int ask_application_slot()
{
    std::printf("Install image as image 1 or 2 (hit return to just boot image): ");
    std::fflush(stdout);
    char answer[32];
    const int read = console_read_answer(answer, sizeof answer);
    if (read < 0)
        return -1;
    // Any answer that install_slot_answer maps to 0 also boots without installing, just like an
    // empty line.
    return read > 0 ? install_slot_answer(answer) : 0;
}

// Returns only when the payload could not be staged; otherwise the application replaces us.
Outcome boot_downloaded_application(InstallRun& run, const Component& c)
{
    std::printf("Booting downloaded image\n");
    UniqueFile tarball(os_fopen(APP_TARBALL_PATH, "wb"));
    bool written = false;
    if (tarball) {
        // Only the payload, without its header, goes to APP_TARBALL_PATH for launch_application to
        // unpack; the close result counts too, since buffered bytes may fail only there.
        written = std::fwrite(c.payload(), 1, c.layout.payload_len, tarball.get()) == c.layout.payload_len;
        written = tarball.close() == 0 && written;
    }
    if (!written) {
        std::printf("Image unpack failed (err %d)\n", errno);
        return Outcome::failed;
    }
    std::printf("Image ready to boot...\n");
    // launch_application never returns, so the image file is closed here or not at all.
    std::fclose(run.file);
    launch_application(0);
}

Outcome write_slot_file(int slot, const Component& c)
{
    char path[32];
    std::snprintf(path, sizeof path, "/user/images/image%d", slot);
    ensure_images_directory();
    // Written beside the old slot file and put in its place only when whole: a power cut
    // leaves the old image or the new one.
    ReplacementFile out;
    if (!out.open(path)) {
        std::printf("Image%d update failed (err %d)\n", slot, errno);
        return Outcome::failed;
    }
    std::printf("    ");
    // Unlike a partition install, the slot file receives the whole component, header included, in
    // 64 KiB pieces.
    uint32_t written = 0;
    while (written < c.total) {
        const uint32_t piece = std::min(c.total - written, WRITE_PIECE);
        if (!out.write(c.bytes + written, piece)) {
            std::printf("Image%d update failed (err %d)\n", slot, errno);
            return Outcome::failed;
        }
        written += piece;
        // Each piece backspaces over the four characters printed before and writes a three-digit
        // percent; 200000 bytes show 032, 065, 098 and 100. The product is taken in 64 bits
        // because written times 100 passes 32 bits above about 42.9 MB.
        std::printf("\b\b\b\b%3.3d%c", static_cast<int>(uint64_t{written} * 100 / c.total), '%');
        std::fflush(stdout);
    }
    std::printf("\b\b\b\b100%c\n", '%');
    // Until commit succeeds, the old slot file stays in place.
    if (!out.commit()) {
        std::printf("Image%d update failed (err %d)\n", slot, errno);
        return Outcome::failed;
    }
    std::printf("\nImage%d updated succeeded\n", slot);
    return Outcome::next;
}

Outcome install_application(InstallRun& run, const Component& c)
{
    // The signature is checked before the operator is asked, so a bad image never prompts.
    if (c.decision.signature_checked && !verify_image_signature(c.bytes, c.total))
        return Outcome::failed;
    // run.slot persists, so a later application in the same file goes to the same slot without a
    // second question.
    if (run.slot == 0) {
        const int chosen = ask_application_slot();
        if (chosen < 0)
            return Outcome::failed;
        run.slot = chosen;
    }
    if (run.slot == 0)
        return boot_downloaded_application(run, c);

    std::printf("Installing image as image%d: ", run.slot);
    // This is checked only once the slot is known, because which installed header is compared
    // depends on the slot.
    if (c.decision.version_checked && same_version_installed(c.bytes, run.slot)) {
        std::printf("Image%d has same version as existing image. Skipping update...\n", run.slot);
        return Outcome::next;
    }
    if (write_slot_file(run.slot, c) != Outcome::next)
        return Outcome::failed;
    run.installed = 1;
    // The boot slot and install time change only after the slot file was committed.
    board_set_boot_slot(static_cast<uint8_t>(run.slot));
    record_install_time(run.slot);
    return Outcome::next;
}

Outcome install_nos_application(InstallRun& run, const Component& c)
{
    // An answer that install_slot_answer maps to 0 asks again unless it starts with q or Q; an
    // empty read also gives up.
    while (run.slot == 0) {
        std::printf("Install image as image 1 or 2 (q to quit): ");
        std::fflush(stdout);
        char answer[32];
        // The end of the input and Ctrl-C quit, as q does: nobody is there to answer.
        if (console_read_answer(answer, sizeof answer) <= 0)
            return Outcome::failed;
        run.slot = install_slot_answer(answer);
        if (run.slot == 0 && (answer[0] == 'q' || answer[0] == 'Q'))
            return Outcome::failed;
    }
    std::printf("Installing image as image%d: ", run.slot);
    std::printf("Preparing image for installation: ");
    // Only the decided byte range goes to NOS_IMAGE_PATH, and unlike a slot file no install time
    // is recorded.
    if (!write_file_with_progress(NOS_IMAGE_PATH, c.bytes + c.decision.write_offset, c.decision.write_length)) {
        std::printf("WARNING: writing image file failed (err %d)\n", errno);
        return Outcome::failed;
    }
    std::printf("\nImage%d updated succeeded\n", run.slot);
    run.installed = 1;
    board_set_boot_slot(static_cast<uint8_t>(run.slot));
    return Outcome::next;
}

Outcome install_component(InstallRun& run, const ComponentKind& kind, const Component& c)
{
    show_label(kind);
    // A bad CRC is refused before any routing, for every type.
    if (c.decision.refusal == INSTALL_BAD_CRC) {
        std::printf(kind.crc_message, c.decision.crc);
        return Outcome::failed;
    }
    if (const PartitionTarget* target = find_by_type(PARTITION_TARGETS, kind.type))
        return install_in_partition(run, *target, c);
    if (kind.type == ImageType::APPLICATION)
        return install_application(run, c);
    // Any type that has no partition row and is not APPLICATION lands here.
    return install_nos_application(run, c);
}

} // namespace

int install_image_file(const char* path, uint8_t check_version, int slot)
{
    // A null path is treated like a file that cannot be opened.
    UniqueFile file(path != nullptr ? os_fopen(path, "rb") : nullptr);
    ComponentIterator it;
    if (!file || !components_begin(file.get(), it)) {
        std::printf("ERROR: No valid image found\n");
        return 0;
    }
    std::printf("\nExtracting images ... Do *NOT* power cycle the switch.\n");
    ensure_images_directory();

    InstallRun run{file.get(), slot, 0};
    FileComponent found;
    for (;;) {
        const InstallType* type = nullptr;
        // install_step classifies what components_next returned and points type at its entry; type
        // is read only for steps other than END and PASS_OVER.
        const InstallStep step = install_step(components_next(it, found), found.layout, type);
        if (step == INSTALL_STEP_END)
            break;
        if (step == INSTALL_STEP_PASS_OVER)
            continue;
        const ComponentHeader& layout = found.layout;
        const ComponentKind& kind = *find_by_type(COMPONENT_KINDS, type->type);
        const off_t position = static_cast<off_t>(found.offset);
        if (step == INSTALL_STEP_CUT_SHORT) {
            refuse_cut_short(file.get(), position, found.available, kind);
            return 0;
        }

        // The whole component is held in memory at once, with component_total narrowed to 32 bits.
        const uint32_t total = static_cast<uint32_t>(component_total(layout));
        ByteBuffer bytes = allocate_bytes(total);
        if (!bytes) {
            std::printf("Failed to allocate buffer for image (%u)\n", total);
            return 0;
        }
        // Seeks to the component's recorded offset first, so the read does not depend on where
        // components_next left the file.
        if (fseeko(file.get(), position, SEEK_SET) != 0 || std::fread(bytes.get(), 1, total, file.get()) != total) {
            // Measured whole a moment ago: a file that shrank since is as good as cut short.
            refuse_cut_short(file.get(), position, found.available, kind);
            return 0;
        }
        const InstallDecision decision =
            decide_install_component(*type, layout, std::span<const uint8_t>(bytes.get(), total), check_version);
        const Component component{layout, bytes.get(), total, decision};
        if (install_component(run, kind, component) == Outcome::failed)
            return 0;
    }
    file.close();
    // This is also printed when every component was skipped as the same version.
    if (!run.installed)
        std::printf("ERROR: No valid image found\n");
    return run.installed;
}

int write_file_with_progress(const char* path, const uint8_t* data, uint32_t length)
{
    // Unlike write_slot_file, this writes straight into the target, so a failure leaves a partial
    // file behind.
    UniqueFile file(os_fopen(path, "wb"));
    if (!file)
        return 0;
    std::printf("    ");
    uint32_t written = 0;
    int shown = 0;
    while (written < length) {
        const uint32_t piece = std::min(length - written, WRITE_PIECE);
        if (std::fwrite(data + written, 1, piece, file.get()) != piece) {
            // errno is saved because printf and close may change it, and restored so callers can
            // report it.
            const int error = errno;
            std::printf("File %s write failed (err %d: bytes_written %u, len %u, wr_len %u)\n", path, error, written,
                        length, piece);
            file.close();
            errno = error;
            return 0;
        }
        written += piece;
        // In 256-byte units as the display always counted; a length below one unit is done
        // with its only piece.
        const int percent =
            length < 256 ? 100 : static_cast<int>(uint64_t{written >> 8} * 100 / (length >> 8));
        // The percent is reprinted only when it changes, unlike in write_slot_file.
        if (percent != shown) {
            std::printf("\b\b\b\b%3.3d%c", percent, '%');
            std::fflush(stdout);
            shown = percent;
        }
    }
    std::printf("\b\b\b\b100%c\n", '%');
    // A close failure counts as a failed write, since buffered bytes may fail only there.
    if (file.close() != 0)
        return 0;
    return 1;
}

int record_install_time(int slot)
{
    uint8_t clock[RTC_REGISTER_COUNT] = {};
    rtc_read(clock);
    os_sleep(1);
    // The registers go to the board controller as rtc_read left them, with no conversion.
    return board_set_image_timestamp(slot, clock);
}
