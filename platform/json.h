// platform/json.h: the little JSON that zivida-dacq and its tools speak:
// texts quoted for JSON output, and a strict reader for the files they
// write themselves (the run record beside a raw data file), which treats
// its input as hostile: bounded depth, whole text, no trailing rest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// text as a JSON string, quotes included; control characters and bytes
// that are not UTF-8 text are escaped as \u00XX.
std::string jsonQuote(std::string_view text);

struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  double number = 0;
  bool integer = false;    // the number was written without fraction or exponent
  int64_t whole = 0;       // its value when integer
  std::string text;
  std::vector<JsonValue> items;   // Array: the items; Object: the members' values
  std::vector<std::string> keys;  // Object: the members' names, in order (with items)

  // The member of an object, or null when absent (or not an object).
  const JsonValue* find(std::string_view key) const;
};

// Parses the whole text. Returns true and *out, or false with the reason
// and its byte offset in *error.
bool jsonParse(std::string_view text, JsonValue* out, std::string* error);
