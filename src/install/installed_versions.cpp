#include "install/installed_versions.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "hw/flash.h"
#include "hw/i2c.h"
#include "image/image_format.h"
#include "platform/byte_order.h"
#include "platform/handles.h"
#include "platform/os.h"

namespace {

struct InstalledHeaderPlace {
    uint32_t type;
    FlashPartition partition;
    uint32_t offset;
};

constexpr InstalledHeaderPlace PARTITION_HEADERS[] = {
    {ImageType::UBOOT, MTD_UBOOT, UBOOT_HEADER_OFFSET},
    {ImageType::KERNEL, MTD_KERNEL, 0},
    {ImageType::RFS, MTD_RFS, 0},
    {ImageType::DFT, MTD_DEVICETREE, 0},
    {ImageType::DIAGS, MTD_RESCUE, 0},
};

struct VersionRow {
    const char* format;
    uint32_t type;
    int slot;
};

constexpr VersionRow VERSION_ROWS[] = {
    {"\tBoot image  : %d.%d.%d.%d\n", ImageType::UBOOT, 0},
    {"\tRFS image   : %d.%d.%d.%d\n", ImageType::RFS, 0},
    {"\tKernel image: %d.%d.%d.%d\n", ImageType::KERNEL, 0},
    {"\tDFT image   : %d.%d.%d.%d\n", ImageType::DFT, 0},
    {"\tOS image 1  : %d.%d.%d.%d\n", ImageType::APPLICATION, 1},
    {"\tOS image 2  : %d.%d.%d.%d\n", ImageType::APPLICATION, 2},
};

} // namespace

int read_installed_header(uint32_t type, uint8_t* header, int slot)
{
    if (header == nullptr)
        return 0;
    std::memset(header, 0, IMAGE_HEADER_SIZE);
    type &= ~MAGIC_FORM2_FLAG;

    if (type == ImageType::APPLICATION) {
        char path[32];
        std::snprintf(path, sizeof path, "/user/images/image%d", slot);
        UniqueFile file(os_fopen(path, "rb"));
        if (!file)
            return 0;
        // A slot file shorter than a header still names what is there: the rest stays zero.
        (void)std::fread(header, 1, IMAGE_HEADER_SIZE, file.get());
        return 1;
    }
    for (const InstalledHeaderPlace& place : PARTITION_HEADERS) {
        if (place.type == type) {
            if (flash_partition_read(header, flash_partition_table[place.partition], place.offset,
                                     IMAGE_HEADER_SIZE) != 0)
                std::memset(header, 0, IMAGE_HEADER_SIZE);
            return 1;
        }
    }
    std::printf("Unknown image type 0x%x \n", type);
    return 0;
}

int same_version_installed(const uint8_t* header, int slot)
{
    if (header == nullptr)
        return 0;
    const uint32_t type = load_be32(header + 8) & ~MAGIC_FORM2_FLAG;
    uint8_t installed[IMAGE_HEADER_SIZE];
    if (!read_installed_header(type, installed, slot))
        return 0;
    const size_t from = type == ImageType::UBOOT ? 4 : 0;
    return std::memcmp(header + from, installed + from, IMAGE_HEADER_SIZE - from) == 0 ? 1 : 0;
}

int show_installed_versions()
{
    std::printf("Installed images versions: \n");
    for (const VersionRow& row : VERSION_ROWS) {
        uint8_t header[IMAGE_HEADER_SIZE];
        read_installed_header(row.type, header, row.slot);
        std::printf(row.format, header[12], header[13], header[14], header[15]);
    }
    return 0;
}

std::string install_log_line(const char* file_name, const char* source, const uint8_t* clock)
{
    // Seconds, minutes, hours, weekday, day, month, year: BCD, so printed in hexadecimal they
    // read as decimal. The masks drop the clock's flag bits (clock halt, 12-hour mode, century).
    // "File %s installed from %s at %2.2x:%2.2x:%2.2x on %x-%x-20%2.2x\n", built in parts so
    // that names of any length fit.
    char when[48];
    std::snprintf(when, sizeof when, " at %2.2x:%2.2x:%2.2x on %x-%x-20%2.2x\n", clock[2] & 0x3Fu, clock[1] & 0x7Fu,
                  clock[0] & 0x7Fu, clock[4] & 0x3Fu, clock[5] & 0x1Fu, unsigned{clock[6]});
    return std::string("File ") + file_name + " installed from " + source + when;
}

int append_install_log(const char* file_name, const char* source)
{
    uint8_t clock[RTC_REGISTER_COUNT] = {};
    rtc_read(clock);
    const std::string line = install_log_line(file_name, source, clock);
    std::printf("Updating install log. %s", line.c_str());

    UniqueFile log(os_fopen(INSTALL_LOG_PATH, "a"));
    if (log) {
        // One write, so the line goes out whole, not in buffer-sized parts.
        std::fwrite(line.data(), 1, line.size(), log.get());
    }
    return 1;
}
