/*
 * Reads image bytes one component at a time and records what each header says and whether its CRC,
 * header records and signature hold up. walk_image drives the device's component iterator over a
 * FILE: it reads each header, walks form-3 records, then streams the payload in pieces through the
 * CRC and, when wanted, SHA-256. It stops at the end of the file or at the first malformed
 * component. inspect_image runs the same walk over bytes held in memory through a memory stream.
 * check_signature, image_sound and component_line then judge or format finished reports without
 * reading the file again.
 */
#include "inspect.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "component_spec.h"
#include "crypto/toolkit.h"
#include "verdict/trusted_keys.h"

namespace {

// "0x%08X" needs 11 bytes with the terminator, so 12 is enough. For example, 0x1F prints as
// "0x0000001F".
std::string hex32(uint32_t value)
{
    char text[12];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

const char* check_text(Check check)
{
    // Check::unchecked, and any value outside the enumerators, fall through to the final return.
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
    const std::span<const uint8_t> header(report.header);
    RecordIterator it = header_records_begin(header);
    HeaderRecord record;
    RecordStep step;
    // The loop runs only while records are found. The step that stops it decides below whether the
    // records count as good.
    while ((step = header_records_next(it, record)) == RECORD_FOUND) {
        if (record.type == REC_SIGNATURE)
            ++report.signature_records;
        uint32_t alt = 0;
        // Only the first alternate-type record that alt_type_record_magic accepts is kept, and
        // later ones are ignored.
        if (record.type == REC_ALT_TYPE && !report.has_alt_type && alt_type_record_magic(record, alt)) {
            report.has_alt_type = true;
            report.alt_type = alt;
        }
    }
    // RECORD_END means the walk reached the end of the header cleanly. Any other stopping step
    // marks the records bad.
    report.records = step == RECORD_END ? Check::good : Check::bad;
    std::span<const uint8_t> signature;
    // The signature is found by its own lookup, the same one check_signature uses, separate from
    // the count above.
    report.signature = find_signature_record(header, signature);
    report.signature_len = signature.size();
}

// Why a read of the file failed: an error, or a file that shrank while being read.
std::string read_error(FILE* file)
{
    // End of file with no stream error, after a seek checked against the size, means the file lost
    // bytes. Any stream error, or a short read without end of file, reports errno instead.
    return std::ferror(file) != 0 || std::feof(file) == 0 ? std::strerror(errno)
                                                          : "the file became shorter while being read";
}

// Reads n bytes at an offset the walk has checked against the image's size.
bool read_at(FILE* file, uint64_t offset, uint8_t* out, size_t n, std::string& error)
{
    // Both a failed seek and a short read count as failure.
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0 || std::fread(out, 1, n, file) != n) {
        error = read_error(file);
        return false;
    }
    return true;
}

// Pieces of this size stay in the processor's cache between the CRC and SHA-256.
constexpr size_t PIECE_SIZE = size_t{256} << 10;

// Adds one report per component reached, including a final incomplete one. It returns false only
// when reading fails. Trouble with the file's shape goes into result.problem, and the function
// still returns true.
bool walk_image(FILE* file, bool digest_every, ImageReport& result, std::string& error)
{
    ComponentIterator it;
    if (!components_begin(file, it)) {
        error = std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> piece;
    FileComponent found;
    for (;;) {
        // The index is taken before the step, so it names the component being read.
        const size_t index = result.components.size();
        const ComponentStep step = components_next(it, found);
        if (step == COMPONENT_UNREADABLE) {
            error = read_error(file);
            return false;
        }
        if (step == COMPONENT_END) {
            // These are bytes after the last component that were too few to start another one.
            // Zero means the file ended exactly at a component boundary.
            const uint64_t left = it.size - it.offset;
            if (left > 0)
                result.problem = "file ends " + std::to_string(left) + " bytes after "
                    + (index == 0 ? std::string("its start")
                                  : "the component ending at offset " + std::to_string(it.offset))
                    + ", too few for a component header (24 bytes)";
            break;
        }
        const uint64_t offset = found.offset;
        const uint64_t left = found.available;
        ComponentReport report;
        report.offset = offset;
        report.layout = found.layout;
        // A component cut short keeps only the header bytes present. For example, with 10 bytes
        // left and hdr_len 24, only 10 bytes are read.
        report.header.resize(static_cast<size_t>(std::min<uint64_t>(left, report.layout.hdr_len)));
        if (!read_at(file, offset, report.header.data(), report.header.size(), error))
            return false;
        // The effective magic is worked out even for a malformed component, so component_line can
        // still show it.
        effective_image_magic(report.layout, report.header, report.effective);
        if (step == COMPONENT_MALFORMED) {
            // If the lengths would fit in a file of unlimited size, the file was cut short;
            // otherwise the header's lengths are impossible in themselves.
            if (component_bounds_ok(report.layout, UINT64_MAX))
                result.problem = "file ends inside component " + std::to_string(index) + " at offset "
                    + std::to_string(offset) + ": it needs " + std::to_string(component_total(report.layout))
                    + " bytes, only " + std::to_string(left) + " remain";
            else
                result.problem = "component " + std::to_string(index) + " at offset " + std::to_string(offset)
                    + " has impossible lengths (form " + std::to_string(report.layout.form) + ", hdr_len "
                    + std::to_string(report.layout.hdr_len) + ", len " + std::to_string(report.layout.common.len) + ")";
            // The malformed component is kept, marked incomplete, and the walk stops because
            // nothing after it can be located.
            result.components.push_back(std::move(report));
            break;
        }
        report.complete = true;
        if (report.layout.form == HEADER_FORM_3)
            walk_records(report);

        // Every complete header is at least 16 bytes; the CRC starts at byte 4.
        const uint64_t total = component_total(report.layout);
        // The CRC starts over the header bytes already read, skipping the stored CRC, and carries
        // its running value into the payload pieces below.
        uint32_t crc = image_crc32(report.header.data() + 4, report.header.size() - 4, 0xFFFFFFFF);
        // A digest is made when the caller asks for every one or when a signature was found,
        // because check_signature needs it.
        report.has_digest = digest_every || report.signature == SIGNATURE_FOUND;
        Sha256Context sha;
        SHA256_initDigest(sha);
        // A piece is the smaller of PIECE_SIZE and the payload length. An empty payload gives an
        // empty piece, and the loop below does not run.
        piece.resize(static_cast<size_t>(std::min<uint64_t>(PIECE_SIZE, total - report.layout.hdr_len)));
        // The payload follows the header just read, so the pieces need no seeking.
        for (uint64_t at = report.layout.hdr_len; at < total;) {
            // The last piece may be short: a 600 KiB payload is read as 256, 256 and then 88 KiB.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), total - at));
            if (std::fread(piece.data(), 1, n, file) != n) {
                error = read_error(file);
                return false;
            }
            crc = image_crc32(piece.data(), n, crc);
            if (report.has_digest)
                SHA256_updateDigest(sha, piece.data(), n);
            at += n;
        }
        if (report.has_digest)
            SHA256_finalDigest(sha, report.payload_digest.data());
        // The CRC computed over the header and payload is compared with the CRC stored in the
        // header.
        report.crc = crc == report.layout.common.crc ? Check::good : Check::bad;
        result.components.push_back(std::move(report));
    }
    // Setting this after the loop means an empty file reports this message rather than nothing.
    if (it.size == 0)
        result.problem = "file is empty";
    return true;
}

}  // namespace

ImageReport inspect_image(std::span<const uint8_t> image)
{
    ImageReport result;
    // Read only: the stream never writes through the pointer.
    FILE* file = fmemopen(const_cast<uint8_t*>(image.data()), image.size(), "rb");
    std::string error;
    // The problem carries either the stream's errno or the walk's read error. Components found
    // before a read error stay in the report.
    if (file == nullptr || !walk_image(file, false, result, error))
        result.problem = "cannot read the image: " + (file == nullptr ? std::string(std::strerror(errno)) : error);
    if (file != nullptr)
        std::fclose(file);
    return result;
}

bool inspect_image_file(FILE* file, bool digest_every, ImageReport& report, std::string& error)
{
    // Resetting the report means one reused across files carries nothing over from the previous
    // file.
    report = ImageReport{};
    return walk_image(file, digest_every, report, error);
}

SignatureCheck check_signature(const ComponentReport& component, const char* key_text, uint32_t key_text_len)
{
    SignatureCheck check;
    // An incomplete component keeps the default unchecked verdict.
    if (!component.complete)
        return check;
    // As the switch locates it: only a form-3 header has records, the last signature record
    // counts, and one stating more bytes than it holds makes the component damaged.
    std::span<const uint8_t> signature;
    const SignatureLookup lookup = component.layout.form == HEADER_FORM_3
        ? find_signature_record(component.header, signature)
        : SIGNATURE_NONE;
    switch (lookup) {
    case SIGNATURE_NONE:
        check.verdict = SignatureVerdict::unsigned_component;
        return check;
    case SIGNATURE_DAMAGED:
        check.verdict = SignatureVerdict::damaged;
        return check;
    case SIGNATURE_FOUND:
        break;
    }
    // A signature that was found but whose payload was never hashed cannot be checked, so it stays
    // unchecked.
    if (!component.has_digest)
        return check;
    // The RSA check covers the payload's SHA-256 from the walk. A status of 0 means verified, and
    // any other status is kept so the caller can show it.
    check.status = IMGSIGN_verifySignature(component.payload_digest.data(), SHA256_DIGEST_SIZE, signature.data(),
                                           static_cast<uint32_t>(signature.size()), key_text, key_text_len);
    check.verdict = check.status == 0 ? SignatureVerdict::verified : SignatureVerdict::failed;
    return check;
}

const char* verdict_text(SignatureVerdict verdict)
{
    // unchecked and any value outside the enumerators fall through to the final return.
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

// Returns an empty string without a digest, otherwise two lower-case hex characters per digest
// byte, 64 in all.
std::string payload_digest_hex(const ComponentReport& component)
{
    if (!component.has_digest)
        return "";
    std::string hex;
    for (const uint8_t byte : component.payload_digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

bool image_sound(const ImageReport& report)
{
    // An image with a file-level problem, or with no components at all, is never sound.
    if (!report.problem.empty() || report.components.empty())
        return false;
    return std::all_of(report.components.begin(), report.components.end(), [](const ComponentReport& c) {
        // Requiring records != bad rather than good lets forms 1 and 2 pass, since their records
        // stay unchecked.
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
    // An incomplete component shows "unchecked" in all three fields, while forms 1 and 2 keep
    // "none".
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
    // Each built-in key gets its own full signature check, so the line always ends with two
    // verdicts.
    line += std::string(" production_key=")
        + verdict_text(check_signature(c, BUILTIN_PRODUCTION_KEY, BUILTIN_KEY_TEXT_LEN).verdict)
        + " development_key=" + verdict_text(check_signature(c, BUILTIN_DEVELOPMENT_KEY, BUILTIN_KEY_TEXT_LEN).verdict);
    return line;
}
