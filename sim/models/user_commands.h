// Shell commands as the user file system sees them. A command that changes /user (cp, mv, rm,
// mkdir, touch and the like naming a path there, a redirection into it, the erase of the user
// partition) is one flash operation, counted before it runs: a cut there means nothing of it
// happened, and a torn cut leaves what part of it its effect allows (a file it writes holds a
// prefix of its new content; an erase has removed some of the files). What it writes is on flash
// (the switch mounts /user with -o sync); the names it changes are pending as any others
// (user_names.h). Unmounting /user and `sync` put everything on flash.
#pragma once

#include <string>

#include "sim/models/user_names.h"

namespace sim::model {

// What a command text does to /user, from its words.
struct UserCommandEffect {
    bool changes = false;  // changes files or names there
    bool erase = false;    // erases the user partition
    bool commits = false;  // unmounts /user or runs sync, after whatever else it does
    bool counted() const { return changes || erase; }
};
UserCommandEffect user_command_effect(const std::string& command);

// A command about to run: for one that changes /user, its flash operation (where a plain cut
// ends the process) and what /user holds before it.
struct UserCommand {
    UserCommandEffect effect;
    bool torn = false;
    UserTree before;
};
UserCommand user_command_begin(const std::string& command, const UserCommandEffect& effect);
// After it ran: what it changed is kept as the file system keeps it; a torn cut falls here.
void user_command_end(UserCommand& command);

}  // namespace sim::model
