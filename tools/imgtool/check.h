// imgtool check: what the switch would do with an image file in one role, decided by the
// switch's own code (src/verdict), plus what would fail later (an application that cannot
// start, a boot loader without its version inside). The roles and the report are shared by
// the commands that judge images by role.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

enum class RoleKind { install, boot, rescue };

struct CheckRole {
    const char* name;
    RoleKind kind;
    uint8_t check_version;   // install roles: same-version components are skipped
    int slot;                // install roles: 0 asks; boot roles: 3 the stick, 1 a slot
    const char* stick_name;  // the file's fixed name on a stick, or nullptr
    const char* what;
};

// The roles in the order `--help` lists them; nullptr for an unknown name.
const std::vector<CheckRole>& check_roles();
const CheckRole* find_check_role(const std::string& name);

struct TrustedKey {
    std::string name;   // "production", "development", or the file it came from
    std::string pem;
    std::string fingerprint;  // SHA-256 of its DER SubjectPublicKeyInfo, lower-case hex
};

struct CheckSettings {
    const CheckRole* role = nullptr;
    bool developer_switch = false;
    TrustedKey production;
    bool has_development = true;
    TrustedKey development;
    // The boot slot a replacement leaves is taken over by another image installed after it
    // (on a stick: replace1 after replace2), so this one is not what the switch starts.
    bool boot_slot_taken_over = false;
};

enum class Decision { installed, staged, booted, refused, passed_over, not_reached, waits };

struct ComponentCheck {
    size_t index = 0;
    uint64_t offset = 0;
    std::string type;          // UBOOT, KERNEL, ... or "type 0xNN"
    std::string label;         // boot loader, kernel, ...
    int form = 0;
    std::string version;
    uint64_t total = 0;        // the whole component, header included
    uint64_t size = 0;         // what the limit is measured on
    uint64_t limit = 0;        // 0: none
    std::string measured;      // "component", "payload"
    std::string target;        // where it goes: "partition kernel", "slot 1", ...
    std::string crc;           // good, bad, incomplete, unchecked
    std::string signature;     // verified, failed, unsigned, damaged, not checked, unchecked
    std::string signer;        // the key that verified it
    std::string signer_fingerprint;
    Decision decision = Decision::not_reached;
    std::string condition;     // "unless the switch already holds 1.2.3.4"
    std::string reason;        // why refused, passed over, ...
    bool starts_checked = false;
    bool starts = false;
    std::string start;         // what the launch finds
    std::vector<std::string> notes;
};

struct QuestionAnswer {
    std::string answer;
    std::string outcome;
};

struct QuestionCheck {
    std::string prompt;        // exactly as the switch prints it
    std::string when;
    std::vector<QuestionAnswer> answers;
    std::string without_operator;
};

struct CheckReport {
    std::string file;
    const CheckRole* role = nullptr;
    bool developer_switch = false;
    std::vector<ComponentCheck> components;
    std::vector<QuestionCheck> questions;
    std::vector<std::string> warnings;
    std::vector<std::string> notes;
    bool taken = false;        // the switch takes all of it and can start what it installs
    std::string summary;
};

CheckReport check_image(const std::string& file, std::span<const uint8_t> image, const CheckSettings& settings);
int check_exit_status(const CheckReport& report);
std::string check_text(const CheckReport& report);
std::string check_json(const CheckReport& report);
const char* decision_name(Decision decision);
