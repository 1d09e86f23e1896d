// The transcript as the running switch writes it: one record per event, stamped with the
// switch's time, appended to DIR/transcript.jsonl (sim/transcript.h reads it back).
#pragma once

#include <cstdint>
#include <string>

namespace sim::model {

// One record, built field by field.
struct Record {
    std::string body;
    explicit Record(const char* kind);
    Record& str(const char* key, const std::string& value);
    Record& num(const char* key, long long value);
};

// Appends the record at the switch's time now; nothing while no switch is powered.
void emit(const Record& record);
bool transcript_open(const std::string& dir);
void transcript_close();

// How records name things: an errno (ENXIO, EIO, ...) and an offset (0x...).
const char* errno_name(int e);
std::string hex_offset(uint64_t v);

}  // namespace sim::model
