// Base64 decoding (RFC 4648, standard alphabet, '=' padding) for PEM key text. The decoding
// table is part of the toolkit's global state, built by TOOLKIT_init.
#pragma once

#include <cstdint>

// Builds the decoding table; called once by TOOLKIT_init.
void BASE64_initializeContext();

// Decodes `text_len` characters, none of them blank, into `out` (room for `out_size` bytes).
// -6502 before the table is built, -6501 for a length below 4 or not a multiple of 4,
// -6503 for a character outside the alphabet or misplaced padding (also padding bits that
// are not zero), -6504 when the result does not fit.
int32_t BASE64_decodeMessage(const uint8_t* text, uint32_t text_len, uint8_t* out, uint32_t out_size,
                             uint32_t* out_len);
