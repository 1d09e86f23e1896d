// Whole files and byte ranges of the host's files, as the switch directory's models and tools
// read and write them; each call retries interrupted system calls and closes what it opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

bool read_file(const std::string& path, std::string* out);
// Written to a temporary name and renamed, so a reader never sees half a file.
bool write_file(const std::string& path, const std::string& data);
bool read_bytes(const std::string& path, uint64_t offset, uint8_t* out, size_t len);
bool write_bytes(const std::string& path, uint64_t offset, const uint8_t* data, size_t len);
// Every byte, at offset, to an open descriptor.
bool write_all(int fd, const uint8_t* data, size_t len, uint64_t offset);
// The lines of a text without their newlines; a last line without one counts, and a final newline
// ends the last line rather than starting an empty one.
std::vector<std::string> split_lines(const std::string& text);
// The first word of a text file such as DIR/eth0-state; `absent` when it is missing or empty.
std::string read_word(const std::string& path, const std::string& absent);
// The size of a file, 0 when it cannot be read.
size_t file_size(const std::string& path);
// The names in a directory, without "." and "..", sorted; false when it cannot be read.
bool list_directory(const std::string& path, std::vector<std::string>* names);
// Removes everything inside a directory (symbolic links themselves, never what they point to).
bool clear_directory(const std::string& path);
// Removes a file, link or directory with everything in it; true also when it is not there.
bool remove_tree(const std::string& path);
// A hard link to the file where possible (same inode, no copy), else a copy.
bool link_or_copy(const std::string& from, const std::string& to);
// A copy of a stick's entry as its mounted file system shows it: files linked or copied,
// directories made and filled, symbolic links, FIFOs and device nodes made again, never read.
bool mirror_entry(const std::string& from, const std::string& to);

}  // namespace sim
