// Files under /user that take the place of others (slot images, key files, the boot loader's
// header copy) are replaced in one step: written beside the old one, flushed to storage, then
// renamed over it. A power cut at any moment leaves the old file or the new one, never a part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    // An uncommitted temporary file is removed; the old file stays as it was.
    ~ReplacementFile();

    // Creates the temporary file beside `path`. false when it cannot be created (errno says why).
    bool open(const char* path);
    // Appends the bytes; false when they could not all be written (errno says why).
    bool write(const uint8_t* data, size_t length);
    // Puts the written bytes on storage and in the place of the file. false when a step failed:
    // the temporary file is gone and the old file is untouched.
    bool commit();

private:
    void abandon();

    int fd_ = -1;
    std::string path_;
    std::string temporary_;
};

// The whole replacement in one call: 1 replaced, 0 failed (errno says why).
int replace_file(const char* path, const uint8_t* data, size_t length);
