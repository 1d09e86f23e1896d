// The LED controller on I2C bus 0 at 0x58: 256 registers, one pointer byte first; zero at every
// power-up. Register 0x11 drives the blue location LED (lit while bit 6 is clear). Every register
// written is recorded with its time, so a test counts blinks as an operator would.
#include <cstdint>
#include <cstring>
#include <string>

#include "sim/models/i2c_bus.h"
#include "sim/models/transcript_writer.h"
#include "sim/switch_dir.h"

namespace sim::model {

namespace {

uint8_t led_ptr = 0;
uint8_t led[256] = {};

int led_write(const uint8_t* data, size_t len)
{
    if (len < 1)
        return 0;
    led_ptr = data[0];
    for (size_t i = 1; i < len; ++i) {
        led[led_ptr] = data[i];
        emit(Record("led").num("reg", led_ptr).num("value", data[i]));
        led_ptr = static_cast<uint8_t>(led_ptr + 1);
    }
    return 0;
}

int led_read(uint8_t* buf, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        buf[i] = led[led_ptr];
        led_ptr = static_cast<uint8_t>(led_ptr + 1);
    }
    return 0;
}

bool led_power_up(const std::string&)
{
    led_ptr = 0;
    std::memset(led, 0, sizeof led);
    return true;
}

void led_power_off() {}

}  // namespace

const I2cDevice LED_CONTROLLER = {0, I2C_LED, -1, nullptr, led_write, led_read, led_power_up, led_power_off};

}  // namespace sim::model
