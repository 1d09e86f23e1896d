// The flash partitions (see mtd.h).
#include "sim/models/mtd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "sim/models/power.h"
#include "sim/models/transcript_writer.h"
#include "sim/switch_dir.h"

namespace sim::model {

namespace {

// The counters file stays open from mtd_power_up to mtd_power_off. Its in-memory counters have one
// entry per partition, indexed like PARTITIONS.
int counters_fd = -1;
PartitionCounters counters[PARTITION_COUNT];

const char* part_name(int index) { return PARTITIONS[index].name; }

// This finds the erase blocks that [offset, offset+len) touches, and needs len > 0. For example,
// offset 0x1F000 with len 0x2000 gives first block 1 and last block 2. Only the first matching
// fault is recorded.
bool block_fault(const std::vector<BlockFault>& faults, const char* kind, int part, uint64_t offset,
                 uint64_t len, const std::string& op)
{
    uint64_t first = offset / ERASE_SIZE, last = (offset + len - 1) / ERASE_SIZE;
    for (const BlockFault& f : faults)
        if (f.partition == part && f.block >= first && f.block <= last) {
            emit(Record("fault")
                     .str("fault", std::string(kind) + "=" + part_name(part) + ":" + std::to_string(f.block))
                     .str("op", op));
            return true;
        }
    return false;
}

}  // namespace

// This does nothing while powered off. It writes the whole text at offset 0, retries on EINTR and
// ignores any other failure.
void mtd_save_counters()
{
    if (counters_fd < 0)
        return;
    std::string text = format_counters(counters);
    ssize_t n;
    do {
        n = ::pwrite(counters_fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
}

// Power-up fails when the counters file cannot be opened; otherwise the counters are loaded from
// it.
bool mtd_power_up(const std::string& dir)
{
    counters_fd = ::open(counters_path(dir).c_str(), O_RDWR | O_CLOEXEC);
    if (counters_fd < 0)
        return false;
    load_counters(dir, counters);
    return true;
}

void mtd_power_off()
{
    if (counters_fd >= 0)
        ::close(counters_fd);
    counters_fd = -1;
}

// The checks run in this order: EBADF, then EINVAL, then ENOSPC. The length is then clipped at the
// partition's end; for example, offset 0x1FFF0 with len 0x100 in a 0x20000 partition writes 0x10
// bytes.
ssize_t mtd_write(int fd, int part, bool writable, const uint8_t* data, size_t len, off_t offset)
{
    uint32_t size = PARTITIONS[part].size;
    if (!writable) {
        errno = EBADF;
        return -1;
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (static_cast<uint64_t>(offset) >= size) {
        errno = ENOSPC;
        return -1;
    }
    if (len > size - static_cast<uint64_t>(offset))
        len = size - static_cast<size_t>(offset);
    if (len == 0)
        return 0;
    std::string op = std::string("mtd write ") + part_name(part) + " " + hex_offset(static_cast<uint64_t>(offset)) +
                     "+" + std::to_string(len);
    // A torn cut falls while the cells are programmed one after the other: the first k are done.
    const bool torn = flash_operation(op, len >= 2);
    // A faulted write changes no cell. If this operation was to be torn, the cut comes with -1 in
    // place of a byte count.
    if (block_fault(powered.faults.write_fails, "write", part, static_cast<uint64_t>(offset), len, op)) {
        if (torn)
            power_cut(-1);
        errno = EIO;
        return -1;
    }
    // A torn write programs between 1 and len-1 bytes, which is why tearing is asked for only when
    // len is at least 2.
    const size_t programmed = torn ? static_cast<size_t>(torn_draw(1, len - 1)) : len;
    std::vector<uint8_t> cells(programmed);
    if (::pread(fd, cells.data(), programmed, offset) != static_cast<ssize_t>(programmed)) {
        errno = EIO;
        return -1;
    }
    // NOR flash programs by clearing bits; a bit that would have to go from 0 to 1 stays 0.
    int64_t violation = -1;
    // The stored byte is the AND of the old cell and the new data. For example, cell 0x0F with
    // data 0x1F stores 0x0F, and the first such byte's position is recorded as a violation.
    for (size_t i = 0; i < programmed; ++i) {
        if (violation < 0 && (cells[i] & data[i]) != data[i])
            violation = static_cast<int64_t>(i);
        cells[i] = static_cast<uint8_t>(cells[i] & data[i]);
    }
    if (::pwrite(fd, cells.data(), programmed, offset) != static_cast<ssize_t>(programmed)) {
        errno = EIO;
        return -1;
    }
    // The counters are saved before any torn cut, so the file counts the torn write too.
    ++counters[part].writes;
    if (violation >= 0) {
        ++counters[part].nor_violations;
        emit(Record("nor")
                 .str("part", part_name(part))
                 .num("offset", offset)
                 .num("length", static_cast<long long>(len))
                 .num("at", offset + violation));
    }
    mtd_save_counters();
    if (torn)
        power_cut(static_cast<long long>(programmed));
    // The result is the clipped length, which can be less than the length asked for.
    return static_cast<ssize_t>(len);
}

// The checks run in this order: EFAULT, EPERM, then EINVAL. The range must be whole blocks inside
// the partition; for example, start 0x10000 with length 0x20000 exceeds ubootenv's 0x20000 bytes.
int mtd_erase(int fd, int part, bool writable, const erase_info_user* request)
{
    if (request == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!writable) {
        errno = EPERM;
        return -1;
    }
    uint64_t start = request->start, length = request->length;
    if (length == 0 || start % ERASE_SIZE != 0 || length % ERASE_SIZE != 0 ||
        start + length > PARTITIONS[part].size) {
        errno = EINVAL;
        return -1;
    }
    std::string op = std::string("mtd erase ") + part_name(part) + " " + hex_offset(start) + "+" + hex_offset(length);
    // An erase takes milliseconds: a torn cut leaves the range's first k bytes erased, the rest
    // as they were.
    const bool torn = flash_operation(op, true);
    if (block_fault(powered.faults.erase_fails, "erase", part, start, length, op)) {
        if (torn)
            power_cut(-1);
        errno = EIO;
        return -1;
    }
    // A torn count need not be block-aligned. For example, length 0x20000 with a draw of 0x18000
    // fills one whole block with 0xFF and then 0x8000 bytes of the next.
    const uint64_t erased_bytes = torn ? torn_draw(1, length - 1) : length;
    std::vector<uint8_t> erased(ERASE_SIZE, 0xFF);
    for (uint64_t off = start; off < start + erased_bytes; off += ERASE_SIZE) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(ERASE_SIZE, start + erased_bytes - off));
        if (::pwrite(fd, erased.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) {
            errno = EIO;
            return -1;
        }
    }
    // As with writes, the count is saved before any torn cut.
    ++counters[part].erases;
    mtd_save_counters();
    if (torn)
        power_cut(static_cast<long long>(erased_bytes));
    emit(Record("mtd-erase")
             .str("part", part_name(part))
             .num("offset", static_cast<long long>(start))
             .num("length", static_cast<long long>(length)));
    return 0;
}

// The struct is zeroed first, so every field not set here reads 0. The reported write size is one
// byte.
int mtd_info(int part, mtd_info_user* info)
{
    if (info == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::memset(info, 0, sizeof *info);
    info->type = MTD_NORFLASH;
    info->flags = MTD_CAP_NORFLASH;
    info->size = PARTITIONS[part].size;
    info->erasesize = ERASE_SIZE;
    info->writesize = 1;
    return 0;
}

}  // namespace sim::model
