// Bytes and the files that hold them, as every unit test reads and writes them.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <system_error>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes bytes_of(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// IMGMGR_SOURCE_DIR + "/" + relative.
inline std::string source_path(const std::string& relative)
{
    return std::string(IMGMGR_SOURCE_DIR) + "/" + relative;
}

// The whole file; one that cannot be read fails the test.
inline Bytes read_file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The whole file as text; a missing file reads as empty, which is what some tests expect.
inline std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file whole, making its directory first; a write that fails fails the test.
inline void write_file_bytes(const std::string& path, std::span<const uint8_t> bytes)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << path;
}

inline void write_text(const std::string& path, const std::string& text, bool executable = false)
{
    write_file_bytes(path, bytes_of(text));
    if (executable)
        EXPECT_EQ(chmod(path.c_str(), 0755), 0) << path;
}
