// Walks an image file component by component with the device's own decoding, and says what
// each component is and whether it is sound.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "crypto/sha256.h"

#include "image/image_format.h"

enum class Check { good, bad, unchecked };

struct ComponentReport {
    uint64_t offset = 0;
    ComponentHeader layout;
    uint32_t effective = 0;
    bool complete = false;      // lengths possible and the whole component present
    Check crc = Check::unchecked;
    Check records = Check::unchecked;  // form 3 only; forms 1 and 2 have no records
    SignatureLookup signature = SIGNATURE_NONE;
    size_t signature_len = 0;
    int signature_records = 0;
    bool has_alt_type = false;
    uint32_t alt_type = 0;
    std::vector<uint8_t> header;      // the first hdr_len bytes, or what the file holds of them
    bool has_digest = false;          // complete, and its payload hashed (see inspect_image_file)
    std::array<uint8_t, SHA256_DIGEST_SIZE> payload_digest{};  // SHA-256 of bytes hdr_len to the end
};

struct ImageReport {
    std::vector<ComponentReport> components;
    std::string problem;  // why the walk could not reach the end of the file cleanly; empty when it did
};

enum class SignatureVerdict { verified, failed, unsigned_component, damaged, unchecked };

struct SignatureCheck {
    SignatureVerdict verdict = SignatureVerdict::unchecked;
    int32_t status = 0;  // the toolkit's status when the verdict is failed
};

// Both read one component at a time and keep only its header: the rest goes through the CRC
// and, for a signed component (or every one with `digest_every`), SHA-256 a piece at a time,
// so memory stays small whatever the image's size.
ImageReport inspect_image(std::span<const uint8_t> image);
// The file is read from its start to its end; false with `error` set when reading fails.
bool inspect_image_file(FILE* file, bool digest_every, ImageReport& report, std::string& error);
// Checks a component's signature against a public key as the switch does: the same record
// walk to find the signature, the same signed range, digest and RSA check.
// Incomplete components are unchecked; forms 1 and 2 are unsigned.
SignatureCheck check_signature(const ComponentReport& component, const char* key_text, uint32_t key_text_len);
// verified, failed, unsigned, damaged, unchecked
const char* verdict_text(SignatureVerdict verdict);
// The SHA-256 of the component's payload (what a signature covers), as lower-case hex; empty
// for an incomplete component.
std::string payload_digest_hex(const ComponentReport& component);
// True when every component is complete with a good CRC and sound records, and the file ends
// where the last component does.
bool image_sound(const ImageReport& report);
// One line of key=value fields, in a fixed order; new fields are only ever added at the end.
// The line ends with the component's signature verdicts against the production and development
// keys built into the switch.
std::string component_line(size_t index, const ComponentReport& component);
