// Fuzz target: the JSON reader that takes run records from disk, and the
// number reader of the tools. Input: any bytes. A text that parses must
// print back (strings through jsonQuote) into a text that parses to the
// same strings; a number that parses must print back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/number.h"

namespace {

void checkStrings(const JsonValue& v, int depth) {
  if (depth > 40) __builtin_trap();  // the reader bounds the depth
  if (v.type == JsonValue::Type::String) {
    JsonValue back;
    if (!jsonParse(jsonQuote(v.text), &back, nullptr) || back.text != v.text) __builtin_trap();
  }
  if (v.type == JsonValue::Type::Object && v.keys.size() != v.items.size()) __builtin_trap();
  for (const JsonValue& item : v.items) checkStrings(item, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonValue v;
  std::string why;
  if (jsonParse(text, &v, &why)) {
    checkStrings(v, 0);
  } else if (why.empty()) {
    __builtin_trap();  // a refusal always says why
  }
  int64_t n = 0;
  if (parseSigned(text, INT64_MIN, INT64_MAX, &n)) {
    int64_t again = 0;
    if (!parseSigned(std::to_string(n), INT64_MIN, INT64_MAX, &again) || again != n) __builtin_trap();
  }
  return 0;
}
