// What one component on the command line asks for, and how it becomes bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/image_format.h"

struct ComponentSpec {
    uint8_t type_code = 0;
    uint32_t version = 0;
    std::string payload_path;
    HeaderForm form = HEADER_FORM_3;
    uint32_t switch_type = SWITCH_TYPE_CODE;
    std::optional<uint32_t> alt_type;
    // The value of a REC_SIGNATURE record is made from this: its length, then its bytes.
    std::optional<std::vector<uint8_t>> signature;
};

struct RecordSpec {
    uint16_t type = 0;
    std::vector<uint8_t> value;
};

// Text to values; each returns false and fills `error` with a sentence naming the text.
bool parse_type(const std::string& text, uint8_t& code, std::string& error);
bool parse_version(const std::string& text, uint32_t& version, std::string& error);
bool parse_form(const std::string& text, HeaderForm& form, std::string& error);
bool parse_hex(const std::string& text, uint32_t max, uint32_t& value, std::string& error);

// Name of a type code for display: "application", ..., or "0x07" for a code with no name.
std::string type_name(uint8_t code);
std::string version_text(uint32_t id);

// The header records a component carries, in the order they are written.
std::vector<RecordSpec> component_records(const ComponentSpec& spec);

// Lays out one component around its payload and seals it with the device's CRC. False with
// `error` when the format cannot express it.
bool build_component(const ComponentSpec& spec, const std::vector<uint8_t>& payload,
                     const std::vector<RecordSpec>& records, std::vector<uint8_t>& out, std::string& error);
