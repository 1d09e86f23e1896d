#include "boot/app_boot.h"

// Placeholder until application boot is built: no slot is bootable.
int boot_application_image(int /*slot*/)
{
    return 0;
}
