// The rescue menu on the console and its download paths (TFTP, XMODEM, a file on the USB stick).
#pragma once

// 1 when the operator leaves with Exit (or the console's input ends); does not return after
// Reboot.
int rescue_menu();
// The installer's result for each download; 0 when abandoned or nothing arrived.
int tftp_rescue();
int xmodem_rescue();
int usb_file_install();
