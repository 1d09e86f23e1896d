// The transcript's format and its one reader (see transcript.h).
#include "sim/transcript.h"

#include <cstdio>
#include <cstdlib>

#include "sim/file_io.h"
#include "sim/numbers.h"
#include "sim/switch_dir.h"

namespace sim {

std::string json_escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (unsigned char c : text) {
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c >= 0x7F) {
            // Bytes, not characters: each byte >= 0x7f is written as the code point of the same value.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// Advances i past spaces, tabs, carriage returns and newlines, and stops at the end of s, so i
// never passes s.size().
static void skip_blanks(const std::string& s, size_t& i)
{
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
        ++i;
}

// Reads the quoted string that starts at s[i] into *out and leaves i just past the closing quote.
// It returns false, with i and *out left partway, when s[i] is not a quote, when the text ends
// before the closing quote, or when an escape is unknown or cut short. Unescaped bytes, control
// and non-ASCII bytes included, are copied as they stand.
static bool parse_json_string(const std::string& s, size_t& i, std::string* out)
{
    if (i >= s.size() || s[i] != '"')
        return false;
    ++i;
    out->clear();
    while (i < s.size() && s[i] != '"') {
        char c = s[i++];
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (i >= s.size())
            return false;
        char e = s[i++];
        switch (e) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case '/': *out += '/'; break;
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case 'u': {
            if (i + 4 > s.size())
                return false;
            unsigned cp = 0;
            for (int k = 0; k < 4; ++k) {
                int d = hex_digit(s[i + static_cast<size_t>(k)]);
                if (d < 0)
                    return false;
                cp = cp << 4 | static_cast<unsigned>(d);
            }
            i += 4;
            if (cp <= 0xFF) {
                *out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                *out += static_cast<char>(0xC0 | cp >> 6);
                *out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                *out += static_cast<char>(0xE0 | cp >> 12);
                *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
                *out += static_cast<char>(0x80 | (cp & 0x3F));
            }
            break;
        }
        default: return false;
        }
    }
    // Running off the end of the line before a closing quote fails the string.
    if (i >= s.size())
        return false;
    ++i;
    return true;
}

// Parses one line holding a flat object into *fields in source order and keeps duplicate keys. A
// value is a string, an array of strings, or a bare token, and an array item that is not a string
// makes it fail. On false, *fields still holds the fields parsed before the failure.
bool parse_json_object(const std::string& line, std::vector<JsonField>* fields)
{
    fields->clear();
    size_t i = 0;
    skip_blanks(line, i);
    if (i >= line.size() || line[i] != '{')
        return false;
    ++i;
    skip_blanks(line, i);
    // An empty object is valid and leaves *fields empty.
    if (i < line.size() && line[i] == '}')
        return true;
    for (;;) {
        JsonField field;
        skip_blanks(line, i);
        if (!parse_json_string(line, i, &field.key))
            return false;
        skip_blanks(line, i);
        if (i >= line.size() || line[i] != ':')
            return false;
        ++i;
        skip_blanks(line, i);
        if (i >= line.size())
            return false;
        if (line[i] == '"') {
            field.value.kind = JsonValue::string;
            if (!parse_json_string(line, i, &field.value.text))
                return false;
        } else if (line[i] == '[') {
            field.value.kind = JsonValue::array;
            ++i;
            skip_blanks(line, i);
            if (i < line.size() && line[i] == ']') {
                ++i;
            } else {
                for (;;) {
                    std::string item;
                    skip_blanks(line, i);
                    if (!parse_json_string(line, i, &item))
                        return false;
                    field.value.items.push_back(item);
                    skip_blanks(line, i);
                    if (i < line.size() && line[i] == ',') {
                        ++i;
                        continue;
                    }
                    if (i < line.size() && line[i] == ']') {
                        ++i;
                        break;
                    }
                    return false;
                }
            }
        } else {
            // A bare token runs up to the next comma, closing brace or space, so true, null and
            // decimals are kept as text of kind other. A token counts as a number only if it is
            // digits with an optional leading minus: -42 is a number, while 1.5 and 1e3 are not.
            size_t start = i;
            while (i < line.size() && line[i] != ',' && line[i] != '}' && line[i] != ' ')
                ++i;
            field.value.text = line.substr(start, i - start);
            bool numeric = !field.value.text.empty();
            for (size_t k = 0; k < field.value.text.size(); ++k) {
                char c = field.value.text[k];
                if (!((c >= '0' && c <= '9') || (k == 0 && c == '-')))
                    numeric = false;
            }
            field.value.kind = numeric ? JsonValue::number : JsonValue::other;
        }
        fields->push_back(std::move(field));
        skip_blanks(line, i);
        if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
        }
        if (i < line.size() && line[i] == '}')
            return true;
        return false;
    }
}

// A linear search that returns the first field with the key, so with duplicate keys the earlier
// one wins. The pointer points into fields and stays valid only while that vector is left
// unchanged.
const JsonValue* json_find(const std::vector<JsonField>& fields, const std::string& key)
{
    for (const JsonField& f : fields)
        if (f.key == key)
            return &f.value;
    return nullptr;
}

// Quotes and bytes from 0x80 up pass through as they are; of the high bytes only 0x7F is written
// as \x7f. A tab followed by ls, for example, comes out as \tls.
std::string escape_text(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

std::string TranscriptRecord::text(const std::string& key) const
{
    const JsonValue* v = json_find(fields, key);
    return v ? v->text : std::string();
}

// Only a field parsed as a number is converted. strtoll reads it in base 10 and gives LLONG_MAX or
// LLONG_MIN for digits beyond the range of long long.
long long TranscriptRecord::number(const std::string& key, long long absent) const
{
    const JsonValue* v = json_find(fields, key);
    return v && v->kind == JsonValue::number ? std::strtoll(v->text.c_str(), nullptr, 10) : absent;
}

// A transcript that cannot be read gives no records. Every non-empty line becomes a record, even
// one that is not a JSON object: that record keeps its raw line with parsed false, so
// describe_record can still show it.
std::vector<TranscriptRecord> read_transcript(const std::string& dir, size_t from)
{
    std::vector<TranscriptRecord> records;
    std::string text;
    if (!read_file(transcript_path(dir), &text))
        return records;
    // from is a byte offset into the whole file, so only lines from that point on are read. If it
    // falls inside a line, the rest of that line is read as a line of its own; at or past the end
    // of the file nothing is read.
    for (std::string& line : split_lines(from < text.size() ? text.substr(from) : std::string())) {
        if (line.empty())
            continue;
        TranscriptRecord record;
        record.line = std::move(line);
        record.parsed = parse_json_object(record.line, &record.fields);
        // Cleared because parse_json_object may already have stored the fields that came before
        // the bad one.
        if (!record.parsed)
            record.fields.clear();
        records.push_back(std::move(record));
    }
    return records;
}

std::string describe_record(const TranscriptRecord& record)
{
    if (!record.parsed)
        return "?? " + record.line;
    auto text = [&](const char* key) { return record.text(key); };
    auto number = [&](const char* key) { return record.number(key, -1); };
    char stamp[32];
    // t is switch time in microseconds, printed as seconds with six decimals in 13 columns:
    // 2500000 gives 2.500000 right-aligned. A missing or negative t prints a dash in the same
    // width, so the event texts line up.
    long long t = number("t");
    if (t >= 0)
        std::snprintf(stamp, sizeof stamp, "%6lld.%06lld ", t / 1000000, t % 1000000);
    else
        std::snprintf(stamp, sizeof stamp, "%13s ", "-");
    std::string kind = text("kind");
    std::string body;
    char buf[256];
    if (kind == "power") {
        std::string event = text("event");
        // In power records ops counts the flash operations already done. An exit appends it only
        // when it is present, and a cut names operation ops + 1 (ops 4 reports operation 5),
        // adding the torn point when the record has one.
        if (event == "on")
            body = "power on, clock " + text("clock");
        else if (event == "exit")
            body = "imgmgr exit, status " + text("status") +
                   (number("ops") >= 0 ? ", " + text("ops") + " flash operations" : std::string());
        else if (event == "cut" && record.has("torn"))
            body = "POWER CUT during flash operation " + std::to_string(number("ops") + 1) + " (" + text("op") +
                   ", torn at " + text("torn") + ")";
        else if (event == "cut")
            body = "POWER CUT before flash operation " + std::to_string(number("ops") + 1) + " (" + text("op") + ")";
        else
            body = "power " + event;
    } else if (kind == "shell") {
        // escape_text keeps a command that contains newlines on one log line.
        body = "shell   " + escape_text(text("cmd"));
    } else if (kind == "exec") {
        body = "exec    " + text("file") + " as " + text("arg0");
        if (!text("path").empty())
            body += " (" + text("path") + ")";
        if (!text("result").empty())
            body += ": " + text("result");
    } else if (kind == "sleep") {
        body = "sleep   " + text("us") + " us";
    } else if (kind == "i2c") {
        // The address prints as at least two hex digits and the op is padded to five columns.
        // snprintf cuts anything longer than the 256-byte buffer.
        std::snprintf(buf, sizeof buf, "i2c     bus %lld 0x%02llx %-5s %s %s", number("bus"), number("addr"),
                      text("op").c_str(), text("data").c_str(), text("result").c_str());
        body = buf;
    } else if (kind == "led") {
        std::snprintf(buf, sizeof buf, "led     reg 0x%02llx = 0x%02llx", number("reg"), number("value"));
        body = buf;
    } else if (kind == "mtd-erase") {
        // The offset prints as at least six hex digits and the length in hex after a plus: offset
        // 0x20000 with length 0x10000 gives 0x020000+0x10000.
        std::snprintf(buf, sizeof buf, "erase   %s 0x%06llx+0x%llx", text("part").c_str(), number("offset"),
                      number("length"));
        body = buf;
    } else if (kind == "nor") {
        std::snprintf(buf, sizeof buf, "NOR VIOLATION %s at 0x%06llx (write of %lld bytes at 0x%06llx)",
                      text("part").c_str(), number("at"), number("length"), number("offset"));
        body = buf;
    } else if (kind == "fault") {
        body = "fault   " + text("fault") + ": " + text("op");
    } else if (kind == "usb") {
        body = "usb     " + text("event");
    } else if (kind == "stub") {
        body = "program " + text("prog");
        // args is an array field, so its items are read directly, since text() gives nothing for
        // an array.
        const JsonValue* args = json_find(record.fields, "args");
        if (args)
            for (const std::string& a : args->items)
                body += " " + escape_text(a);
        if (!text("preload").empty())
            body += "  [LD_PRELOAD=" + escape_text(text("preload")) + "]";
    } else {
        // Unknown kinds, including a parsed line with no kind at all, show the raw JSON line.
        body = record.line;
    }
    return stamp + body;
}

}  // namespace sim
