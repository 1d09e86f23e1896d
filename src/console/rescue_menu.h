// The rescue menu on the console.
#pragma once

// 1 when the operator leaves with Exit; does not return after Reboot.
int rescue_menu();
