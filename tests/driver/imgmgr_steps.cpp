// The sim build of imgmgr with steps run before the boot sequence, in the same process and
// against the same switch: what an operator does at the console before power-up reaches the
// slots (low security mode, say), for system tests. Steps come from IMGMGR_TEST_STEPS,
// separated by commas.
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
        } else {
            std::fprintf(stderr, "imgmgr-steps: unknown step '%s'\n", step.c_str());
            return 2;
        }
        start = end + 1;
    }
    run_boot_sequence();
}
