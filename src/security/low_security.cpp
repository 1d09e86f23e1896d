/*
 * Low security mode is on when the boot loader override is set or when the marker file exists;
 * these functions turn the marker on and off.
 */
#include "security/low_security.h"

#include <cstdio>
#include <sys/stat.h>

#include "options/boot_options.h"
#include "platform/handles.h"
#include "platform/os.h"

int low_security_mode_active()
{
    if (boot_options.lowsec_override) {
        std::printf("NOTE: Uboot low security mode override enabled\n");
        return 1;
    }
    struct stat st = {};
    // Any stat success counts, whatever kind of entry the path names.
    return os_stat(LOWSEC_MARKER, &st) == 0 ? 1 : 0;
}

int set_low_security_mode(int on)
{
    if (on) {
        UniqueFile marker(os_fopen(LOWSEC_MARKER, "w"));
        if (marker)
            std::fwrite("quokkami\n", 1, 9, marker.get());
        return 0;
    }
    os_remove(LOWSEC_MARKER);
    return 0;
}
