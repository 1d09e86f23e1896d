#include "hw/flash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include "platform/handles.h"
#include "platform/os.h"

int flash_partition_table[MTD_PARTITION_COUNT] = {-1, -1, -1, -1, -1, -1, -1};

namespace {

constexpr uint32_t MTD_WRITE_PIECE = 1024;

struct PartitionDevice {
    const char* path;
    int flags;
};

constexpr PartitionDevice PARTITION_DEVICES[MTD_PARTITION_COUNT] = {
    {"/dev/mtd-uboot", O_RDWR | O_SYNC},
    {"/dev/mtd-ubootenv", O_RDWR | O_SYNC},
    {"/dev/mtd-devicetree", O_RDWR | O_SYNC},
    {"/dev/mtd-kernel", O_RDWR | O_SYNC},
    {"/dev/mtd-rfs", O_RDWR | O_SYNC},
    {"/dev/mtd-rescue", O_RDWR},
    {"/dev/mtd-onie", O_RDWR},
};

// The range must lie inside the partition; computed in 64 bits so no 32-bit sum can wrap.
bool range_fits(const FlashGeometry& geometry, uint32_t offset, uint32_t length)
{
    return uint64_t{offset} + length <= geometry.total_size;
}

} // namespace

int flash_open_all()
{
    for (int index = 0; index < MTD_PARTITION_COUNT; ++index)
        flash_partition_table[index] = os_open(PARTITION_DEVICES[index].path, PARTITION_DEVICES[index].flags);
    return 1;
}

int flash_get_info(int fd, FlashGeometry* geometry)
{
    mtd_info_user info{};
    if (os_ioctl(fd, MEMGETINFO, &info) < 0)
        return 0;
    // A device reporting no erase size (or not a power of two) cannot be written block-wise.
    if (info.erasesize == 0 || (info.erasesize & (info.erasesize - 1)) != 0)
        return 0;
    geometry->erase_size = info.erasesize;
    geometry->total_size = info.size;
    geometry->block_count = info.size / info.erasesize;
    uint32_t shift = 0;
    while (((info.erasesize >> shift) & 1u) == 0)
        ++shift;
    geometry->erase_shift = shift;
    return 1;
}

int mtd_read(int fd, uint32_t offset, uint32_t length, uint8_t* buffer)
{
    return os_pread(fd, buffer, length, static_cast<off_t>(offset)) < 0 ? 0 : 1;
}

int mtd_write(int fd, uint32_t offset, uint32_t length, const uint8_t* buffer)
{
    return os_pwrite(fd, buffer, length, static_cast<off_t>(offset)) < 0 ? 0 : 1;
}

int mtd_erase(int fd, uint32_t offset, uint32_t length)
{
    erase_info_user request{};
    request.start = offset;
    request.length = length;
    return os_ioctl(fd, MEMERASE, &request) < 0 ? 0 : 1;
}

namespace {

// Piece k of the block at block_start, from the work buffer; prints the failure.
bool write_piece(int fd, uint32_t block_start, uint32_t k, uint32_t erase_size, const uint8_t* work)
{
    const uint32_t piece = erase_size - k < MTD_WRITE_PIECE ? erase_size - k : MTD_WRITE_PIECE;
    if (mtd_write(fd, block_start + k, piece, work + k))
        return true;
    std::printf("Flash Write mtd write failed.\n\n");
    return false;
}

} // namespace

int flash_write_blocks(const uint8_t* buffer, int fd, uint32_t length, uint32_t offset, uint8_t show_progress,
                       const FlashGeometry& geometry)
{
    const uint32_t erase_size = geometry.erase_size;
    const uint32_t first = offset & ~(erase_size - 1);
    const uint32_t last = ((offset + length - 1) & ~(erase_size - 1)) + erase_size - 1;
    const uint32_t blocks = (last - first + 1) >> geometry.erase_shift;

    ByteBuffer work = allocate_bytes(size_t{erase_size} + MTD_WRITE_PIECE);
    if (!work) {
        std::printf("Flash Write malloc failed\n");
        return 0;
    }

    if (show_progress)
        std::printf("     ");

    // The range's first block is rewritten last, and in it the piece holding the range's first
    // byte: that is where an image keeps its header, which later installs read back as the
    // installed version. A power cut anywhere before the end so leaves that header erased or
    // old, never the new one over a partly written body.
    for (uint32_t n = 0; n < blocks; ++n) {
        const uint32_t i = n + 1 < blocks ? n + 1 : 0;
        const uint32_t block_start = first + i * erase_size;
        const uint32_t in_block = i == 0 ? offset - first : 0;
        const uint32_t consumed = i == 0 ? 0 : block_start - offset;
        const uint32_t part = std::min(erase_size - in_block, length - consumed);

        std::memset(work.get(), 0, erase_size);
        if (!mtd_read(fd, block_start, erase_size, work.get())) {
            std::printf("Flash Write mtd read failed.\n\n");
            return 0;
        }
        std::memcpy(work.get() + in_block, buffer + consumed, part);
        if (!mtd_erase(fd, block_start, erase_size)) {
            std::printf("Flash Write mtd erase failed.\n\n");
            return 0;
        }
        const uint32_t header_piece = i == 0 ? in_block & ~(MTD_WRITE_PIECE - 1) : erase_size;
        for (uint32_t k = 0; k < erase_size; k += MTD_WRITE_PIECE) {
            if (k != header_piece && !write_piece(fd, block_start, k, erase_size, work.get()))
                return 0;
        }
        if (header_piece < erase_size && !write_piece(fd, block_start, header_piece, erase_size, work.get()))
            return 0;
        if (show_progress) {
            std::printf("\b\b\b\b%3.3d%c", static_cast<int>(uint64_t{n} * 100 / blocks), '%');
            std::fflush(stdout);
        }
    }

    if (show_progress)
        std::printf("\b\b\b\b100%c\n", '%');
    return 1;
}

int flash_partition_read(uint8_t* buffer, int fd, uint32_t offset, uint32_t length)
{
    FlashGeometry geometry{};
    if (!flash_get_info(fd, &geometry)) {
        std::printf("Could not get MTD device info \n");
        return -1;
    }
    // A range past the end would come back short, and a short read is not otherwise noticed.
    if (!range_fits(geometry, offset, length))
        return -1;
    return mtd_read(fd, offset, length, buffer) ? 0 : -1;
}

int flash_partition_write(const uint8_t* buffer, int fd, uint32_t offset, uint32_t length, uint8_t show_progress)
{
    FlashGeometry geometry{};
    if (!flash_get_info(fd, &geometry)) {
        std::printf("Could not get MTD device info \n");
        return -1;
    }
    if (length == 0)
        return 0;
    // Refuse before anything is erased: the block loop would otherwise wipe the last block
    // and fail only at the write beyond it.
    if (!range_fits(geometry, offset, length)) {
        std::printf("Flash Write beyond end of partition (%u bytes at %u, size %u)\n", length, offset,
                    geometry.total_size);
        return -1;
    }
    return flash_write_blocks(buffer, fd, length, offset, show_progress, geometry) ? 0 : -1;
}
