// The web-platform-tests URL data, read with a JSON library of its own so the
// expectations never pass through our code.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "corvexis/testing/conformance_data.hpp"
#include "corvexis/testing/exact_buffer.hpp"
#include "corvexis/url/url.hpp"

namespace {

namespace fs = std::filesystem;
using corvexis::url::parse;
using corvexis::url::Url;

// Parses a copy of `input` in a block of its exact size, so that a sanitizer
// sees any read past its end.
tl::expected<Url, corvexis::url::ParseError> parse_exact(const std::string& input,
                                                         const Url* base = nullptr) {
  const corvexis::testing::ExactBuffer buffer(input);
  return parse(buffer.view(), base);
}

// The URL API takes strings of Unicode scalar values, so a lone surrogate
// reaches the parser as U+FFFD. The data writes such surrogates as JSON
// escapes, which the JSON library rejects; they are replaced here the same way.
bool is_surrogate_escape(std::string_view text, std::size_t at, char low, char high) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u' ||
      (text[at + 2] | 0x20) != 'd') {
    return false;
  }
  const char third = static_cast<char>(text[at + 3] | 0x20);
  return third >= low && third <= high;
}

std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    if (is_surrogate_escape(text, i, '8', 'b')) {
      if (is_surrogate_escape(text, i + 6, 'c', 'f')) {
        out.append(text.substr(i, 12));
        i += 11;
      } else {
        out.append("\\ufffd");
        i += 5;
      }
    } else if (is_surrogate_escape(text, i, 'c', 'f')) {
      out.append("\\ufffd");
      i += 5;
    } else {
      // Any other escape, including an escaped backslash, is two bytes here.
      out.append(text.substr(i, 2));
      i += 1;
    }
  }
  return out;
}

// Loads a data file, or says why the test cannot run. Missing data fails
// under CI and skips elsewhere.
bool load(const std::string& name, nlohmann::json& out, std::string& problem) {
  const fs::path path = fs::path(CORVEXIS_CONFORMANCE_DIR) / "url" / name;
  std::ifstream file(path);
  if (!file) {
    problem = "conformance data not found: " + path.string();
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  out = nlohmann::json::parse(replace_lone_surrogates(text));
  return true;
}

#define LOAD_OR_SKIP(name, json)                  \
  do {                                            \
    std::string problem;                          \
    if (!load(name, json, problem)) {             \
      CORVEXIS_MISSING_CONFORMANCE_DATA(problem); \
    }                                             \
  } while (false)

TEST(UrlConformance, UrlTestData) {
  nlohmann::json cases;
  LOAD_OR_SKIP("urltestdata.json", cases);
  int checked = 0;
  for (const auto& test : cases) {
    if (!test.is_object()) {
      continue;
    }
    ++checked;
    const std::string input = test.at("input").get<std::string>();
    SCOPED_TRACE("input: " + input + "  base: " + test.at("base").dump());
    std::optional<Url> base;
    if (!test.at("base").is_null()) {
      auto parsed_base = parse_exact(test.at("base").get<std::string>());
      ASSERT_TRUE(parsed_base.has_value()) << "the base does not parse";
      base = std::move(*parsed_base);
    }
    const auto url = parse_exact(input, base ? &*base : nullptr);
    if (test.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "failed to parse; expected " << test.at("href").get<std::string>();
      continue;
    }
    EXPECT_EQ(url->href(), test.at("href").get<std::string>());
    EXPECT_EQ(url->protocol(), test.at("protocol").get<std::string>());
    EXPECT_EQ(url->username(), test.at("username").get<std::string>());
    EXPECT_EQ(url->password(), test.at("password").get<std::string>());
    EXPECT_EQ(url->host(), test.at("host").get<std::string>());
    EXPECT_EQ(url->hostname(), test.at("hostname").get<std::string>());
    EXPECT_EQ(url->port(), test.at("port").get<std::string>());
    EXPECT_EQ(url->pathname(), test.at("pathname").get<std::string>());
    EXPECT_EQ(url->search(), test.at("search").get<std::string>());
    EXPECT_EQ(url->hash(), test.at("hash").get<std::string>());
  }
  EXPECT_EQ(checked, 891);
}

// Cases of the IDNA data that ICU 72 cannot pass: it implements the IDNA
// mapping table of Unicode 15.0, and the data follows a later table. In the
// later tables U+1E9E maps to U+00DF (15.0 maps it to "ss"), and the code
// points listed beside each input are valid, mapped (Georgian capitals,
// U+04C0, U+2132, U+2183, CJK compatibility ideographs) or ignored (Hangul
// fillers, U+17B4, U+1D175) where 15.0 disallows them, or were unassigned in
// 15.0 (U+32931, U+32B9A).
struct IdnaException {
  std::string_view input;
  std::string_view code_points;
};

constexpr IdnaException kIdnaExceptions[] = {
    {"FA\u1E9E.de", "U+1E9E"},
    {"FA\u1E9E.DE", "U+1E9E"},
    {"\uF951\U0002F868\U0002F874\U0002F91F\U0002F95F\U0002F9BF",
     "U+2F868 U+2F874 U+2F91F U+2F95F U+2F9BF"},
    {"=\u0338\u1899>\u0338.\u1109\u1169\u11BE-\u1874\u10A0", "U+10A0"},
    {"\u2260\u1899\u226F.\uC1A3-\u1874\u10A0", "U+10A0"},
    {"\U0001E925\U000E016E\uFF0E\u1844\u10AE", "U+10AE"},
    {"\U0001E925\U000E016E.\u1844\u10AE", "U+10AE"},
    {"\U0001E903\U000E016E.\u1844\u10AE", "U+10AE"},
    {"\U0001E903.\u1844\u10AE", "U+10AE"},
    {"\U0001E903\U000E016E\uFF0E\u1844\u10AE", "U+10AE"},
    {"\U0001E925.\u1844\u10AE", "U+10AE"},
    {"\u00DF\uFF61\U000102F3\u10AC\u0FB8", "U+10AC"},
    {"\u00DF\u3002\U000102F3\u10AC\u0FB8", "U+10AC"},
    {"SS\u3002\U000102F3\u10AC\u0FB8", "U+10AC"},
    {"Ss\u3002\U000102F3\u10AC\u0FB8", "U+10AC"},
    {"SS.\U000102F3\u10AC\u0FB8", "U+10AC"},
    {"Ss.\U000102F3\u10AC\u0FB8", "U+10AC"},
    {"SS\uFF61\U000102F3\u10AC\u0FB8", "U+10AC"},
    {"Ss\uFF61\U000102F3\u10AC\u0FB8", "U+10AC"},
    {"\u10BA\U000102F8\U000E0104\u3002\U0001D7DD\uD7F6\u103A", "U+10BA"},
    {"\u10BA\U000102F8\U000E0104\u30025\uD7F6\u103A", "U+10BA"},
    {"\u10BA\U000102F8.5\uD7F6\u103A", "U+10BA"},
    {"\uA846\u3002\u2183\u0FB5\uB1AE-", "U+2183"},
    {"\uA846\u3002\u2183\u0FB5\u1102\u116A\u11C1-", "U+2183"},
    {"\u2132\u17D2.=\u0338", "U+2132"},
    {"\u2132\u17D2.\u2260", "U+2132"},
    {"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\uB235", "U+04C0"},
    {"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\u1102\u116F\u11BC", "U+04C0"},
    {"\uA9D0\u04C0\u1BAA\u08F6.\uB235", "U+04C0"},
    {"\uA9D0\u04C0\u1BAA\u08F6.\u1102\u116F\u11BC", "U+04C0"},
    {"\u3002\u3002\u10A3\u226F", "U+10A3"},
    {"\u3002\u3002\u10A3>\u0338", "U+10A3"},
    {"\u06B9\uFF0E\u1873\u115F", "U+115F"},
    {"\u06B9.\u1873\u115F", "U+115F"},
    {"SS\uAAF6\u18A5.\u22B6\u10C1\u10B6", "U+10C1 U+10B6"},
    {"Ss\uAAF6\u18A5.\u22B6\u10C1\u2D16", "U+10C1"},
    {"\u10BA.\u03A3", "U+10BA"},
    {"\u10BA.\u03C2", "U+10BA"},
    {"\u10BA.\u03C3", "U+10BA"},
    {"\u10A1\u755D.<\u0338", "U+10A1"},
    {"\u10A1\u755D.\u226E", "U+10A1"},
    {"\U0001F57C\uFF0E\uFFA0", "U+FFA0"},
    {"\U0001F57C.\u1160", "U+1160"},
    {"\u03C2\u10C5\u3002\u075A", "U+10C5"},
    {"\u03A3\u10C5\u3002\u075A", "U+10C5"},
    {"\u03A3\u10C5.\u075A", "U+10C5"},
    {"\U00010A57.\u10A9\u10B5", "U+10A9 U+10B5"},
    {"\U00010A57.\u10A9\u2D15", "U+10A9"},
    {"\U0003293120.\u97F3.\uA8661.", "U+32931"},
    {"\u10B5\u3002\u06F0\u226E\u00DF\u0745", "U+10B5"},
    {"\u10B5\u3002\u06F0<\u0338\u00DF\u0745", "U+10B5"},
    {"\u10B5\u3002\u06F0\u226ESS\u0745", "U+10B5"},
    {"\u10B5\u3002\u06F0<\u0338SS\u0745", "U+10B5"},
    {"\u10B5\u3002\u06F0\u226ESs\u0745", "U+10B5"},
    {"\u10B5\u3002\u06F0<\u0338Ss\u0745", "U+10B5"},
    {"\u10B5.\u06F0<\u0338SS\u0745", "U+10B5"},
    {"\u10B5.\u06F0\u226ESS\u0745", "U+10B5"},
    {"\u10B5.\u06F0\u226ESs\u0745", "U+10B5"},
    {"\u10B5.\u06F0<\u0338Ss\u0745", "U+10B5"},
    {"\U00032B9A9\uA369\u17D3.ss", "U+32B9A"},
    {"\U00032B9A9\uA369\u17D3.SS", "U+32B9A"},
    {"\u10B6\u0366.", "U+10B6"},
    {"\u08BB.\u10A3\U0001E012", "U+10A3"},
    {"\u650C\uABED.\u1896-\u10B8", "U+10B8"},
    {"\U0001F0B4\u10AB.\u226E", "U+10AB"},
    {"\U0001F0B4\u10AB.<\u0338", "U+10AB"},
    {"\U0001D175\u30029\U0001E008\u4B3A1.", "U+1D175"},
    {"\u17B4.\uCB87-", "U+17B4"},
    {"\u17B4.\u110D\u1170\u11AE-", "U+17B4"},
    {"\u10C1\u10B16\u0318\u3002\u00DF\u1B03", "U+10C1 U+10B1"},
    {"\u10C1\u10B16\u0318\u3002SS\u1B03", "U+10C1 U+10B1"},
    {"\u10C1\u2D116\u0318\u3002Ss\u1B03", "U+10C1"},
    {"\u10C1\u10B16\u0318.SS\u1B03", "U+10C1 U+10B1"},
    {"\u10C1\u2D116\u0318.Ss\u1B03", "U+10C1"},
};

const std::set<std::string_view>& known_idna_exceptions() {
  static const std::set<std::string_view> inputs = [] {
    std::set<std::string_view> all;
    for (const IdnaException& exception : kIdnaExceptions) {
      all.insert(exception.input);
    }
    return all;
  }();
  return inputs;
}

TEST(UrlConformance, IdnaTestV2) {
  nlohmann::json cases;
  LOAD_OR_SKIP("IdnaTestV2.json", cases);
  int checked = 0;
  std::set<std::string> exceptions_seen;
  for (const auto& test : cases) {
    if (!test.is_object()) {
      continue;
    }
    const std::string input = test.at("input").get<std::string>();
    // An empty host cannot be written into a URL.
    if (input.empty()) {
      continue;
    }
    if (known_idna_exceptions().contains(input)) {
      exceptions_seen.insert(input);
      continue;
    }
    ++checked;
    SCOPED_TRACE("input: " + input);
    const auto url = parse_exact("https://" + input + "/x");
    if (test.at("output").is_null()) {
      EXPECT_FALSE(url.has_value()) << "host " << url->host();
    } else {
      if (!url) {
        ADD_FAILURE() << "failed to parse; expected " << test.at("output").get<std::string>();
        continue;
      }
      const std::string output = test.at("output").get<std::string>();
      EXPECT_EQ(url->host(), output);
      EXPECT_EQ(url->hostname(), output);
      EXPECT_EQ(url->pathname(), "/x");
      EXPECT_EQ(url->href(), "https://" + output + "/x");
    }
  }
  EXPECT_GT(checked, 2500);
  // Every listed exception is a case of the data.
  EXPECT_EQ(exceptions_seen.size(), std::size(kIdnaExceptions));
}

}  // namespace
