// tests/platform_number_test.cpp: the one reader of whole numbers and the
// small JSON reader of the run record.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/json.h"
#include "platform/number.h"

namespace {

// Checks text-to-value parsing by feeding literal strings to the number and JSON functions and
// comparing both the verdict and the result. Number cases run through signed, unsigned and 32-bit
// entry points, each with its own range limits. JSON cases quote a string, parse it back inside a
// document, then try malformed inputs.
TEST(Number, OneSyntaxForEveryTool) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},          {"42", true, 42},         {"-42", true, -42},
      {"0x1F", true, 31},      {"0XfF", true, 255},      {"-0x10", true, -16},
      {"007", true, 7},        {"+5", false, 0},         {" 5", false, 0},
      {"5 ", false, 0},        {"5x", false, 0},         {"", false, 0},
      {"-", false, 0},         {"0x", false, 0},         {"--5", false, 0},
      {"1e3", false, 0},       {"0x-5", false, 0},       {"1000", false, 0},
      {"-1001", false, 0},     {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // No case expects -999, so a parse that reports success without storing a value fails the
    // comparison below.
    int64_t v = -999;
    EXPECT_EQ(parseSigned(c.text, -1000, 999, &v), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  uint64_t u = 0;
  EXPECT_TRUE(parseUnsigned("18446744073709551615", 0, UINT64_MAX, &u));
  EXPECT_EQ(u, UINT64_MAX);
  // This is 2^64, one past UINT64_MAX; arithmetic that wrapped would yield 0 and accept it.
  EXPECT_FALSE(parseUnsigned("18446744073709551616", 0, UINT64_MAX, &u));
  EXPECT_FALSE(parseUnsigned("-1", 0, UINT64_MAX, &u));
  EXPECT_FALSE(parseUnsigned("3", 4, 9, &u));

  int32_t i = 0;
  EXPECT_TRUE(parseInt32Value("0xFFFFFFFF", &i));
  EXPECT_EQ(i, -1) << "hexadecimal is the bit pattern";
  EXPECT_TRUE(parseInt32Value("-2147483648", &i));
  EXPECT_EQ(i, INT32_MIN);
  EXPECT_FALSE(parseInt32Value("2147483648", &i)) << "decimal stays in range";
  // Needs 33 bits, so even the bit-pattern reading of hexadecimal has no room for it.
  EXPECT_FALSE(parseInt32Value("0x100000000", &i));
  EXPECT_EQ(numberError("+5", 0, 255), "'+5' is not a whole number from 0 to 255");
}

TEST(Json, QuotesAndReadsBackAndRefusesWhatIsNotJson) {
  std::string text = "a\"b\\c\n\t\x01\xff";
  EXPECT_EQ(jsonQuote(text), "\"a\\\"b\\\\c\\n\\t\\u0001\\u00ff\"");
  JsonValue v;
  std::string why;
  ASSERT_TRUE(jsonParse("{\"s\": " + jsonQuote(text) + ", \"n\": [1, -2, 3.5, null, true]}", &v, &why))
      << why;
  EXPECT_EQ(v.find("s")->text, text);
  // Fatal on mismatch, because the next lines index into items.
  ASSERT_EQ(v.find("n")->items.size(), 5u);
  EXPECT_EQ(v.find("n")->items[1].whole, -2);
  EXPECT_FALSE(v.find("n")->items[2].integer);
  EXPECT_EQ(v.find("missing"), nullptr);

  // "01" is refused here although parseSigned accepts "007".
  const char* bad[] = {"", "{", "[1,]", "{\"a\" 1}", "{\"a\": 1} x", "01", "\"\x01\"", "tru",
                       "\"\\u12\"", "[1 2]", "-", "1.", "{1: 2}"};
  for (const char* b : bad) EXPECT_FALSE(jsonParse(b, &v, &why)) << b;
  // The brackets balance, so only the depth of 100 can cause the refusal.
  EXPECT_FALSE(jsonParse(std::string(100, '[') + std::string(100, ']'), &v, &why));
  EXPECT_NE(why.find("nested too deeply"), std::string::npos) << why;
}

}  // namespace
