#include "security/key_store.h"

// Placeholders until the key store is built: report the keys as present, load nothing.
int load_system_keys()
{
    return 1;
}

int load_system_key(KeyRecord* record, const char* /*path*/)
{
    if (record == nullptr)
        return 0;
    record->length = 0;
    return 1;
}
