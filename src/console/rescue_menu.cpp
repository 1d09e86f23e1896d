#include "console/rescue_menu.h"

#include <cstdio>

// Placeholder until the rescue console is built: announces itself and leaves as Exit would.
int rescue_menu()
{
    std::printf("Entering Rescue Mode.\n");
    std::fflush(stdout);
    return 1;
}
