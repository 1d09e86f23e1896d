// Images from a USB stick that were offered once already, remembered by content (their MD5
// digest) as empty files under /user/images/rejected.
#pragma once

#include <cstddef>

// The digest as md5sum prints it, 32 lower-case hexadecimal characters and a NUL, into a
// buffer of 33 bytes. 1 stored, 0 failed.
int image_md5(const char* path, char* digest);
// 1 listed, 0 not listed or unknown.
int rejected_list_contains(const char* path);
void rejected_list_add(const char* path);

inline constexpr size_t MD5_TEXT_LEN = 32;
