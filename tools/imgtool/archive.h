// What the switch's launch will find in a payload: a gzip'd tar archive and its members, or a
// gzip'd single executable (a debugger image). The switch itself never looks: it unpacks with
// tar and runs what it finds, so a payload that cannot start is only noticed after installing.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

struct ArchiveMember {
    char type = '0';      // the tar type flag: '0' file, '5' directory, '2' symbolic link, ...
    uint32_t mode = 0;
    std::string link;     // target of a link
};

enum class PayloadKind { not_gzip, damaged_gzip, single_executable, not_tar, tar };

struct PayloadReport {
    PayloadKind kind = PayloadKind::not_gzip;
    std::string problem;                          // why it is not a readable gzip'd tar
    std::map<std::string, ArchiveMember> members; // by path, "./" and "/" prefixes removed
};

PayloadReport inspect_payload(std::span<const uint8_t> payload);
// Whether `path` (as it lands under /tmp) is an executable regular file in the archive,
// following links inside it; otherwise `why` says what it is.
bool archive_has_executable(const PayloadReport& report, const std::string& path, std::string& why);
