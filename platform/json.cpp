// platform/json.cpp: JSON quoting and a strict recursive reader.
#include "platform/json.h"

#include <charconv>
#include <cstdio>

std::string jsonQuote(std::string_view text) {
  std::string out = "\"";
  // The loop variable must be unsigned: as a negative char, byte 0xE9 would be sign-extended and
  // print as ffffffe9, which hex would cut short.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char hex[8];
          snprintf(hex, sizeof hex, "\\u%04x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (type != Type::Object) return nullptr;
  // With duplicate names the first one wins. The pointer returned leads into items, so it holds
  // only while items is left unchanged.
  for (size_t i = 0; i < keys.size() && i < items.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

namespace {

// The outermost value has depth 0, so 33 nested brackets still pass and a value inside the 33rd is
// refused. This bounds the recursion of value() and thus its stack use.
constexpr int kMaxDepth = 32;

// A cursor over s: value() looks at the next character and hands over to string(), number() or
// literal(), calling itself for items and members. After a failure the cursor and the half-filled
// value are of no further use, so callers just pass the false upwards.
struct Reader {
  std::string_view s;
  size_t at = 0;
  std::string why;

  bool fail(const char* reason) {
    // Only the first reason is kept. The offset is wherever the cursor stands, which may be just
    // past the offending byte: a raw tab at byte 2 of a string is reported at byte 3.
    if (why.empty()) why = std::string(reason) + " at byte " + std::to_string(at);
    return false;
  }
  void blanks() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
  }
  bool literal(std::string_view word) {
    // Near the end of the text substr returns a shorter piece, which then differs from word. What
    // follows is left to the caller: in "truex" the x fails as text after the value.
    if (s.substr(at, word.size()) != word) return fail("unknown word");
    at += word.size();
    return true;
  }
  // Expects the cursor on the opening quote and appends to *out without clearing it, so callers
  // pass an empty string.
  bool string(std::string* out) {
    ++at;  // the opening quote
    while (at < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[at++]);
      if (c == '"') return true;
      if (c < 0x20) return fail("control character in a string");
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      // A backslash as the last byte leaves the loop and is reported as an unterminated string.
      if (at >= s.size()) break;
      char e = s[at++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          if (at + 4 > s.size()) return fail("short \\u escape");
          unsigned v = 0;
          auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + 4, v, 16);
          // from_chars stops at the first character that is no hexadecimal digit, so "12g4" yields
          // 0x12 with end two characters short; the comparison with end catches that.
          if (ec != std::errc() || end != s.data() + at + 4) return fail("bad \\u escape");
          at += 4;
          // jsonQuote writes bytes that are not text as \u00XX: they come
          // back as that byte. Other code points come back as UTF-8.
          if (v < 0x100) {
            *out += static_cast<char>(v);
          } else if (v < 0x800) {
            *out += static_cast<char>(0xC0 | (v >> 6));
            *out += static_cast<char>(0x80 | (v & 0x3F));
          } else {
            *out += static_cast<char>(0xE0 | (v >> 12));
            *out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (v & 0x3F));
          }
          break;
        }
        default:
          return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }
  // Walks the JSON grammar first, since from_chars alone would accept forms such as "01". Only
  // then is the span from start to the cursor converted.
  bool number(JsonValue* v) {
    size_t start = at;
    if (at < s.size() && s[at] == '-') ++at;
    size_t digits = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == digits) return fail("bad number");
    if (s[digits] == '0' && at - digits > 1) return fail("leading zero");
    bool whole = true;
    if (at < s.size() && s[at] == '.') {
      whole = false;
      ++at;
      size_t f = at;
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
      if (at == f) return fail("bad fraction");
    }
    if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
      whole = false;
      ++at;
      if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
      size_t e = at;
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
      if (at == e) return fail("bad exponent");
    }
    v->type = JsonValue::Type::Number;
    std::string_view t = s.substr(start, at - start);
    if (whole) {
      int64_t w = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), w);
      // A whole number beyond int64_t, such as 9223372036854775808, fails here and is read as a
      // double below, with integer left false.
      if (ec == std::errc() && end == t.data() + t.size()) {
        v->integer = true;
        v->whole = w;
        v->number = static_cast<double>(w);
        return true;
      }
    }
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v->number);
    if (ec != std::errc() && ec != std::errc::result_out_of_range) return fail("bad number");
    return true;
  }
  bool value(JsonValue* v, int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    blanks();
    if (at >= s.size()) return fail("unexpected end");
    char c = s[at];
    if (c == '{') {
      v->type = JsonValue::Type::Object;
      ++at;
      blanks();
      // The empty object is settled before the loop, because the loop insists on a member name; so
      // {"a":1,} is refused after its comma.
      if (at < s.size() && s[at] == '}') {
        ++at;
        return true;
      }
      for (;;) {
        blanks();
        if (at >= s.size() || s[at] != '"') return fail("expected a member name");
        std::string key;
        if (!string(&key)) return false;
        blanks();
        if (at >= s.size() || s[at] != ':') return fail("expected ':'");
        ++at;
        JsonValue member;
        if (!value(&member, depth + 1)) return false;
        // Name and value are added together, and only once the value is complete, so keys and
        // items keep matching indexes as find() needs. Duplicate names are all stored.
        v->keys.push_back(std::move(key));
        v->items.push_back(std::move(member));
        blanks();
        if (at < s.size() && s[at] == ',') {
          ++at;
          continue;
        }
        if (at < s.size() && s[at] == '}') {
          ++at;
          return true;
        }
        return fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      v->type = JsonValue::Type::Array;
      ++at;
      blanks();
      if (at < s.size() && s[at] == ']') {
        ++at;
        return true;
      }
      for (;;) {
        JsonValue item;
        if (!value(&item, depth + 1)) return false;
        v->items.push_back(std::move(item));
        blanks();
        if (at < s.size() && s[at] == ',') {
          // The next pass must read a value, so in [1,] the bracket reaches number() and fails as
          // a bad number.
          ++at;
          continue;
        }
        if (at < s.size() && s[at] == ']') {
          ++at;
          return true;
        }
        return fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      v->type = JsonValue::Type::String;
      return string(&v->text);
    }
    if (c == 't' || c == 'f') {
      v->type = JsonValue::Type::Bool;
      v->boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      v->type = JsonValue::Type::Null;
      return literal("null");
    }
    // Any other character ends up here too, so a stray one is reported as a bad number.
    return number(v);
  }
};

}  // namespace

bool jsonParse(std::string_view text, JsonValue* out, std::string* error) {
  Reader r;
  r.s = text;
  // Parsing into a local value leaves *out untouched when the text is refused.
  JsonValue v;
  if (!r.value(&v, 0)) {
    if (error) *error = r.why;
    return false;
  }
  r.blanks();
  if (r.at != text.size()) {
    r.fail("text after the value");
    if (error) *error = r.why;
    return false;
  }
  *out = std::move(v);
  return true;
}
