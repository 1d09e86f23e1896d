// Booting an application image from a slot or the USB stick.
#pragma once

// 0 when the image cannot be booted; does not return when it boots.
int boot_application_image(int slot);
