// What the switch starts. Shell commands are recorded exactly as issued, then run by the switch's
// own shell, busybox sh, with the switch's paths substituted, DIR/root/bin first on PATH and the
// stub programs' names sent to the stubs. Process replacement (execlp) is recorded and runs the
// switch's program, so an application image really starts. Nothing started can change the host.
#pragma once

namespace sim::model {

// system(3) on the switch.
int run_shell_command(const char* command);
// execlp(3) on the switch: returns only when it fails.
int replace_process(const char* file, const char* arg0);

}  // namespace sim::model
