// A simulated switch on disk: the files a switch directory holds, shared by the sim backend,
// switchsim and tests. Every file is text or plain bytes with no host byte order in it, so a
// switch created on the host reads the same to a big-endian build under qemu. The form of each
// file has its own header, included here.
#pragma once

#include <cstdint>
#include <string>

#include "sim/boot_env.h"
#include "sim/clock_file.h"
#include "sim/faults_file.h"
#include "sim/file_io.h"
#include "sim/hardware.h"
#include "sim/numbers.h"
#include "sim/usb_file.h"

namespace sim {

constexpr const char* FORMAT_LINE = "imgmgr simulated switch 1";

std::string config_path(const std::string& dir);
std::string board_path(const std::string& dir);
std::string partition_path(const std::string& dir, int index);
std::string counters_path(const std::string& dir);
std::string faults_path(const std::string& dir);
std::string clock_path(const std::string& dir);
std::string transcript_path(const std::string& dir);
std::string root_path(const std::string& dir);
std::string usb_files_path(const std::string& dir);   // DIR/usb: the stick's files
std::string usb_config_path(const std::string& dir);  // DIR/usb.conf: present while a stick is in
std::string shell_profile_path(const std::string& dir);
// The management port: `up` or `down` as the stub ifconfig and dhclient left it, its cable
// `plugged` (also when missing) or `unplugged`. The stub tftp reads DIR/tftp-servers itself.
std::string eth0_state_path(const std::string& dir);
std::string eth0_cable_path(const std::string& dir);
bool is_switch_dir(const std::string& dir);

struct PartitionCounters {
    uint64_t erases = 0, writes = 0, nor_violations = 0;
};
std::string format_counters(const PartitionCounters counters[PARTITION_COUNT]);
bool load_counters(const std::string& dir, PartitionCounters counters[PARTITION_COUNT]);

struct CreateOptions {
    std::string serial;
    std::string clock;  // "", "host" or "YYYY-MM-DD HH:MM:SS"
    bool force = false;
};
bool create_switch(const std::string& dir, const CreateOptions& options, std::string* error);

}  // namespace sim
