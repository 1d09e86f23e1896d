#include "security/rejected_list.h"

// Placeholders until the rejected-image list is built: nothing is ever listed.
int rejected_list_contains(const char* /*path*/)
{
    return 0;
}

void rejected_list_add(const char* /*path*/) {}
