// platform/number.cpp: whole numbers through std::from_chars.
#include "platform/number.h"

#include <charconv>
#include <limits>

namespace {

// The magnitude of text (no sign): decimal, or 0x hexadecimal.
bool parseMagnitude(std::string_view text, uint64_t* out, bool* hex) {
  int base = 10;
  *hex = false;
  // A bare "0x" is too short for this branch; it is then read as decimal, stops at the x and is
  // refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    *hex = true;
    // from_chars does not accept the 0x prefix itself, even in base 16.
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  // from_chars takes no sign for unsigned types, but check the first
  // character anyway: only digits of the base are a number here.
  char c = text[0];
  bool digit = (c >= '0' && c <= '9') ||
               (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  // This also stops a second sign: parseSigned strips one '-' from "--5", and the "-5" left over
  // is refused here.
  if (!digit) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // Refuses both a magnitude above 64 bits and leftover characters, as in "12 ".
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *out = v;
  return true;
}

}  // namespace

bool parseUnsigned(std::string_view text, uint64_t lo, uint64_t hi, uint64_t* out) {
  uint64_t v = 0;
  bool hex = false;
  if (!parseMagnitude(text, &v, &hex) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parseSigned(std::string_view text, int64_t lo, int64_t hi, int64_t* out) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  uint64_t magnitude = 0;
  bool hex = false;
  if (!parseMagnitude(text, &magnitude, &hex)) return false;
  int64_t v = 0;
  if (negative) {
    // A negative magnitude may be one larger than a positive one: 2^63 is allowed here, since it
    // gives the lowest int64_t.
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    // Negating while still unsigned wraps without overflow: 5 becomes 0xFFFFFFFFFFFFFFFB, which is
    // -5. Negating after the cast would overflow for 2^63.
    v = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    v = static_cast<int64_t>(magnitude);
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parseInt32Value(std::string_view text, int32_t* out) {
  if (!text.empty() && text[0] != '-') {
    uint64_t magnitude = 0;
    bool hex = false;
    if (!parseMagnitude(text, &magnitude, &hex)) return false;
    // Hexadecimal up to 32 bits is taken as a bit pattern, so 0x80000000 gives -2147483648.
    // Decimals and wider hexadecimal go on to parseSigned, whose range refuses 2147483648 and
    // 0x100000000; "-0x1" gets there directly and gives -1.
    if (hex && magnitude <= 0xFFFFFFFFull) {
      *out = static_cast<int32_t>(static_cast<uint32_t>(magnitude));
      return true;
    }
  }
  int64_t v = 0;
  if (!parseSigned(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                   &v))
    return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Only builds the text and checks nothing, so pass the same bounds that the parse was given.
std::string numberError(std::string_view text, int64_t lo, int64_t hi) {
  return "'" + std::string(text) + "' is not a whole number from " + std::to_string(lo) + " to " +
         std::to_string(hi);
}

// Kept apart from the signed form because upper bounds above the int64_t maximum would not fit
// there.
std::string numberErrorUnsigned(std::string_view text, uint64_t lo, uint64_t hi) {
  return "'" + std::string(text) + "' is not a whole number from " + std::to_string(lo) + " to " +
         std::to_string(hi);
}
