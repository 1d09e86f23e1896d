#include "security/low_security.h"

// Placeholders until low security mode is built.
int low_security_mode_active()
{
    return 0;
}

int run_standalone_diags()
{
    return 0;
}
