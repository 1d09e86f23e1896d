/*
 * Starts the application that an install or rescue boot left as a gzipped tar archive at
 * APP_TARBALL_PATH. launch_application unpacks it in /tmp, runs its install script and env-setup
 * file, then picks a start mode from the global boot_options and never returns. extract_gdb fills
 * /tmp/gdb from the other application slot, which the GDB start mode looks for. apply_env_setup
 * sets process environment variables that later shell commands and the started application
 * inherit.
 */
#include "launch/app_launch.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/process.h"
#include "hw/i2c.h"
#include "image/image_format.h"
#include "options/boot_options.h"
#include "platform/handles.h"
#include "platform/os.h"

namespace {

// 512 bytes hold the 511 characters that %511s allows plus the terminator.
constexpr size_t ENV_WORD_SIZE = 512;
constexpr size_t COPY_CHUNK = 64 * 1024;

bool file_exists(const char* path)
{
    struct stat st = {};
    return os_stat(path, &st) == 0;
}

const char* slot_image_path(int slot)
{
    return slot == 1 ? "/user/images/image1" : "/user/images/image2";
}

// Copies `length` bytes from the current position of `from` to `to`; false on a short read or
// a failed write.
bool copy_bytes(FILE* from, FILE* to, uint64_t length)
{
    ByteBuffer chunk = allocate_bytes(COPY_CHUNK);
    if (!chunk)
        return false;
    while (length > 0) {
        // The last round copies only the remainder: 150000 bytes go as 65536, 65536 and 18928.
        const size_t want = length < COPY_CHUNK ? static_cast<size_t>(length) : COPY_CHUNK;
        if (std::fread(chunk.get(), 1, want, from) != want)
            return false;
        if (std::fwrite(chunk.get(), 1, want, to) != want)
            return false;
        length -= want;
    }
    return true;
}

// On success the file is left rewound to its start, which extract_gdb relies on when it reads the
// header next.
int64_t file_size(FILE* file)
{
    if (std::fseek(file, 0, SEEK_END) != 0)
        return -1;
    const long end = std::ftell(file);
    if (end < 0 || std::fseek(file, 0, SEEK_SET) != 0)
        return -1;
    return end;
}

// The start modes that run the application through the shell; the switch reboots when it ends.
[[noreturn]] void run_then_reboot(const char* command)
{
    // The command's result is ignored: the switch reboots whether or not the command ran.
    run_shell_command(command);
    reboot_system();
}

} // namespace

int apply_env_setup(const char* path)
{
    UniqueFile file(os_fopen(path, "r"));
    if (!file)
        return 0;
    std::array<char, ENV_WORD_SIZE> name{};
    std::array<char, ENV_WORD_SIZE> value{};
    for (;;) {
        // fscanf returns 1 when only a name was left, which still sets the variable; EOF or 0 ends
        // the loop.
        const int words = std::fscanf(file.get(), "%511s %511s", name.data(), value.data());
        if (words < 1)
            break;
        ::setenv(name.data(), value.data(), 1);
        // Clearing both arrays makes an unpaired last name get the empty value rather than the
        // previous one.
        name.fill('\0');
        value.fill('\0');
    }
    return 1;
}

int extract_gdb(int booted_slot)
{
    if (booted_slot != 1 && booted_slot != 2)
        return 0;
    const int slot = other_slot(booted_slot);
    std::printf("Extracting GDB from image slot %d\n", slot);

    UniqueFile image(os_fopen(slot_image_path(slot), "rb"));
    if (!image) {
        if (slot == 1)
            std::fprintf(stderr, "Failed to open GDB image (from slot 1)\n");
        else
            std::fprintf(stderr, "Failed to open GDB image (from slot 2)\n");
        return 0;
    }
    UniqueFile output(os_fopen("/tmp/gdb.gz", "wb"));
    if (!output) {
        std::fprintf(stderr, "Failed to open GDB output file.\n");
        return 0;
    }

    const int64_t size = file_size(image.get());
    std::array<uint8_t, COMPONENT_PROBE_SIZE> probe{};
    ComponentHeader component;
    const bool have_header = size >= 0 && std::fread(probe.data(), 1, probe.size(), image.get()) == probe.size()
                             && parse_image_header(probe, component);
    // With no readable header, the refusal below prints magic 0; a size of -1 also ends there.
    const uint32_t magic = have_header ? component.common.magic : 0;
    // A header whose lengths do not fit the file is refused like a foreign one: the copy below
    // must not run past what the slot really holds.
    if (!have_header || (magic & ~MAGIC_FORM2_FLAG) != ImageType::APPLICATION
        || !component_bounds_ok(component, static_cast<uint64_t>(size))) {
        std::fprintf(stderr, "Image has invalid header 0x%x\n", magic);
        return 0;
    }
    std::printf("Found GDB image %d of length = %u.\n", slot, component.payload_len);

    // The copy starts right after the header and takes exactly payload_len bytes, which
    // component_bounds_ok kept inside the file.
    if (std::fseek(image.get(), static_cast<long>(component.hdr_len), SEEK_SET) != 0
        || !copy_bytes(image.get(), output.get(), component.payload_len) || output.close() != 0) {
        std::fprintf(stderr, "Failed to open GDB output file.\n");
        return 0;
    }
    image.close();

    std::printf("decompressing GDB....\n");
    run_shell_command("gunzip /tmp/gdb.gz");
    // A successful tar listing means the payload was an archive rather than the debugger binary,
    // which is refused and deleted; a failed listing is the expected case.
    if (run_shell_command("tar -tf /tmp/gdb > /dev/null 2>&1") != 0) {
        run_shell_command("chmod +x /tmp/gdb");
        // A payload that was no gzip data leaves no /tmp/gdb behind, and tar fails on that too.
        return file_exists("/tmp/gdb") ? 1 : 0;
    }
    std::fprintf(stderr, "Unexpected format for GDB image.\n");
    run_shell_command("rm /tmp/gdb");
    return 0;
}

void launch_application(int diagnostics)
{
    os_sleep(1);

    char command[160];
    // Unpacks and deletes the archive in one shell run; only a result below 0 counts as failure
    // and reboots.
    std::snprintf(command, sizeof command, "cd /tmp \ntar mxzf %s \nrm %s\n", APP_TARBALL_PATH, APP_TARBALL_PATH);
    if (run_shell_command(command) < 0) {
        std::fprintf(stderr, "Failed to gunzip Application OS.\n");
        reboot_system();
    }

    // The application must not inherit the buses: it opens its own.
    i2c_close_all();

    if (diagnostics) {
        std::printf("install diags image\n");
        run_shell_command("mkdir -p /tmp/home/bin");
        // Puts the diagnostics binary at the path every start mode runs, so it starts in place of
        // the application.
        run_shell_command("mv /tmp/mpdiag.elf.strip /tmp/home/bin/mp.elf.strip");
    }

    // An env-setup file belongs to the install script: without the script it is not applied.
    if (file_exists("/tmp/home/bin/install.sh")) {
        std::printf("Running install script\n");
        run_shell_command("/tmp/home/bin/install.sh");
        if (file_exists("/tmp/home/bin/env-setup"))
            apply_env_setup("/tmp/home/bin/env-setup");
    }

    // When the shell exits, control returns here and the start modes below still run.
    if (boot_options.shell_enabled) {
        std::printf("Dropping into shell\n");
        run_shell_command("/bin/sh\n");
        std::printf("Dropping out of shell\n");
    }

    // gdbserver wins over GDB, which wins over memory checking alone; memchk adds its preload to
    // gdbserver but is ignored under GDB.
    if (boot_options.gdbserver_enabled) {
        std::snprintf(command, sizeof command,
                      boot_options.memchk_enabled
                          ? "LD_PRELOAD=libduma.so.0.0.0 /bin/gdbserver :%d /tmp/home/bin/mp.elf.strip\n"
                          : "/bin/gdbserver :%d /tmp/home/bin/mp.elf.strip\n",
                      boot_options.gdb_port);
        run_then_reboot(command);
    }
    if (boot_options.gdb_enabled) {
        if (file_exists("/tmp/gdb")) {
            std::printf("*** Launching under GDB ***\n");
            run_then_reboot("/tmp/gdb /tmp/home/bin/mp.elf.strip");
        }
        // Without /tmp/gdb, control falls through to the normal start.
        std::printf("**** GDB mode selected but GDB not available. Please install GDB image ***\n");
    } else if (boot_options.memchk_enabled) {
        run_then_reboot("LD_PRELOAD=libduma.so.0.0.0 /tmp/home/bin/mp.elf.strip\n");
    }

    // Flushed because exec discards unwritten stdio buffers.
    std::fflush(stdout);
    os_execlp("/bin/backtrace", "/bin/backtrace");
    // Reached only when execlp failed; the switch then reboots.
    std::fprintf(stderr, "Failed to start Application OS.\n");
    reboot_system();
}
