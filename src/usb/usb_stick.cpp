#include "usb/usb_stick.h"

// Placeholders until USB stick handling is built: no stick file system, nothing to install.
int usb_wait_for_mount()
{
    return 0;
}

void usb_install_boot_image() {}

int usb_install_replacement_images()
{
    return 0;
}
