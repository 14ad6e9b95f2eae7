#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace corvexis::config {

// A stretch of the settings text as byte offsets, end exclusive.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A fault in the settings text: where it is and what the report says about it.
struct Fault {
  Span span;
  std::string message;
};

struct TomlDate {
  int year = 0;
  int month = 0;
  int day = 0;
};

struct TomlTime {
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
};

// Any of the four TOML date-time forms: a local date has no time, a local time
// no date, and only an offset date-time has an offset.
struct TomlDateTime {
  std::optional<TomlDate> date;
  std::optional<TomlTime> time;
  std::optional<int> offset_minutes;
};

enum class TomlKind { kString, kInteger, kFloat, kBoolean, kDateTime, kArray, kTable };

struct TomlEntry;

// One parsed TOML value with the place it was written. Only the member that
// matches `kind` is meaningful.
struct TomlNode {
  TomlKind kind = TomlKind::kTable;
  Span span;
  std::string string;
  std::int64_t integer = 0;
  double floating = 0.0;
  bool boolean = false;
  TomlDateTime date_time;
  std::vector<TomlNode> array;
  // Keys in ascending byte order.
  std::vector<TomlEntry> table;
};

struct TomlEntry {
  std::string key;
  TomlNode value;
};

// Parses TOML 1.1 text, which must be valid UTF-8. The root table's span is
// empty at offset 0. No input makes this abort.
tl::expected<TomlNode, Fault> parse_toml(std::string_view text);

// The reader's own description of the first fault in `text`, as it words it;
// none when the text parses. The fault mapping depends on this wording.
std::optional<std::string> reader_fault_description(std::string_view text);

}  // namespace corvexis::config
