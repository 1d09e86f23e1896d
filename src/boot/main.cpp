#include <cstdio>

#include "boot/boot_sequence.h"
#include "platform/os.h"

int main()
{
    os_init();
    // The console is the log: keep its lines in order with the commands' own output even when
    // it is not a terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    run_boot_sequence();
}
