// The transcript of a switch, DIR/transcript.jsonl: one flat JSON object a line (strings,
// integers, arrays of strings), bytes of texts above 0x7e written as \u00XX. The one reader of it
// for switchsim, the sweep and the tests, and its human-readable form (switchsim log).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sim {

std::string json_escape(const std::string& text);

struct JsonValue {
    enum Kind { string, number, array, other } kind = other;
    std::string text;  // string value, or the number's digits
    std::vector<std::string> items;
};
struct JsonField {
    std::string key;
    JsonValue value;
};
bool parse_json_object(const std::string& line, std::vector<JsonField>* fields);
const JsonValue* json_find(const std::vector<JsonField>& fields, const std::string& key);

// One record read back. A line that is no JSON object has no fields, so it matches no kind.
struct TranscriptRecord {
    std::string line;
    std::vector<JsonField> fields;
    bool parsed = false;

    bool has(const std::string& key) const { return json_find(fields, key) != nullptr; }
    // A string's text or a number's digits; "" when absent (and for an array).
    std::string text(const std::string& key) const;
    // A number field's value; `absent` when the field is missing or no number.
    long long number(const std::string& key, long long absent) const;
    std::string kind() const { return text("kind"); }
};
// The records from byte `from` of the transcript on (a size taken before a run), in order;
// empty lines are skipped, a last line without its newline is read.
std::vector<TranscriptRecord> read_transcript(const std::string& dir, size_t from = 0);

// One record as a line of switchsim log: the switch time in seconds, then the event.
std::string describe_record(const TranscriptRecord& record);
// Command texts as typed: newlines as \n, backslashes doubled, other control bytes as \xNN.
std::string escape_text(const std::string& text);

}  // namespace sim
