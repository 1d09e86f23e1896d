// The serial console switched to a raw 115200 bit/s line for an XMODEM download, and back.
#pragma once

// Opens /dev/ttyS0, saves its settings, sets 115200 8N1 raw and waits for the operator's Enter
// at the new speed: the port descriptor, or -1 when the port cannot be opened or the line hangs
// up during the wait (the settings are then already restored and the port closed).
int serial_download_begin();
// Puts the saved settings back and waits for the operator's Enter at the old speed. A port that
// is not open (-1) returns at once.
void serial_download_end(int port);
