// The installer on a whole image file built from the input, inside a simulated switch made once
// at start-up in a temporary directory. The first input byte is the caller's choice: bit 0 the
// version check, bit 1 slot 2 instead of slot 1 (a slot is always given, so no question is asked
// and no application is booted in place of the fuzzer); standard input is /dev/null besides.
//
// Whatever the file holds, the installer answers 1 or 0, never reads past its buffers, never
// allocates more than the file holds, and reports an install only when the file had a
// component of a known type whose CRC is right.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <zlib.h>

#include "fuzz_support.h"
#include "fuzz_switch.h"
#include "install/installer.h"
#include "platform/byte_order.h"
#include "security/key_store.h"

namespace {

constexpr const char* TARGET = "fuzz_install_image_file";

[[noreturn]] void finding(const char* what)
{
    fuzz_finding(TARGET, what);
}

// Read here with zlib's CRC-32 and without the image reader: whether some component, walked by
// the plain form-1/form-3 rules from the start, is of a type the switch installs and carries
// the right CRC.
bool holds_a_sound_known_component(const uint8_t* data, size_t size)
{
    size_t offset = 0;
    while (size - offset >= 24) {
        const uint8_t* c = data + offset;
        const uint32_t magic = load_be32(c + 8) & 0x7FFFFFFF;
        const bool form3 = c[16] == 'H' && c[17] == 'D' && c[18] == 'R' && c[19] == '3';
        const bool form2 = (load_be32(c + 8) & 0x80000000) != 0 && !form3;
        const uint64_t hdr_len = form3 ? load_be16(c + 22) : form2 ? load_be16(c + 18) : 16;
        const uint64_t total = form3 ? uint64_t{load_be32(c + 4)} + 16 : hdr_len + load_be32(c + 4);
        if (total < 16 || total > size - offset)
            return false;
        const uint8_t code = static_cast<uint8_t>(magic >> 24);
        const bool known = (magic & 0xFFFFFF) == 0x6B7261 && code >= 1 && code <= 8 && code != 7;
        const uint32_t crc = static_cast<uint32_t>(crc32(0, c + 4, static_cast<uInt>(total - 4))) ^ 0xFFFFFFFFu;
        if (known && crc == load_be32(c))
            return true;
        offset += static_cast<size_t>(total);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SimSwitchOptions options;
    options.serial = "TXB5040-0042";
    fuzz_switch_start(TARGET, options);
    if (!load_system_keys())
        finding("the switch's keys do not load");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string image = fuzz_switch_dir + "/root/tmp/image";
    FILE* file = std::fopen(image.c_str(), "wb");
    if (file == nullptr || std::fwrite(data + 1, 1, size - 1, file) != size - 1 || std::fclose(file) != 0)
        finding("cannot write the image file");

    const int installed = install_image_file("/tmp/image", data[0] & 1, (data[0] & 2) ? 2 : 1);
    if (installed != 0 && installed != 1)
        finding("an answer other than 1 or 0");
    if (installed == 1 && !holds_a_sound_known_component(data + 1, size - 1))
        finding("reported an install from a file without a sound component of a known type");

    fuzz_switch_input_done(TARGET);
    return 0;
}
