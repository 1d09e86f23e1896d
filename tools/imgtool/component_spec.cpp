/*
 * Turns command-line text into component fields and lays out one component's bytes. The parse_
 * functions check text and turn it into type codes, versions, header forms and bounded hex words.
 * component_records turns a spec's optional alternate type and signature into header records.
 * build_component checks that the chosen form can hold those records and the payload, then writes
 * the header fields, records and payload and seals them with the CRC. It then decodes the result
 * with the reader's own parser to confirm it reads back as built, while type_name and version_text
 * turn stored values back into display text.
 */
#include "component_spec.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/byte_order.h"

namespace {

// One accepted spelling of --type and its code. The same table serves parsing and display, so a
// name added here is both accepted and printed.
struct TypeName {
    const char* name;
    uint8_t code;
};

constexpr TypeName TYPE_NAMES[] = {
    {"application", ImageTypeCode::APPLICATION}, {"uboot", ImageTypeCode::UBOOT}, {"kernel", ImageTypeCode::KERNEL},
    {"rfs", ImageTypeCode::RFS},                 {"dft", ImageTypeCode::DFT},     {"diags", ImageTypeCode::DIAGS},
    {"nos", ImageTypeCode::NOS_APPLICATION},
};

// The largest total size a component may have, because its length fields are written as 32-bit
// words.
constexpr uint64_t MAX_TOTAL = 0xFFFFFFFF;

// Takes the string by value and lowers it in place. The cast to unsigned char stops bytes above
// 0x7F from reaching tolower as negative values, which would be undefined.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Digits only, in the given base, at most `max_digits` of them.
bool parse_digits(const std::string& text, int base, size_t max_digits, uint64_t& value)
{
    // The digit cap bounds the result before it can overflow: three decimal digits reach at most
    // 999 and eight hex digits at most 0xFFFFFFFF, both well inside 64 bits. An empty string
    // fails, so a bare "0x" is rejected.
    if (text.empty() || text.size() > max_digits)
        return false;
    value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Worked example, "1f" in base 16: 0*16+1 = 1, then 1*16+15 = 31.
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    return true;
}

// Writes the most significant byte first, so 0x1234 appends 0x12 then 0x34.
void put_be16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Writes the high half then the low half, so 0x01020304 appends 01 02 03 04.
void put_be32(std::vector<uint8_t>& out, uint32_t v)
{
    put_be16(out, static_cast<uint16_t>(v >> 16));
    put_be16(out, static_cast<uint16_t>(v));
}

}  // namespace

bool parse_type(const std::string& text, uint8_t& code, std::string& error)
{
    // Names match in any case, so "Kernel" and "KERNEL" give the same code. The numeric form is
    // tried only when no name matches.
    const std::string name = lower(text);
    for (const TypeName& t : TYPE_NAMES) {
        if (name == t.name) {
            code = t.code;
            return true;
        }
    }
    uint64_t value = 0;
    // A "0x" prefix selects hex, still limited to three digits, and the value must then be at most
    // 0x7F. For example, "0x10" gives 16 and "100" gives 100, while "128" and "0x80" fail.
    const bool hex = name.rfind("0x", 0) == 0;
    if (parse_digits(hex ? name.substr(2) : name, hex ? 16 : 10, 3, value) && value <= 0x7F) {
        code = static_cast<uint8_t>(value);
        return true;
    }
    error = "bad type '" + text + "': expected application, uboot, kernel, rfs, dft, diags, nos, or a type code 0-127";
    return false;
}

bool parse_version(const std::string& text, uint32_t& version, std::string& error)
{
    uint32_t result = 0;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t dot = text.find('.', start);
        const bool last = part == 3;
        // The text needs exactly three dots: parts 0 to 2 must find a dot and part 3 must not. So
        // "1.2.3" fails at part 2 and "1.2.3.4.5" fails at part 3.
        if (last != (dot == std::string::npos)) {
            error = "bad version '" + text + "': expected four numbers 0-255 separated by dots, e.g. 1.2.3.4";
            return false;
        }
        uint64_t value = 0;
        // An empty part, as in "1..2.3", fails inside parse_digits. Each part has at most three
        // digits and a value of at most 255.
        if (!parse_digits(text.substr(start, last ? std::string::npos : dot - start), 10, 3, value) || value > 255) {
            error = "bad version '" + text + "': expected four numbers 0-255 separated by dots, e.g. 1.2.3.4";
            return false;
        }
        result = result << 8 | static_cast<uint32_t>(value);
        // On the last part dot is npos, so this wraps to 0. The value is never used because the
        // loop ends.
        start = dot + 1;
    }
    version = result;
    return true;
}

bool parse_form(const std::string& text, HeaderForm& form, std::string& error)
{
    // Only these exact one-character strings pass, so " 3" or "03" fail. The digit becomes the
    // HeaderForm value of the same number.
    if (text == "1" || text == "2" || text == "3") {
        form = static_cast<HeaderForm>(text[0] - '0');
        return true;
    }
    error = "bad form '" + text + "': expected 1, 2 or 3";
    return false;
}

bool parse_hex(const std::string& text, uint32_t max, uint32_t& value, std::string& error)
{
    // The prefix test ignores case, but the digits are taken from the original text. parse_digits
    // accepts either case, so "0XfF" gives 255.
    const std::string digits = lower(text).rfind("0x", 0) == 0 ? text.substr(2) : text;
    uint64_t parsed = 0;
    // Up to eight hex digits are read, then the caller's bound applies. With a bound of
    // 0xFFFFFFFF, any eight-digit value passes.
    if (!parse_digits(digits, 16, 8, parsed) || parsed > max) {
        char limit[16];
        // The message names the bound in hex, for example "expected 0 to 0xFFFFFFFF".
        std::snprintf(limit, sizeof limit, "0x%X", max);
        error = "bad hexadecimal value '" + text + "': expected 0 to " + limit;
        return false;
    }
    value = static_cast<uint32_t>(parsed);
    return true;
}

std::string type_name(uint8_t code)
{
    // The first table entry with this code gives the name. Codes not in the table print as two hex
    // digits, so 7 gives "0x07".
    for (const TypeName& t : TYPE_NAMES) {
        if (t.code == code)
            return t.name;
    }
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", code);
    return text;
}

std::string version_text(uint32_t id)
{
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", id >> 24, (id >> 16) & 0xFF, (id >> 8) & 0xFF, id & 0xFF);
    return text;
}

std::vector<RecordSpec> component_records(const ComponentSpec& spec)
{
    std::vector<RecordSpec> records;
    // The alternate-type record is returned before the signature record, and its value is the four
    // bytes of the magic word.
    if (spec.alt_type) {
        RecordSpec alt{REC_ALT_TYPE, {}};
        put_be32(alt.value, *spec.alt_type);
        records.push_back(alt);
    }
    if (spec.signature) {
        RecordSpec signature{REC_SIGNATURE, {}};
        // A signature record's value is a 16-bit length followed by the bytes. A 256-byte
        // signature gives 01 00 and then its 256 bytes.
        put_be16(signature.value, static_cast<uint16_t>(spec.signature->size()));
        signature.value.insert(signature.value.end(), spec.signature->begin(), spec.signature->end());
        records.push_back(signature);
    }
    return records;
}

bool build_component(const ComponentSpec& spec, const std::vector<uint8_t>& payload,
                     const std::vector<RecordSpec>& records, std::vector<uint8_t>& out, std::string& error)
{
    const uint32_t magic = image_magic(spec.type_code, spec.switch_type);
    // This is checked before any layout work, because forms 1 and 2 have nowhere to put records.
    if (!records.empty() && spec.form != HEADER_FORM_3) {
        error = "only form 3 carries header records (--alt-type and signatures need --form 3)";
        return false;
    }

    uint64_t hdr_len = 0;
    // Form 1's header is the four words written below: CRC, len, magic and version. Form 3 adds
    // the HDR3 word, two zero bytes and a 16-bit hdr_len, followed by every record.
    switch (spec.form) {
    case HEADER_FORM_1:
        hdr_len = IMAGE_HEADER_SIZE;
        break;
    case HEADER_FORM_2:
        hdr_len = 20;  // the common fields, two unused bytes, and the length itself
        break;
    case HEADER_FORM_3:
        hdr_len = COMPONENT_PROBE_SIZE;
        for (const RecordSpec& r : records) {
            // Each record's 16-bit length counts its own type and length fields as well as its
            // value, so the value must leave room for RECORD_HEADER_SIZE.
            if (r.value.size() > 0xFFFF - RECORD_HEADER_SIZE) {
                error = "a header record is too long for its 16-bit length";
                return false;
            }
            hdr_len += RECORD_HEADER_SIZE + r.value.size();
        }
        // The whole header length is written below into a 16-bit field, so the header together
        // with all its records must fit in it.
        if (hdr_len > 0xFFFF) {
            error = "header records exceed the 65535 bytes a form-3 header can hold";
            return false;
        }
        break;
    }
    const uint64_t total = hdr_len + payload.size();
    if (total > MAX_TOTAL) {
        error = "payload too large: a component is at most 4294967295 bytes";
        return false;
    }
    // Readers only see components of at least COMPONENT_PROBE_SIZE bytes (24, as the message
    // says). A form-2 component with a 3-byte payload totals 20+3 = 23 and is refused, with advice
    // to use at least 4 bytes. Form 3 always passes because its header alone is that long.
    if (total < COMPONENT_PROBE_SIZE) {
        error = "component would be " + std::to_string(total) + " bytes, but readers only see components of at least "
            "24 bytes; use a payload of at least " + std::to_string(COMPONENT_PROBE_SIZE - hdr_len) + " bytes or form 3";
        return false;
    }
    // In form 1 the payload starts at byte 16, which is where a form-3 header keeps HDR3_MAGIC. A
    // payload beginning with that word would therefore decode as form 3.
    if (spec.form == HEADER_FORM_1 && payload.size() >= 4 && load_be32(payload.data()) == HDR3_MAGIC) {
        error = "the payload starts with \"HDR3\" and would be read as a form-3 header; use --form 2 or 3";
        return false;
    }

    out.clear();
    out.reserve(total);
    // This is a placeholder for the CRC. It is overwritten at the end, once every byte after it is
    // in place.
    put_be32(out, 0);
    if (spec.form == HEADER_FORM_2) {
        // In form 2, len holds only the payload size and magic carries MAGIC_FORM2_FLAG. The
        // header then ends with two zero bytes and hdr_len, which is 20.
        put_be32(out, static_cast<uint32_t>(payload.size()));
        put_be32(out, magic | MAGIC_FORM2_FLAG);
        put_be32(out, spec.version);
        put_be16(out, 0);
        put_be16(out, static_cast<uint16_t>(hdr_len));
    } else {
        // Forms 1 and 3: len counts every byte after the first 16.
        put_be32(out, static_cast<uint32_t>(total - IMAGE_HEADER_SIZE));
        put_be32(out, magic);
        put_be32(out, spec.version);
        if (spec.form == HEADER_FORM_3) {
            put_be32(out, HDR3_MAGIC);
            put_be16(out, 0);
            // This hdr_len counts the fixed fields and every record, so a reader can skip straight
            // to the payload.
            put_be16(out, static_cast<uint16_t>(hdr_len));
            for (const RecordSpec& r : records) {
                put_be16(out, r.type);
                // A record's length counts its own type and length fields plus its value, matching
                // the sum made above.
                put_be16(out, static_cast<uint16_t>(RECORD_HEADER_SIZE + r.value.size()));
                out.insert(out.end(), r.value.begin(), r.value.end());
            }
        }
    }
    out.insert(out.end(), payload.begin(), payload.end());
    // The CRC runs from offset 4 to the end, seeded with 0xFFFFFFFF as walk_image also seeds it,
    // and is stored in the four bytes skipped. It must be computed last, after every other byte is
    // final.
    store_be32(out.data(), image_crc32(out.data() + 4, out.size() - 4, 0xFFFFFFFF));

    // The device's reader must see exactly what was meant.
    ComponentHeader check;
    // The parsed header must match on form, header length and payload length, and must fit within
    // out.size(). A layout mistake therefore fails here with an error rather than leaving a
    // silently wrong component.
    if (!parse_image_header(out, check) || check.form != spec.form || check.hdr_len != hdr_len
        || check.payload_len != payload.size() || !component_bounds_ok(check, out.size())) {
        error = "internal error: the component does not decode as built";
        return false;
    }
    return true;
}
