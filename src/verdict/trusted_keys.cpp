#include "verdict/trusted_keys.h"

// Made by cmake/builtin_keys.cmake from the keys the build was configured with.
#include "verdict/builtin_keys.h"
