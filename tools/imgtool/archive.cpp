/*
 * Predicts how the switch's launch will unpack an image payload. The payload must start with the
 * gzip magic, and it is inflated with a 1 GiB cap. The result is walked as a tar archive,
 * recording each member's type, mode and link target under a normalised path. Long-name, long-link
 * and pax path/linkpath headers override the name and link of the next member only. Data that is
 * not tar but starts like an ELF file or a #! script is reported as a single executable.
 * archive_has_executable then follows links through the recorded members to judge one path.
 */
#include "archive.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

namespace {

// More than any application the switch's /tmp holds; a bomb stops here.
constexpr size_t MAX_UNPACKED = size_t{1} << 30;
// Tar headers are one 512-byte block, and each member's data is padded out to whole blocks.
constexpr size_t BLOCK = 512;

// Inflates in 64 KiB chunks until the stream ends. Z_BUF_ERROR means the input ran out before the
// end, so it is reported as cut short. The cap is checked after each chunk, so at most one chunk
// over 1 GiB is held before giving up.
bool gunzip(std::span<const uint8_t> in, std::vector<uint8_t>& out, std::string& problem)
{
    z_stream z{};
    // 16 + MAX_WBITS: a gzip wrapper, as gunzip and tar -z read it.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        problem = "zlib cannot start";
        return false;
    }
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    uint8_t chunk[65536];
    while (rc != Z_STREAM_END) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            problem = rc == Z_BUF_ERROR ? "the gzip stream is cut short" : "the gzip stream is damaged";
            inflateEnd(&z);
            return false;
        }
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
        if (out.size() > MAX_UNPACKED) {
            problem = "it unpacks to more than 1 GiB";
            inflateEnd(&z);
            return false;
        }
    }
    inflateEnd(&z);
    return true;
}

// Skips leading spaces and NULs, then reads octal digits up to the first byte that is not one. For
// example "0000644" gives 420. An empty or all-blank field gives 0.
uint64_t octal(const uint8_t* field, size_t size)
{
    uint64_t value = 0;
    size_t i = 0;
    while (i < size && (field[i] == ' ' || field[i] == 0))
        ++i;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i)
        value = value * 8 + (field[i] - '0');
    return value;
}

// Sizes above 8 GiB use the base-256 form (high bit of the first byte set).
uint64_t tar_size(const uint8_t* field)
{
    // In the base-256 form, bytes 1 to 11 are read big-endian and the rest of byte 0 is ignored.
    if ((field[0] & 0x80) == 0)
        return octal(field, 12);
    uint64_t value = 0;
    for (size_t i = 1; i < 12; ++i)
        value = value << 8 | field[i];
    return value;
}

// Stops at the first NUL, or after `size` bytes when there is none, so a name that fills its whole
// field is kept whole.
std::string text_field(const uint8_t* field, size_t size)
{
    return std::string(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), size));
}

// The stored checksum is the sum of all 512 header bytes, with its own 8-byte field at 148 counted
// as spaces.
bool checksum_right(const uint8_t* header)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < BLOCK; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : header[i];
    return sum == octal(header + 148, 8);
}

// Strips any run of leading "./" and "/" and any trailing slashes, so "/./home/bin/" becomes
// "home/bin" and "./" becomes "". Member names and link targets meet in the same form this way.
std::string normal_path(std::string path)
{
    for (;;) {
        if (path.rfind("./", 0) == 0)
            path.erase(0, 2);
        else if (!path.empty() && path[0] == '/')
            path.erase(0, 1);
        else
            break;
    }
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The value of `key` in a pax extended header's records ("LEN key=value\n").
std::string pax_value(const std::string& records, const std::string& key)
{
    // Each record starts with its length in decimal, counting the digits, the space and the final
    // newline. For "19 path=home/bin/x\n" the text between the space and the newline is
    // "path=home/bin/x". A zero length or one running past the end stops the search and gives "".
    size_t at = 0;
    while (at < records.size()) {
        const size_t space = records.find(' ', at);
        if (space == std::string::npos)
            break;
        const size_t length = std::strtoul(records.c_str() + at, nullptr, 10);
        if (length == 0 || at + length > records.size())
            break;
        const std::string record = records.substr(space + 1, at + length - space - 2);
        if (record.rfind(key + "=", 0) == 0)
            return record.substr(key.size() + 1);
        at += length;
    }
    return "";
}

// Returns true once at least one checksummed header was read. A bad checksum on the first header
// means the data is not tar at all; on a later header it means that header is damaged.
bool read_tar(const std::vector<uint8_t>& data, PayloadReport& report)
{
    size_t at = 0;
    std::string long_name, long_link, pax_path, pax_link;
    bool first = true;
    while (at + BLOCK <= data.size()) {
        const uint8_t* h = data.data() + at;
        // An all-zero block ends the archive. It is tested before the checksum because zeros would
        // not pass it.
        if (std::all_of(h, h + BLOCK, [](uint8_t b) { return b == 0; }))
            return !first;
        if (!checksum_right(h)) {
            report.problem = first ? "not a tar archive" : "a tar header at byte " + std::to_string(at) + " is damaged";
            return false;
        }
        first = false;
        const uint64_t size = tar_size(h + 124);
        const char type = static_cast<char>(h[156]);
        at += BLOCK;
        // `at` never passes data.size() here, so the subtraction cannot wrap, and a member
        // claiming more data than remains is caught before it is copied.
        if (size > data.size() - at) {
            report.problem = "the tar archive is cut short";
            return false;
        }
        const std::string body(reinterpret_cast<const char*>(data.data() + at), static_cast<size_t>(size));
        // Rounds up to whole blocks: a 1-byte member takes 512 bytes and a 0-byte member takes
        // none.
        at += static_cast<size_t>((size + BLOCK - 1) / BLOCK * BLOCK);
        // Long-name and long-link bodies end at their first NUL. They are held until the next
        // ordinary member uses them.
        if (type == 'L') {
            long_name = body.c_str();
            continue;
        }
        if (type == 'K') {
            long_link = body.c_str();
            continue;
        }
        // A pax extended header applies to the next member only; global headers ('g') are skipped.
        if (type == 'x') {
            pax_path = pax_value(body, "path");
            pax_link = pax_value(body, "linkpath");
            continue;
        }
        if (type == 'g')
            continue;
        std::string name = text_field(h, 100);
        // A ustar header with a prefix field is named prefix + "/" + name; a long name and then a
        // pax path override that in turn.
        if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345] != 0)
            name = text_field(h + 345, 155) + "/" + name;
        if (!long_name.empty())
            name = long_name;
        if (!pax_path.empty())
            name = pax_path;
        ArchiveMember member;
        // A NUL type flag is the old form of a regular file.
        member.type = type == 0 ? '0' : type;
        member.mode = static_cast<uint32_t>(octal(h + 100, 8));
        member.link = !pax_link.empty() ? pax_link : !long_link.empty() ? long_link : text_field(h + 157, 100);
        // A later member with the same normalised path replaces the earlier entry.
        report.members[normal_path(name)] = member;
        // The overrides are cleared so they cannot carry over to a member they were not written
        // for.
        long_name.clear();
        long_link.clear();
        pax_path.clear();
        pax_link.clear();
    }
    // Without its end-of-archive blocks tar still unpacks what it read.
    if (first)
        report.problem = "not a tar archive";
    return !first;
}

// ELF magic or a "#!" line is what marks data as runnable without an archive.
bool looks_executable(const std::vector<uint8_t>& data)
{
    return (data.size() >= 4 && std::memcmp(data.data(), "\x7f" "ELF", 4) == 0)
        || (data.size() >= 2 && data[0] == '#' && data[1] == '!');
}

// "home/bin/x" gives "home/bin"; a name with no slash gives "".
std::string parent_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

// Checks in order gzip, inflate, tar, single executable. Members read from a failed tar walk are
// dropped so they cannot look like an archive, while read_tar's problem text is kept.
PayloadReport inspect_payload(std::span<const uint8_t> payload)
{
    PayloadReport report;
    if (payload.size() < 2 || payload[0] != 0x1f || payload[1] != 0x8b) {
        report.kind = PayloadKind::not_gzip;
        report.problem = "the payload is not gzip-compressed";
        return report;
    }
    std::vector<uint8_t> data;
    if (!gunzip(payload, data, report.problem)) {
        report.kind = PayloadKind::damaged_gzip;
        return report;
    }
    if (read_tar(data, report)) {
        report.kind = PayloadKind::tar;
        report.problem.clear();
        return report;
    }
    report.members.clear();
    if (looks_executable(data)) {
        report.kind = PayloadKind::single_executable;
        report.problem.clear();
        return report;
    }
    report.kind = PayloadKind::not_tar;
    if (report.problem.empty())
        report.problem = "not a tar archive";
    return report;
}

// Follows at most 8 links. For example, a symbolic link "home/bin/a" to "b.elf" leads on to
// "home/bin/b.elf". The path finally reached must be a regular file ('0' or '7') with any execute
// bit set.
bool archive_has_executable(const PayloadReport& report, const std::string& path, std::string& why)
{
    std::string at = path;
    for (int hops = 0; hops < 8; ++hops) {
        const auto found = report.members.find(at);
        if (found == report.members.end()) {
            why = hops == 0 ? "the archive holds no " + path : path + " links to " + at + ", which the archive does not hold";
            return false;
        }
        const ArchiveMember& m = found->second;
        if (m.type == '2' || m.type == '1') {
            // A symbolic link is relative to its own directory; a hard link names an archive path.
            const std::string dir = m.type == '2' && !m.link.empty() && m.link[0] != '/' ? parent_of(at) : "";
            at = normal_path(dir.empty() ? m.link : dir + "/" + m.link);
            continue;
        }
        if (m.type != '0' && m.type != '7') {
            why = path + " is not a regular file (tar type '" + std::string(1, m.type) + "')";
            return false;
        }
        if ((m.mode & 0111) == 0) {
            char mode[8];
            // Prints the permission bits as four octal digits, for example 0644.
            std::snprintf(mode, sizeof mode, "%04o", m.mode & 07777);
            why = path + " is not executable (mode " + mode + ")";
            return false;
        }
        return true;
    }
    // Reached only after 8 hops that each led to another link.
    why = path + " is a chain of links that does not end";
    return false;
}
