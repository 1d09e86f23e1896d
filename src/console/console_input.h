// Console input on descriptor 0: raw key reads, the line editor and the yes/no questions.
// A key is one byte returned as an unsigned value 0..255; 0 means that no key was read
// (time limit reached, read interrupted by SIGINT, or the console at its end).
#pragma once

#include <cstddef>
#include <cstdint>

// One keystroke, not echoed. timeout counts tenths of a second; 0 waits without limit.
uint8_t console_read_key(uint8_t timeout);

// console_read_key without a time limit.
uint8_t console_get_key();

// Shows one character at once.
void console_echo(char c);

// Edits one line with echo into buffer (at most size - 1 characters, NUL-terminated) and
// returns buffer. Ctrl-C (byte 0x03) abandons the line: the buffer comes back empty and
// interrupt_requested is set, as a SIGINT would.
// At the end of input the line typed so far is returned as if Enter had been pressed.
char* console_read_line(char* buffer, size_t size);

// A question's answer through the line editor: 1 the line in buffer is the answer, 0 the
// question is abandoned (Ctrl-C, as SIGINT with interrupt_requested left set for the caller or
// as the byte 0x03; or the end of input, see console_input_ended).
int console_ask_line(char* buffer, size_t size);

// Reads one answer line in the console's own line mode, where the terminal echoes and edits
// it: at most size - 1 characters are kept (NUL-terminated) and the rest of a longer line is
// dropped. 1 a line (empty included; also what was typed when the input ends within a line),
// 0 the end of input before anything was typed, -1 Ctrl-C (SIGINT, or the byte 0x03 on a
// line that does not generate signals): the question is abandoned, never answered.
int console_read_answer(char* buffer, size_t size);

// Prints "<prompt> y/N? " and reads one key: 1 for y or Y, 0 for anything else and when
// no key came within timeout.
int console_confirm(const char* prompt, uint8_t timeout);

// Prints prompt, then "(y/n) " for each byte read until a y or an n arrives (lower case
// only); the rest of that line is discarded. 1 for y; 0 for n, for five seconds without
// input, for an interrupted wait and at the end of input.
int console_ask_yes_no(const char* prompt);

// 1 when the last console read found the console at its end (end of file, hang-up, read
// error) rather than timed out or interrupted; a loop reading keys stops on it.
int console_input_ended();
