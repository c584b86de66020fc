// platform/number.h: the one reader of whole numbers for every tool and for
// ZIVIDA_SIM, so that a number means the same wherever it is typed.
//
// A number is the whole text: an optional '-' (only where negative values
// are allowed), then decimal digits, or 0x / 0X and hexadecimal digits. No
// blanks, no '+', nothing after the digits; a value outside the range is
// refused, never wrapped or clamped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Unsigned whole number within [lo, hi].
bool parseUnsigned(std::string_view text, uint64_t lo, uint64_t hi, uint64_t* out);
// Signed whole number within [lo, hi].
bool parseSigned(std::string_view text, int64_t lo, int64_t hi, int64_t* out);
// A 32-bit NetVar value: decimal -2147483648 to 2147483647, or hexadecimal
// 0x0 to 0xFFFFFFFF taken as the bit pattern (0xFFFFFFFF is -1).
bool parseInt32Value(std::string_view text, int32_t* out);

// The one error text of a refused number, for example
// "'+5' is not a whole number from 0 to 255".
std::string numberError(std::string_view text, int64_t lo, int64_t hi);
std::string numberErrorUnsigned(std::string_view text, uint64_t lo, uint64_t hi);
