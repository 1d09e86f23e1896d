// The flash partitions at the interface of the Linux MTD character devices: one file per
// partition (DIR/flash/NAME.bin) with its size and 64 KiB erase blocks. An erase sets whole
// blocks to 0xFF; a write can only clear bits, as NOR flash does, and one that would need to set
// a bit is a NOR violation, counted and recorded. Erases and writes are counted per partition in
// DIR/counters, and each is a flash operation a power cut can stop, before it or, torn, inside
// it: a write has programmed its first bytes, an erase has erased the first bytes of its range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <mtd/mtd-user.h>
#include <sys/types.h>

namespace sim::model {

// A write at `offset` of partition `part` through descriptor `fd` of its file.
ssize_t mtd_write(int fd, int part, bool writable, const uint8_t* data, size_t len, off_t offset);
int mtd_erase(int fd, int part, bool writable, const erase_info_user* request);
int mtd_info(int part, mtd_info_user* info);

bool mtd_power_up(const std::string& dir);
void mtd_power_off();
void mtd_save_counters();

}  // namespace sim::model
