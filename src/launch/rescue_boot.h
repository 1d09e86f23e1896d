// The image in the rescue flash partition: a diagnostics image, or a recovery application that
// may be copied into a slot before it boots.
#pragma once

// 0 when the partition holds nothing bootable; otherwise the image starts (or the switch
// reboots) and this does not return.
int boot_rescue_partition_image();
