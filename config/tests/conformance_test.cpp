// The toml-test suite for TOML 1.1, run through the settings reader: valid
// cases parse to the values of their .json (read with nlohmann-json, never
// with our reader), invalid cases are rejected with a report.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "corvexis/support/text.hpp"
#include "corvexis/testing/conformance_data.hpp"
#include "report.hpp"
#include "toml_document.hpp"

namespace corvexis::config {
namespace {

using nlohmann::json;

// Names in the list file are relative to this directory; their first component, such as valid/,
// decides how a case is judged.
const std::filesystem::path kSuite =
    std::filesystem::path(CORVEXIS_CONFORMANCE_DIR) / "toml" / "tests";

// Cases that cannot pass because of the reader itself. None at present.
const std::set<std::string, std::less<>> kKnownExceptions = {};

// A leaf is an object of exactly two string members. A real table with keys named type and value
// is not mistaken for one, because its members are tagged objects themselves. The contains checks
// come first, since operator[] on a const json is undefined for an absent key.
bool is_scalar(const json& value) {
  return value.is_object() && value.size() == 2 && value.contains("type") &&
         value.contains("value") && value["type"].is_string() && value["value"].is_string();
}

// The whole text must be one decimal number that fits 64 bits: empty text, trailing characters as
// in "12x", and overflow all give nullopt.
std::optional<std::int64_t> to_int(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Both `at` and `at + 1` must lie inside the text and hold digits; nothing is checked here.
int two_digits(std::string_view text, std::size_t at) {
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// An RFC 3339 date, time or date-time as written in the suite's .json files.
struct Moment {
  std::optional<TomlDate> date;
  std::optional<TomlTime> time;
  // Absent for local values, which differs from 0, the offset of Z.
  std::optional<int> offset_minutes;
};

// Which fields end up set tells the kinds apart. "1979-05-27 07:32:00.5-07:00" gives the date,
// 07:32:00 with 500000000 nanoseconds, and an offset of -420 minutes.
std::optional<Moment> parse_moment(std::string_view text) {
  Moment moment;
  std::size_t i = 0;
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    moment.date = TomlDate{static_cast<int>(*to_int(text.substr(0, 4))), two_digits(text, 5),
                           two_digits(text, 8)};
    i = 10;
    if (i == text.size()) {
      return moment;
    }
    if (text[i] != 'T' && text[i] != 't' && text[i] != ' ') {
      return std::nullopt;
    }
    ++i;
  }
  if (text.size() < i + 5 || text[i + 2] != ':') {
    return std::nullopt;
  }
  // Seconds stay 0 when the text stops at the minutes, as in "07:32".
  TomlTime time{two_digits(text, i), two_digits(text, i + 3), 0, 0};
  i += 5;
  if (i < text.size() && text[i] == ':') {
    time.second = two_digits(text, i + 1);
    i += 3;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    // The first fraction digit is worth 100000000 ns, so ".6" gives 600000000. After nine digits
    // the scale has dropped to 0 and further digits add nothing.
    std::uint32_t scale = 100000000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      time.nanosecond += static_cast<std::uint32_t>(text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
  }
  moment.time = time;
  if (i < text.size()) {
    if (text[i] == 'Z' || text[i] == 'z') {
      moment.offset_minutes = 0;
    } else {
      const int sign = text[i] == '-' ? -1 : 1;
      moment.offset_minutes = sign * (two_digits(text, i + 1) * 60 + two_digits(text, i + 4));
    }
  }
  return moment;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
  // Years are counted from March, so that a leap day falls at the end of its year; January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Division truncates towards zero, so negative years are shifted first to round down and keep
  // yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::int64_t>(y - era * 400);
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306, so doe is 135080; 4 * 146097 + 135080
  // is 719468, and the result is 0.
  return era * 146097 + doe - 719468;
}

// Local time is UTC plus the offset, so the offset is subtracted: 07:32 at -420 minutes becomes
// 14:32 UTC.
std::int64_t utc_seconds(const TomlDate& date, const TomlTime& time, int offset_minutes) {
  return days_from_civil(date.year, date.month, date.day) * 86400 + time.hour * 3600 +
         time.minute * 60 + time.second - offset_minutes * 60;
}

bool same_date(const TomlDate& a, const TomlDate& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

bool same_time(const TomlTime& a, const TomlTime& b) {
  return a.hour == b.hour && a.minute == b.minute && a.second == b.second &&
         a.nanosecond == b.nanosecond;
}

bool matches_date_time(const TomlDateTime& got, const std::string& type, std::string_view text) {
  const std::optional<Moment> want = parse_moment(text);
  if (!want) {
    return false;
  }
  // Instants are compared, so the same moment written with another offset matches. utc_seconds
  // drops the fraction, hence the separate nanosecond check.
  if (type == "datetime") {
    return got.date && got.time && got.offset_minutes && want->date && want->time &&
           want->offset_minutes &&
           utc_seconds(*got.date, *got.time, *got.offset_minutes) ==
               utc_seconds(*want->date, *want->time, *want->offset_minutes) &&
           got.time->nanosecond == want->time->nanosecond;
  }
  // An offset in the parsed value is a mismatch here, even if date and time agree.
  if (type == "datetime-local") {
    return got.date && got.time && !got.offset_minutes && want->date && want->time &&
           same_date(*got.date, *want->date) && same_time(*got.time, *want->time);
  }
  if (type == "date-local") {
    return got.date && !got.time && want->date && same_date(*got.date, *want->date);
  }
  if (type == "time-local") {
    return !got.date && got.time && want->time && same_time(*got.time, *want->time);
  }
  // A type tag that difference does not know ends up here and counts as a mismatch.
  return false;
}

bool matches_float(double got, std::string_view text) {
  // NaN compares unequal to itself, so it needs isnan; its sign is ignored.
  if (text == "nan" || text == "+nan" || text == "-nan") {
    return std::isnan(got);
  }
  if (text == "inf" || text == "+inf") {
    return got == INFINITY;
  }
  if (text == "-inf") {
    return got == -INFINITY;
  }
  const std::string copy(text);
  char* end = nullptr;
  const double want = std::strtod(copy.c_str(), &end);
  // 0.0 == -0.0 holds, so the sign bit is what tells "-0.0" from "0.0".
  return end == copy.c_str() + copy.size() && got == want &&
         std::signbit(got) == std::signbit(want);
}

// Where `got` differs from `want`, as a path; empty when they match.
std::string difference(const TomlNode& got, const json& want, const std::string& path) {
  // Leaves must be tested before tables, because a tagged leaf is a JSON object too.
  if (is_scalar(want)) {
    const std::string type = want["type"].get<std::string>();
    const std::string text = want["value"].get<std::string>();
    bool same = false;
    if (type == "string") {
      same = got.kind == TomlKind::kString && got.string == text;
    } else if (type == "integer") {
      // An unreadable expected number is nullopt, which equals no integer.
      same = got.kind == TomlKind::kInteger && to_int(text) == got.integer;
    } else if (type == "float") {
      same = got.kind == TomlKind::kFloat && matches_float(got.floating, text);
    } else if (type == "bool") {
      same = got.kind == TomlKind::kBoolean && (text == "true") == got.boolean;
    } else {
      same = got.kind == TomlKind::kDateTime && matches_date_time(got.date_time, type, text);
    }
    return same ? "" : path + " (" + type + " " + text + ")";
  }
  if (want.is_array()) {
    // Equal sizes are settled first, so one index is valid in both arrays.
    if (got.kind != TomlKind::kArray || got.array.size() != want.size()) {
      return path + " (array)";
    }
    for (std::size_t i = 0; i < got.array.size(); ++i) {
      std::string inner = difference(got.array[i], want[i], path + "[" + std::to_string(i) + "]");
      if (!inner.empty()) {
        return inner;
      }
    }
    return "";
  }
  // With equal sizes and distinct keys, finding each parsed key in `want` also proves that no
  // expected key is missing.
  if (got.kind != TomlKind::kTable || got.table.size() != want.size()) {
    return path + " (table)";
  }
  for (const TomlEntry& entry : got.table) {
    if (!want.contains(entry.key)) {
      return path + "." + entry.key + " (unexpected)";
    }
    std::string inner = difference(entry.value, want[entry.key], path + "." + entry.key);
    if (!inner.empty()) {
      return inner;
    }
  }
  return "";
}

TEST(TomlConformance, EveryCaseOfTheSuite) {
  const std::filesystem::path list = kSuite / "files-toml-1.1.0";
  if (!std::filesystem::exists(list)) {
    CORVEXIS_MISSING_CONFORMANCE_DATA("conformance data missing: " << list);
  }
  std::ifstream names(list);
  std::string name;
  int valid = 0;
  int invalid = 0;
  while (std::getline(names, name)) {
    if (!name.ends_with(".toml")) {
      continue;
    }
    SCOPED_TRACE(name);
    const bool known_exception = kKnownExceptions.contains(name);
    const std::string bytes = testing::read_bytes(kSuite / name);
    const bool utf8 = text::is_valid_utf8(bytes);
    // Text that is not UTF-8 counts as rejected without reaching the parser; the empty Fault
    // merely stands for the refusal.
    const auto parsed = utf8 ? parse_toml(bytes) : tl::unexpected(Fault{});
    if (name.starts_with("valid/")) {
      ++valid;
      std::filesystem::path expected = kSuite / name;
      expected.replace_extension(".json");
      const json want = json::parse(testing::read_bytes(expected));
      std::string problem;
      if (!parsed) {
        problem = "rejected: " + render_parse_report(bytes, parsed.error());
      } else {
        problem = difference(*parsed, want, "");
      }
      // The comparison works both ways: a listed exception that starts to pass fails the test too,
      // so the list cannot go stale.
      EXPECT_EQ(problem.empty(), !known_exception) << problem;
    } else {
      ++invalid;
      EXPECT_EQ(!parsed.has_value(), !known_exception) << "accepted";
      // With invalid UTF-8 the Fault is the empty placeholder from above, so there is no parser
      // report to check.
      if (!parsed && utf8) {
        const std::string report = render_parse_report(bytes, parsed.error());
        EXPECT_TRUE(report.starts_with("TOML parse error at line ")) << report;
        EXPECT_TRUE(report.ends_with("\n")) << report;
      }
    }
  }
  // Fixed totals keep a shortened or empty list from passing unnoticed; they must change along
  // with the suite.
  EXPECT_EQ(valid, 220);
  EXPECT_EQ(invalid, 492);
}

}  // namespace
}  // namespace corvexis::config
