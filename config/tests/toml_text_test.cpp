#include "toml_text.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <string>
#include <string_view>

#include "toml_document.hpp"

namespace corvexis::config {
namespace {

TEST(FindStrayNonAscii, SkipsStringsAndComments) {
  struct Case {
    std::string_view name, text;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"ascii only", "a = 1\n", std::nullopt},
      {"bare key", "\xC3\xA9 = 1\n", 0},
      {"in a basic string and comment", "a = \"\xC3\xA9\\\"\xC3\xA9\" # \xC3\xA9\n", std::nullopt},
      {"in a literal string", "a = '\xC3\xA9\\' b\xC3\xA9 = 1\n", 11},
      {"multi-line basic with quotes at the end", "a = \"\"\"\xC3\xA9\"\"\"\"\"\nb\xC3\xA9 = 1",
       16},
      {"multi-line literal", "a = '''\n\xC3\xA9\n'''\nc = 1\n", std::nullopt},
      {"quoted key", "\"\xC3\xA9\" = 1\n", std::nullopt},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a = 1\n",
       std::nullopt},
      {"after a string", "a = \"x\" \xC3\xA9\n", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_stray_non_ascii(c.text), c.want);
  }
}

TEST(FindOverlongKey, CountsDotsOfOneKey) {
  const std::string parts17 = [] {
    std::string key = "k";
    for (int i = 0; i < 16; ++i) {
      key += ".k";
    }
    return key;
  }();
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"17 parts", parts17 + " = 1\n", std::nullopt},
      {"18 parts", parts17 + ".k = 1\n", parts17.size()},
      {"in a header", "[" + parts17 + ".k]\n", parts17.size() + 1},
      {"dots in strings and comments", "\"" + parts17 + ".k\" = 1 # " + parts17 + ".k\n",
       std::nullopt},
      {"floats in an array", "a = [" + std::string(200, '1') + ".5, 1.5, 1.5]\n", std::nullopt},
      {"separate lines", parts17 + " = 1\n" + parts17 + " = 2\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_overlong_key(c.text), c.want);
  }
}

TEST(CheckBareKey, AllowsOnlyAsciiLettersDigitsDashAndUnderscore) {
  struct Case {
    std::string_view name, text;
    std::size_t offset;
    std::optional<std::size_t> want_begin;
    std::size_t want_end;
  };
  const Case cases[] = {
      {"plain", "ab-c_9 = 1", 0, std::nullopt, 0},
      {"quoted", "\"a+b\" = 1", 0, std::nullopt, 0},
      {"literal quoted", "'\xC3\xA9' = 1", 0, std::nullopt, 0},
      {"plus", "a+b = 1", 0, 1, 2},
      {"non-ascii", "x.k\xC3\xA9 = 1", 2, 3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fault = check_bare_key(c.text, c.offset);
    ASSERT_EQ(fault.has_value(), c.want_begin.has_value());
    if (fault) {
      EXPECT_EQ(fault->span.begin, *c.want_begin);
      EXPECT_EQ(fault->span.end, c.want_end);
    }
  }
}

// Inputs that trip the reader's internal assertions or its Unicode tables: each
// must come back as a fault, in every build type.
TEST(ParseToml, NeverAbortsOnReaderPitfalls) {
  const std::string inputs[] = {
      "[\n",
      "[!]\nk = 123\n",
      "[.]\nk = 1\n",
      "[..]\nk = 1\n",
      "[",
      "\xC3\xA9 = 1\n",
      "a = \xC3\xA9\n",
      "\xCE\xBC = \"greek small letter mu\"\n",
      "a = 1 \xE2\xB4\x80\n",
      "a = \"\"\"\\\xC3\xA9\"\"\"\n",
      "\xEF\xBB\xBF\xEF\xBB\xBF",
      "a = [" + std::string(300, '[') + std::string(300, ']') + "]\n",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    const auto result = parse_toml(input);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().message.empty());
  }
}

// The deepest file that the key limit lets through: 17-part keys in the
// header, the key and each of 255 nested inline tables.
std::string deepest_tables() {
  std::string key = "k";
  for (int i = 0; i < 16; ++i) {
    key += ".k";
  }
  std::string value = "1";
  for (int i = 0; i < 255; ++i) {
    value = "{" + key + " = " + value + "}";
  }
  return "[" + key + "]\n" + key + " = " + value + "\n";
}

// Tables nest as deep as the keys allow: the deepest file within the limit
// parses, and far deeper ones are refused before the reader sees them.
TEST(ParseToml, DeepTablesStayWithinTheStack) {
  const auto deepest = parse_toml(deepest_tables());
  EXPECT_TRUE(deepest.has_value()) << deepest.error().message;

  std::string header = "[a";
  for (int i = 0; i < 200000; ++i) {
    header += ".a";
  }
  const auto refused = parse_toml(header + "]\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid key: more than 17 dotted parts");
  EXPECT_EQ(refused.error().span.begin, 34u);
}

// The reader walks the tables on a stack of its own, so the deepest file
// parses even for a caller with little stack, in every build.
TEST(ParseToml, DeepTablesNeedLittleOfTheCallersStack) {
  struct Job {
    std::string text;
    std::optional<tl::expected<TomlNode, Fault>> result;
  } job{deepest_tables(), std::nullopt};
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, std::size_t{256} << 10), 0);
  pthread_t thread;
  const auto entry = [](void* arg) -> void* {
    auto& running = *static_cast<Job*>(arg);
    running.result.emplace(parse_toml(running.text));
    return nullptr;
  };
  const int created = pthread_create(&thread, &attributes, entry, &job);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(created, 0);
  pthread_join(thread, nullptr);
  // The parsed tables are freed here, on the test's own stack.
  ASSERT_TRUE(job.result.has_value());
  EXPECT_TRUE(job.result->has_value()) << job.result->error().message;
}

TEST(ParseToml, ValidInputsWithNonAsciiTextAfterLineEndingBackslash) {
  const auto result = parse_toml("a = \"\"\"x\\\n   \xC3\xBC\"\"\"\n");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(result->table.size(), 1u);
  EXPECT_EQ(result->table[0].value.string, "x\xC3\xBC");
}

// Everything of the reader's wording that the fault mapping reads, and what it
// lets through that the mapping checks itself. A new version of the reader
// must pass this before the reports can be trusted.
TEST(ReaderDescriptions, TheFaultMappingReadsTheseTexts) {
  struct Case {
    std::string_view name, input;
    std::optional<std::string_view> description;
  };
  const Case cases[] = {
      // Redefinitions: "duplicate key", placed by the scope and the dotted form.
      {"key defined twice", "a = 1\na = 2\n",
       "Error while parsing key-value pair: cannot redefine existing integer 'a'"},
      {"table defined twice", "[t]\n[t]\n",
       "Error while parsing table header: cannot redefine existing table 't'"},
      {"dotted key over a value", "a = 1\na.b = 2\n",
       "Error while parsing key-value pair: cannot redefine existing integer as dotted "
       "key-value pair"},
      {"header into an inline table", "t = {a = 1}\n[t.b]\n",
       "Error while parsing table header: cannot insert 't.b' into existing inline table"},
      // Unclosed table headers.
      {"header at the end", "[a", "Error while parsing table header: encountered end-of-file"},
      {"header at a line end", "[a\n", "Error while parsing table header: expected ']', saw '\\n'"},
      // Bare words where a value belongs.
      {"bare word", "a = yes\n", "Error while parsing value: could not determine value type"},
      {"underscore word", "a = _x\n",
       "Error while parsing value: values may not begin with underscores"},
      {"word like a boolean", "a = falsy\n",
       "Error while parsing boolean: expected 'false', saw 'falsy'"},
      {"word like a float", "a = infx\n",
       "Error while parsing floating-point: expected value-terminator, saw 'x'"},
      // Passed on as "invalid <scope>: <detail>".
      {"other fault", "[a]]\n",
       "Error while parsing table header: expected a comment or whitespace, saw ']'"},
      // Let through by the reader; checked by the mapping.
      {"hexadecimal float", "a = 0x1p1\n", std::nullopt},
      {"non-ASCII bare key", "\xC3\xA9 = 1\n", std::nullopt},
      // The TOML 1.1 additions are switched on.
      {"hexadecimal escape", "a = \"\\x41\"\n", std::nullopt},
      {"time without seconds", "a = 07:32\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader_fault_description(c.input), c.description);
  }
}

}  // namespace
}  // namespace corvexis::config
