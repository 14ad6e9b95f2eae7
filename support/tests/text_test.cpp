/*
 * Pins the edges of byte-level text helpers: UTF-8 validation and measuring, white-space trimming,
 * ASCII case folding and hexadecimal digits. Each test walks a table of named cases, and the name
 * is put in the trace so that a failure tells which row broke. Inputs outside ASCII are spelled as
 * byte escapes, which keeps malformed sequences possible and the expected bytes exact. Where the
 * input is a single byte, a loop over all 256 values follows the table and compares the helper
 * with a rule worked out separately.
 */
#include "corvexis/support/text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "corvexis/support/utf8.hpp"

namespace corvexis::text {
namespace {

TEST(IsValidUtf8, AcceptsAndRejects) {
  struct Case {
    std::string_view name, input;
    bool want;
  };
  // The bad byte FF comes ninth, after eight ASCII ones, so a scan that takes ASCII in blocks of
  // eight still has to check what remains.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii longer than a word", "hello, world and more", true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x91\x81", true},
      {"lone continuation", "\x80", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated at the end", "abc\xE2\x82", false},
      {"bad byte after ascii run", "abcdefgh\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.input), c.want);
  }
}

// The result is the byte count of the first sequence, or 0 if it is malformed or cut short; bytes
// after that sequence do not matter.
TEST(Utf8SequenceLength, MeasuresOrRefusesEachSequence) {
  struct Case {
    std::string_view name, input;
    int want;
  };
  // The second byte's range depends on the lead. E0 9F BF would decode to U+07FF, which fits in
  // two bytes, so it is overlong, while E0 A0 80 is U+0800, the first that needs three. Likewise
  // ED 9F BF is U+D7FF, the last before the surrogates, and F0 90 80 80 is U+10000.
  const Case cases[] = {
      {"two bytes", "\xC3\xA9", 2},
      {"three bytes", "\xE2\x82\xAC", 3},
      {"four bytes", "\xF0\x9F\x91\x81", 4},
      {"only the first sequence", "\xC3\xA9\xC3\xA9", 2},
      {"lowest after E0", "\xE0\xA0\x80", 3},
      {"highest before the surrogates", "\xED\x9F\xBF", 3},
      {"lowest after F0", "\xF0\x90\x80\x80", 4},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
      {"stray continuation", "\x80", 0},
      {"overlong lead C1", "\xC1\xBF", 0},
      {"overlong after E0", "\xE0\x9F\xBF", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"overlong after F0", "\xF0\x8F\xBF\xBF", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead beyond F4", "\xF5\x80\x80\x80", 0},
      {"third byte not a continuation", "\xE2\x82\x41", 0},
      {"truncated", "\xF0\x9F\x91", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function takes a begin and an end pointer. The end is what exposes the truncated case:
    // lead F0 announces four bytes and only three lie before it.
    const auto* p = reinterpret_cast<const unsigned char*>(c.input.data());
    EXPECT_EQ(utf8_sequence_length(p, p + c.input.size()), c.want);
  }
}

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCharacter) {
  struct Case {
    std::string_view name, input, want;
  };
  // White space has to be matched as whole characters, from either end. U+200B is E2 80 8B and
  // shares its first two bytes with U+2000 (E2 80 80) and U+2028 (E2 80 A8), yet it must stay.
  const Case cases[] = {
      {"nothing to trim", "exit", "exit"},
      {"ascii", " \t\v\f\r\nexit \t", "exit"},
      {"no-break space and ideographic space", "\xC2\xA0q\xE3\x80\x80", "q"},
      {"next line, en quad, narrow no-break", "\xC2\x85\xE2\x80\x80x\xE2\x80\xAF", "x"},
      {"inner space kept", "  a b  ", "a b"},
      {"only white space", " \xE2\x80\xA8\t", ""},
      {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"multibyte letter at the end", "caf\xC3\xA9 ", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.input), c.want);
  }
}

TEST(IgnoringAsciiCase, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view name, a, b;
    bool equal;
    bool prefix;  // whether `a` starts with `b`
  };
  const Case cases[] = {
      {"empty", "", "", true, true},
      {"same", "json", "json", true, true},
      {"mixed case", "Application", "aPPLICATION", true, true},
      {"percent escape", "%2E", "%2e", true, true},
      {"different letter", "json", "jsox", false, false},
      {"longer text", "Location: /x", "location:", false, true},
      {"shorter text", "loc", "location:", false, false},
      {"empty prefix", "abc", "", false, true},
      // Bytes 0x20 apart that are not letters stay distinct.
      {"at sign and grave accent", "@", "`", false, false},
      {"brackets and braces", "[]", "{}", false, false},
      {"caret and tilde", "^", "~", false, false},
      // Letters outside ASCII are compared as bytes.
      {"e acute in two cases", "\xC3\xA9", "\xC3\x89", false, false},
      {"latin-1 letters", "\xC9", "\xE9", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal);
    // Equality must hold in both orders. The prefix test has a direction: "Location: /x" starts
    // with "location:", but not the other way round.
    EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal);
    EXPECT_EQ(starts_with_ignoring_ascii_case(c.a, c.b), c.prefix);
  }
  // The counter is an int because a char could never reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    const char byte = static_cast<char>(c);
    const bool upper = c >= 'A' && c <= 'Z';
    // Upper-case letters move by 32, so 'A' (65) becomes 'a' (97); their neighbours '@' (64) and
    // '[' (91) come back unchanged.
    EXPECT_EQ(to_ascii_lower(byte), upper ? static_cast<char>(c + 32) : byte) << c;
  }
}

TEST(HexDigitValue, ValuesTheSixteenDigitsInEitherCaseAndNothingElse) {
  struct Case {
    std::string_view name;
    char c;
    int want;
  };
  const Case cases[] = {
      {"zero", '0', 0},         {"nine", '9', 9},
      {"lower a", 'a', 10},     {"upper A", 'A', 10},
      {"lower f", 'f', 15},     {"upper F", 'F', 15},
      {"g", 'g', -1},           {"G", 'G', -1},
      {"before zero", '/', -1}, {"after nine", ':', -1},
      {"before A", '@', -1},    {"before a", '`', -1},
      {"NUL", '\0', -1},        {"a byte above ASCII", '\xE6', -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_digit_value(c.c), c.want);
    // The same byte is passed as unsigned char too: where char is signed, E6 is negative in the
    // first call and 230 in this one, and both must give -1.
    EXPECT_EQ(hex_digit_value(static_cast<unsigned char>(c.c)), c.want);
  }
  // Every byte agrees with the C library's reading of one hexadecimal digit.
  for (int c = 0; c < 256; ++c) {
    const char digit[] = {static_cast<char>(c), '\0'};
    char* end = nullptr;
    const long value = std::strtol(digit, &end, 16);
    // strtol returns 0 both for "0" and for text it cannot convert, so the value alone proves
    // nothing. The end pointer decides: it moves one past the digit for "0" and stays at the start
    // for "g", which therefore expects -1.
    const bool one_digit = c != 0 && end == digit + 1 && std::isxdigit(c) != 0;
    EXPECT_EQ(hex_digit_value(static_cast<char>(c)), one_digit ? static_cast<int>(value) : -1) << c;
  }
}

}  // namespace
}  // namespace corvexis::text
