// The board controller on I2C bus 0 at 0x52, behind multiplexer channel 0: 65536 registers kept in
// DIR/board.bin, so they outlive a power-up (boot slot, timestamps, the identity bytes with the
// serial number set at creation). A transfer starts with two pointer bytes, high first (a shorter
// write leaves the pointer alone); reads and writes advance the pointer, wrapping at 0xffff.
#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "sim/models/i2c_bus.h"
#include "sim/models/power.h"
#include "sim/models/transcript_writer.h"
#include "sim/switch_dir.h"

namespace sim::model {

namespace {

int board_fd = -1;
uint16_t board_ptr = 0;

int board_write(const uint8_t* data, size_t len)
{
    if (len < 2)
        return 0;
    board_ptr = static_cast<uint16_t>(data[0] << 8 | data[1]);
    for (size_t i = 2; i < len; ++i) {
        uint16_t reg = static_cast<uint16_t>(board_ptr + (i - 2));
        for (unsigned failing : powered.faults.board_write_fails)
            if (failing == reg) {
                emit(Record("fault").str("fault", "board-write=" + hex_offset(failing)).str(
                    "op", "board write " + hex_offset(reg)));
                return EIO;
            }
    }
    for (size_t i = 2; i < len; ++i) {
        if (::pwrite(board_fd, &data[i], 1, board_ptr) != 1)
            return EIO;
        board_ptr = static_cast<uint16_t>(board_ptr + 1);
    }
    return 0;
}

int board_read(uint8_t* buf, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        if (::pread(board_fd, &buf[i], 1, board_ptr) != 1)
            buf[i] = 0;
        board_ptr = static_cast<uint16_t>(board_ptr + 1);
    }
    return 0;
}

bool board_power_up(const std::string& dir)
{
    board_ptr = 0;
    board_fd = ::open(board_path(dir).c_str(), O_RDWR | O_CLOEXEC);
    return board_fd >= 0;
}

void board_power_off()
{
    if (board_fd >= 0)
        ::close(board_fd);
    board_fd = -1;
}

}  // namespace

const I2cDevice BOARD_CONTROLLER = {0, I2C_BOARD, 0, nullptr, board_write, board_read, board_power_up,
                                    board_power_off};

}  // namespace sim::model
