// `switchsim boot DIR --engine rig`: the same switch directory powered up on the board rig.
#pragma once

#include <string>

// Runs rig/boot on DIR with the switch build of imgmgr (empty: the rig's default); returns the
// exit status switchsim boot gives, or -1 with `error` set when the rig cannot be started.
int rig_boot(const std::string& dir, const std::string& imgmgr, std::string* error);
