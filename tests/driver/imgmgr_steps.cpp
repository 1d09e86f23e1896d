// The sim build of imgmgr with steps run in the middle of the start-up, where the boot loader's
// rescue request would open the menu: after the devices, options and keys are ready, before the
// stick and the slots. In the same process and against the same switch, for system tests of
// what an operator does at the console. Steps come from IMGMGR_TEST_STEPS, separated by commas.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot/boot_sequence.h"
#include "platform/os.h"
#include "security/low_security.h"

int main()
{
    os_init();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    start_up_switch();
    const char* steps = std::getenv("IMGMGR_TEST_STEPS");
    std::string list = steps != nullptr ? steps : "";
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string step = list.substr(start, end - start);
        if (step == "lowsec") {
            set_low_security_mode(1);
        } else if (step == "presence") {
            std::printf("[step presence: %d]\n", physical_presence_test());
        } else if (step == "wipe") {
            std::printf("[step wipe: %d]\n", wipe_system_keys());
        } else if (step == "diags") {
            std::printf("[step diags: %d]\n", run_standalone_diags());
        } else {
            std::fprintf(stderr, "imgmgr-steps: unknown step '%s'\n", step.c_str());
            return 2;
        }
        start = end + 1;
    }
    boot_started_switch();
}
