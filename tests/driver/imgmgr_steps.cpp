// The sim build of imgmgr with steps run in the middle of the start-up, where the boot loader's
// rescue request would open the menu: after the devices, options and keys are ready, before the
// stick and the slots. In the same process and against the same switch, for system tests of
// what an operator does at the console. Steps come from IMGMGR_TEST_STEPS, separated by commas.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "boot/boot_sequence.h"
#include "platform/os.h"
#include "security/low_security.h"
#include "rescue/physical_presence.h"

namespace {

bool place_obstacle(const std::string& step)
{
    const char* dir = std::getenv("IMGMGR_SIM_DIR");
    const bool link = step.starts_with("symlink:");
    std::string spec = step.substr(link ? 8 : 6);
    std::string target;
    if (link) {
        const size_t equals = spec.find('=');
        if (equals == std::string::npos)
            return false;
        target = spec.substr(equals + 1);
        spec.resize(equals);
    }
    if (dir == nullptr || spec.empty() || spec[0] != '/')
        return false;
    const std::filesystem::path path = std::string(dir) + "/root" + spec;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (link)
        std::filesystem::create_symlink(target, path, ec);
    else
        std::filesystem::create_directory(path, ec);
    if (ec)
        std::fprintf(stderr, "imgmgr-steps: %s: %s\n", step.c_str(), ec.message().c_str());
    return !ec;
}

} // namespace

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
        } else if (step.starts_with("mkdir:") || step.starts_with("symlink:")) {
            // An obstacle in the switch's file system, placed after the power-up emptied /tmp:
            // mkdir:PATH makes a directory there, symlink:PATH=TARGET a link to a host file.
            if (!place_obstacle(step))
                return 2;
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
