// Small owners for descriptors and streams, so every early return closes what it opened.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/os.h"

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset()
    {
        if (fd_ >= 0)
            os_close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE* file) : file_(file) {}
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    UniqueFile(UniqueFile&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
    UniqueFile& operator=(UniqueFile&& other) noexcept
    {
        if (this != &other) {
            close();
            file_ = std::exchange(other.file_, nullptr);
        }
        return *this;
    }
    ~UniqueFile() { close(); }

    FILE* get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }
    // Closes now; the result tells whether buffered data reached the file.
    int close()
    {
        FILE* file = std::exchange(file_, nullptr);
        return file != nullptr ? std::fclose(file) : 0;
    }

private:
    FILE* file_ = nullptr;
};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// A byte buffer whose allocation may fail: sizes come from images and flash, so running out
// of memory is an answer the caller reports, not a crash.
using ByteBuffer = std::unique_ptr<uint8_t[], FreeDeleter>;

inline ByteBuffer allocate_bytes(size_t size)
{
    return ByteBuffer(static_cast<uint8_t*>(std::malloc(size != 0 ? size : 1)));
}
