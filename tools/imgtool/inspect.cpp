#include "inspect.h"

#include <algorithm>
#include <cstdio>

#include "component_spec.h"
#include "crypto/toolkit.h"
#include "security/key_store.h"
#include "security/signature_policy.h"

namespace {

std::string hex32(uint32_t value)
{
    char text[12];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

const char* check_text(Check check)
{
    switch (check) {
    case Check::good:
        return "good";
    case Check::bad:
        return "bad";
    case Check::unchecked:
        break;
    }
    return "unchecked";
}

void walk_records(ComponentReport& report)
{
    const std::span<const uint8_t> header = report.bytes.first(report.layout.hdr_len);
    RecordIterator it = header_records_begin(header);
    HeaderRecord record;
    RecordStep step;
    while ((step = header_records_next(it, record)) == RECORD_FOUND) {
        if (record.type == REC_SIGNATURE)
            ++report.signature_records;
        uint32_t alt = 0;
        if (record.type == REC_ALT_TYPE && !report.has_alt_type && alt_type_record_magic(record, alt)) {
            report.has_alt_type = true;
            report.alt_type = alt;
        }
    }
    report.records = step == RECORD_END ? Check::good : Check::bad;
    std::span<const uint8_t> signature;
    report.signature = find_signature_record(header, signature);
    report.signature_len = signature.size();
}

}  // namespace

ImageReport inspect_image(std::span<const uint8_t> image)
{
    ImageReport result;
    uint64_t offset = 0;
    while (offset < image.size()) {
        const std::span<const uint8_t> rest = image.subspan(offset);
        const size_t index = result.components.size();
        if (rest.size() < COMPONENT_PROBE_SIZE) {
            result.problem = "file ends " + std::to_string(rest.size()) + " bytes after "
                + (index == 0 ? std::string("its start") : "the component ending at offset " + std::to_string(offset))
                + ", too few for a component header (24 bytes)";
            break;
        }
        ComponentReport report;
        report.offset = offset;
        parse_image_header(rest, report.layout);
        effective_image_magic(report.layout, rest.first(std::min<size_t>(rest.size(), report.layout.hdr_len)),
                              report.effective);
        if (!component_bounds_ok(report.layout, rest.size())) {
            if (component_bounds_ok(report.layout, UINT64_MAX))
                result.problem = "file ends inside component " + std::to_string(index) + " at offset "
                    + std::to_string(offset) + ": it needs " + std::to_string(component_total(report.layout))
                    + " bytes, only " + std::to_string(rest.size()) + " remain";
            else
                result.problem = "component " + std::to_string(index) + " at offset " + std::to_string(offset)
                    + " has impossible lengths (form " + std::to_string(report.layout.form) + ", hdr_len "
                    + std::to_string(report.layout.hdr_len) + ", len " + std::to_string(report.layout.common.len) + ")";
            result.components.push_back(report);
            break;
        }
        report.complete = true;
        report.bytes = rest.first(component_total(report.layout));
        report.crc = image_crc_mismatch(report.bytes.data() + 4, report.bytes.size() - 4, report.layout.common.crc) == 0
            ? Check::good
            : Check::bad;
        if (report.layout.form == HEADER_FORM_3)
            walk_records(report);
        result.components.push_back(report);
        offset += report.bytes.size();
    }
    if (image.empty())
        result.problem = "file is empty";
    return result;
}

SignatureCheck check_signature(const ComponentReport& component, const char* key_text, uint32_t key_text_len)
{
    SignatureCheck check;
    if (!component.complete)
        return check;
    SignedPayload found;
    switch (locate_image_signature(component.bytes, found)) {
    case IMAGE_UNSIGNED:
        check.verdict = SignatureVerdict::unsigned_component;
        return check;
    case IMAGE_SIGNATURE_DAMAGED:
        check.verdict = SignatureVerdict::damaged;
        return check;
    case IMAGE_SIGNED:
        break;
    }
    uint8_t digest[SHA256_DIGEST_SIZE] = {};
    uint32_t digest_len = 0;
    check.status = IMGSIGN_computeSHA256(found.payload.data(), static_cast<uint32_t>(found.payload.size()), digest,
                                         &digest_len);
    if (check.status == 0)
        check.status = IMGSIGN_verifySignature(digest, digest_len, found.signature.data(),
                                               static_cast<uint32_t>(found.signature.size()), key_text, key_text_len);
    check.verdict = check.status == 0 ? SignatureVerdict::verified : SignatureVerdict::failed;
    return check;
}

const char* verdict_text(SignatureVerdict verdict)
{
    switch (verdict) {
    case SignatureVerdict::verified:
        return "verified";
    case SignatureVerdict::failed:
        return "failed";
    case SignatureVerdict::unsigned_component:
        return "unsigned";
    case SignatureVerdict::damaged:
        return "damaged";
    case SignatureVerdict::unchecked:
        break;
    }
    return "unchecked";
}

std::string payload_digest_hex(const ComponentReport& component)
{
    if (!component.complete)
        return "";
    const std::span<const uint8_t> payload = component.bytes.subspan(component.layout.hdr_len);
    uint8_t digest[SHA256_DIGEST_SIZE] = {};
    uint32_t digest_len = 0;
    if (IMGSIGN_computeSHA256(payload.data(), static_cast<uint32_t>(payload.size()), digest, &digest_len) != 0)
        return "";
    std::string hex;
    for (uint32_t i = 0; i < digest_len; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

bool image_sound(const ImageReport& report)
{
    if (!report.problem.empty() || report.components.empty())
        return false;
    return std::all_of(report.components.begin(), report.components.end(), [](const ComponentReport& c) {
        return c.complete && c.crc == Check::good && c.records != Check::bad && c.signature != SIGNATURE_DAMAGED;
    });
}

std::string component_line(size_t index, const ComponentReport& c)
{
    const ComponentHeader& h = c.layout;
    std::string line = "component=" + std::to_string(index) + " offset=" + std::to_string(c.offset)
        + " form=" + std::to_string(h.form) + " type=" + type_name(image_type_code(h.common.magic))
        + " magic=" + hex32(h.common.magic) + " effective=" + hex32(c.effective)
        + " version=" + version_text(h.common.id) + " hdr_len=" + std::to_string(h.hdr_len)
        + " payload_len=" + std::to_string(h.payload_len) + " total=" + std::to_string(component_total(h))
        + " crc=" + check_text(c.crc);

    std::string records = "none";
    std::string signature = "none";
    std::string alt = "none";
    if (!c.complete) {
        records = signature = alt = "unchecked";
    } else if (h.form == HEADER_FORM_3) {
        records = c.records == Check::good ? "ok" : "malformed";
        if (c.signature == SIGNATURE_FOUND)
            signature = "present";
        else if (c.signature == SIGNATURE_DAMAGED)
            signature = "damaged";
        if (c.has_alt_type)
            alt = hex32(c.alt_type);
    }
    line += " records=" + records + " signature=" + signature + " sig_len=" + std::to_string(c.signature_len)
        + " sig_records=" + std::to_string(c.signature_records) + " alt_type=" + alt;
    line += std::string(" production_key=")
        + verdict_text(check_signature(c, BUILTIN_PRODUCTION_KEY, BUILTIN_KEY_TEXT_LEN).verdict)
        + " development_key=" + verdict_text(check_signature(c, BUILTIN_DEVELOPMENT_KEY, BUILTIN_KEY_TEXT_LEN).verdict);
    return line;
}
