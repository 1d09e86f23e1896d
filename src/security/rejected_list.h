// USB images already offered once, remembered by content.
#pragma once

// 1 listed, 0 not listed or unknown.
int rejected_list_contains(const char* path);
void rejected_list_add(const char* path);
