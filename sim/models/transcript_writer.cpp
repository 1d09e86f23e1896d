// The transcript as the running switch writes it (see transcript_writer.h).
#include "sim/models/transcript_writer.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "sim/models/power.h"
#include "sim/models/switch_time.h"
#include "sim/switch_dir.h"
#include "sim/transcript.h"

namespace sim::model {

namespace {

// -1 while no transcript is open; emit then writes nothing.
int transcript_fd = -1;

}  // namespace

// body holds the fields without braces; emit adds "t" first and the braces. For example,
// Record("usb").str("event","mounted") at time 5 gives {"t":5,"kind":"usb","event":"mounted"}.
Record::Record(const char* kind) { body = std::string("\"kind\":\"") + kind + "\""; }

Record& Record::str(const char* key, const std::string& value)
{
    // Values are escaped, while keys go in as given.
    body += std::string(",\"") + key + "\":\"" + json_escape(value) + "\"";
    return *this;
}

Record& Record::num(const char* key, long long value)
{
    body += std::string(",\"") + key + "\":" + std::to_string(value);
    return *this;
}

void emit(const Record& record)
{
    if (!powered.on || transcript_fd < 0)
        return;
    std::string line = "{\"t\":" + std::to_string(switch_us()) + "," + record.body + "}\n";
    // One write per record with O_APPEND: a record is never split, and a power cut loses none.
    ssize_t n;
    do {
        // Retries only on EINTR; a short write or any other error is not retried.
        n = ::write(transcript_fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
}

bool transcript_open(const std::string& dir)
{
    // O_CLOEXEC keeps shells and replaced processes from inheriting the descriptor.
    transcript_fd = ::open(transcript_path(dir).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return transcript_fd >= 0;
}

void transcript_close()
{
    if (transcript_fd >= 0)
        ::close(transcript_fd);
    transcript_fd = -1;
}

const char* errno_name(int e)
{
    switch (e) {
    case ENXIO: return "ENXIO";
    case EIO: return "EIO";
    case ENOENT: return "ENOENT";
    case EINVAL: return "EINVAL";
    case EBADF: return "EBADF";
    // Any errno not listed above is named "error".
    default: return "error";
    }
}

std::string hex_offset(uint64_t v)
{
    char buf[32];
    // For example, 4096 gives "0x1000".
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace sim::model
