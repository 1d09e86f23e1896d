// Low security mode, the physical-presence test and the destructive rescue actions.
#pragma once

// 1 when low security mode is on (boot-loader override or marker file).
int low_security_mode_active();
// 0 refused on a secured switch, 1 when the diagnostics boot returned.
int run_standalone_diags();
