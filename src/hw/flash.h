// The MTD flash partitions: opened once at start-up, read and written by byte range.
#pragma once

#include <cstdint>

enum FlashPartition {
    MTD_UBOOT = 0,
    MTD_UBOOTENV,
    MTD_DEVICETREE,
    MTD_KERNEL,
    MTD_RFS,
    MTD_RESCUE,
    MTD_ONIE,
    MTD_PARTITION_COUNT
};

// Descriptor of each partition, -1 when its device could not be opened.
extern int flash_partition_table[MTD_PARTITION_COUNT];

struct FlashGeometry {
    uint32_t block_count;
    uint32_t erase_size;
    uint32_t erase_shift;
    uint32_t total_size;
};

int flash_open_all();
// 0 on success, -1 on failure.
int flash_partition_read(uint8_t* buffer, int fd, uint32_t offset, uint32_t length);
int flash_partition_write(const uint8_t* buffer, int fd, uint32_t offset, uint32_t length, uint8_t show_progress);

// Building blocks: 1 on success, 0 on failure.
int flash_get_info(int fd, FlashGeometry* geometry);
int mtd_read(int fd, uint32_t offset, uint32_t length, uint8_t* buffer);
int mtd_write(int fd, uint32_t offset, uint32_t length, const uint8_t* buffer);
int mtd_erase(int fd, uint32_t offset, uint32_t length);
int flash_write_blocks(const uint8_t* buffer, int fd, uint32_t length, uint32_t offset, uint8_t show_progress,
                       const FlashGeometry& geometry);
