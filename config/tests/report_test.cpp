// Settings files that fail to load, each with the exact text of its report.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "corvexis/config/config.hpp"
#include "settings_files.hpp"

namespace corvexis::config {
namespace {

using testing_support::kOllama;
using testing_support::kOpenai;
using testing_support::kServerApi;
using testing_support::with_port;
using testing_support::write_temp_file;

// Makes an owned string of a view, so that the shared table texts can be joined with +.
std::string s(std::string_view text) { return std::string(text); }

// Turns "a\nb" into "a\r\nb". The input must use bare line breaks, since an existing carriage
// return would be doubled.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

// The llm.ollama table with one changed line after its header.
std::string ollama_with(std::string_view lines) {
  return "[llm.ollama]\n" + s(lines) + s(kOpenai) + s(kServerApi) + "port = 8967\n";
}

// One settings file and the report it must produce. The strings are owned because many are joined
// at run time from shared tables.
struct Case {
  std::string_view name;
  std::string file;
  // Compared byte for byte, so the spaces of the margin, the number of carets and the final line
  // break all count.
  std::string want;
};

std::vector<Case> failing_files() {
  return {
      {"empty file", "",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | \n"
       "  | ^\n"
       "missing field `llm`\n"},
      {"no server table", s(kOllama) + s(kOpenai),
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | [llm.ollama]\n"
       "  | ^\n"
       "missing field `server`\n"},
      {"no llm table, first line empty", s(kServerApi) + "port = 1\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | \n"
       "  | ^\n"
       "missing field `llm`\n"},
      {"port as a string", with_port("port = \"8080\"\n"),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = \"8080\"\n"
       "   |        ^^^^^^\n"
       "invalid type: string \"8080\", expected u16\n"},
      {"port above u16", with_port("port = 70000\n"),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = 70000\n"
       "   |        ^^^^^\n"
       "invalid value: integer `70000`, expected u16\n"},
      {"negative port", with_port("port = -1\n"),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = -1\n"
       "   |        ^^\n"
       "invalid value: integer `-1`, expected u16\n"},
      {"port as a float", with_port("port = 8080.0\n"),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = 8080.0\n"
       "   |        ^^^^^^\n"
       "invalid type: floating point `8080.0`, expected u16\n"},
      {"float in exponent notation", with_port("port = 1e20\n"),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = 1e20\n"
       "   |        ^^^^\n"
       "invalid type: floating point `100000000000000000000.0`, expected u16\n"},
      {"small float", with_port("port = 1.5e-7\n"),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = 1.5e-7\n"
       "   |        ^^^^^^\n"
       "invalid type: floating point `0.00000015`, expected u16\n"},
      {"negative infinity", with_port("port = -inf\n"),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = -inf\n"
       "   |        ^^^^\n"
       "invalid type: floating point `-inf`, expected u16\n"},
      {"not a number", with_port("port = -nan\n"),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = -nan\n"
       "   |        ^^^^\n"
       "invalid type: floating point `NaN`, expected u16\n"},
      {"boolean port", with_port("port = true\n"),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = true\n"
       "   |        ^^^^\n"
       "invalid type: boolean `true`, expected u16\n"},
      {"date-time port", with_port("port = 1979-05-27T07:32:00Z\n"),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = 1979-05-27T07:32:00Z\n"
       "   |        ^^^^^^^^^^^^^^^^^^^^\n"
       "invalid type: map, expected u16\n"},
      {"array port", with_port("port = [1]\n"),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = [1]\n"
       "   |        ^^^\n"
       "invalid type: sequence, expected u16\n"},
      {"inline table port", with_port("port = {}\n"),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = {}\n"
       "   |        ^^\n"
       "invalid type: map, expected u16\n"},
      {"escapes in the found string", with_port("port = \"a\\\"b\\\\c\\td\\u0001\xC3\xA9\"\n"),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = \"a\\\"b\\\\c\\td\\u0001\xC3\xA9\"\n"
       "   |        ^^^^^^^^^^^^^^^^^^^^\n"
       "invalid type: string \"a\\\"b\\\\c\\td\\u{1}\xC3\xA9\", expected u16\n"},
      {"enabled as a string", ollama_with("enabled = \"yes\"\nurl = \"u\"\nmodel = \"m\"\n"),
       "TOML parse error at line 2, column 11\n"
       "  |\n"
       "2 | enabled = \"yes\"\n"
       "  |           ^^^^^\n"
       "invalid type: string \"yes\", expected a boolean\n"},
      {"url as an integer", ollama_with("enabled = true\nurl = 5\nmodel = \"m\"\n"),
       "TOML parse error at line 3, column 7\n"
       "  |\n"
       "3 | url = 5\n"
       "  |       ^\n"
       "invalid type: integer `5`, expected a string\n"},
      {"two faults: enabled sorts before url",
       ollama_with("url = 5\nenabled = \"on\"\nmodel = \"m\"\n"),
       "TOML parse error at line 3, column 11\n"
       "  |\n"
       "3 | enabled = \"on\"\n"
       "  |           ^^^^\n"
       "invalid type: string \"on\", expected a boolean\n"},
      {"openai without model",
       s(kOllama) + "\n[llm.openai]\nenabled = false\nurl = \"u\"\n" + s(kServerApi) + "port = 1\n",
       "TOML parse error at line 6, column 1\n"
       "  |\n"
       "6 | [llm.openai]\n"
       "  | ^^^^^^^^^^^^\n"
       "missing field `model`\n"},
      {"missing keys reported in declared order",
       s(kOllama) + "\n[llm.openai]\nkey = \"k\"\n" + s(kServerApi) + "port = 1\n",
       "TOML parse error at line 6, column 1\n"
       "  |\n"
       "6 | [llm.openai]\n"
       "  | ^^^^^^^^^^^^\n"
       "missing field `enabled`\n"},
      {"missing key in a table made by dotted keys",
       "server.api.port = 1\n" + s(kOllama) + s(kOpenai),
       "TOML parse error at line 1, column 8\n"
       "  |\n"
       "1 | server.api.port = 1\n"
       "  |        ^^^\n"
       "missing field `enabled`\n"},
      {"server.api array of five",
       s(kOllama) + s(kOpenai) +
           "\n[server]\napi = [true, true, false, \"127.0.0.1\", \"0.0.0.0\"]\n",
       "TOML parse error at line 12, column 7\n"
       "   |\n"
       "12 | api = [true, true, false, \"127.0.0.1\", \"0.0.0.0\"]\n"
       "   |       ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "invalid length 5, expected struct ServerApiConfig with 6 elements\n"},
      {"fault in an element comes before the length",
       s(kOllama) + s(kOpenai) + "\n[server]\napi = [true, 1]\n",
       "TOML parse error at line 12, column 14\n"
       "   |\n"
       "12 | api = [true, 1]\n"
       "   |              ^\n"
       "invalid type: integer `1`, expected a boolean\n"},
      {"llm.ollama array form needs the key", "[llm]\nollama = [true, \"u\", \"m\"]\n",
       "TOML parse error at line 2, column 10\n"
       "  |\n"
       "2 | ollama = [true, \"u\", \"m\"]\n"
       "  |          ^^^^^^^^^^^^^^^^\n"
       "invalid length 3, expected struct LLMConfig with 4 elements\n"},
      {"empty server array", "server = []\n" + s(kOllama) + s(kOpenai),
       "TOML parse error at line 1, column 10\n"
       "  |\n"
       "1 | server = []\n"
       "  |          ^^\n"
       "invalid length 0, expected struct ServerConfig with 1 element\n"},
      {"llm as a string", "llm = \"x\"\n",
       "TOML parse error at line 1, column 7\n"
       "  |\n"
       "1 | llm = \"x\"\n"
       "  |       ^^^\n"
       "invalid type: string \"x\", expected struct LLMs\n"},
      {"array of tables is the array form",
       s(kOllama) + s(kOpenai) + "\n[[server.api]]\nport = 1\n",
       "TOML parse error at line 11, column 1\n"
       "   |\n"
       "11 | [[server.api]]\n"
       "   | ^^^^^^^^^^^^^^\n"
       "invalid type: map, expected a boolean\n"},
      {"carriage return echoed", crlf(with_port("port = \"8080\"\n")),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = \"8080\"\r\n"
       "   |        ^^^^^^\n"
       "invalid type: string \"8080\", expected u16\n"},
      {"multi-byte character at the position counts bytes",
       "[llm.ollama]\n\"caf\xC3\xA9\" = \xC3\xBC\n",
       "TOML parse error at line 2, column 11\n"
       "  |\n"
       "2 | \"caf\xC3\xA9\" = \xC3\xBC\n"
       "  |           ^^\n"
       "string values must be quoted\n"},
      {"non-ASCII bare key", "[llm.ollama]\ncl\xC3\xA9 = 1\n",
       "TOML parse error at line 2, column 3\n"
       "  |\n"
       "2 | cl\xC3\xA9 = 1\n"
       "  |   ^^\n"
       "invalid bare key, expected ASCII letters, digits, `-`, `_`\n"},
      {"plus sign in a bare key", "[llm.ollama]\na+b = 1\n",
       "TOML parse error at line 2, column 2\n"
       "  |\n"
       "2 | a+b = 1\n"
       "  |  ^\n"
       "invalid bare key, expected ASCII letters, digits, `-`, `_`\n"},
      {"duplicate key", ollama_with("enabled = true\nurl = \"a\"\nurl = \"b\"\nmodel = \"m\"\n"),
       "TOML parse error at line 4, column 1\n"
       "  |\n"
       "4 | url = \"b\"\n"
       "  | ^^^\n"
       "duplicate key\n"},
      {"duplicate dotted key in an inline table", "a = {b.c = 1, b.c = 2}\n",
       "TOML parse error at line 1, column 15\n"
       "  |\n"
       "1 | a = {b.c = 1, b.c = 2}\n"
       "  |               ^^^\n"
       "duplicate key\n"},
      {"key over a dotted table", "a.b = 1\na = 2\n",
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | a = 2\n"
       "  | ^\n"
       "duplicate key\n"},
      {"dotted key over a value", "a = 1\na.b = 2\n",
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | a.b = 2\n"
       "  | ^\n"
       "duplicate key\n"},
      {"duplicate table header", s(kOllama) + "\n[llm.ollama]\n",
       "TOML parse error at line 6, column 1\n"
       "  |\n"
       "6 | [llm.ollama]\n"
       "  | ^^^^^^^^^^^^\n"
       "duplicate key\n"},
      {"header over a value, next line a header", "a = 1\n[a.b]\n[c]\n",
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | [a.b]\n"
       "  | ^^^^^\n"
       "duplicate key\n"},
      {"unclosed table", s(kOllama) + s(kOpenai) + "\n[server.api\nenabled = true\n",
       "TOML parse error at line 11, column 12\n"
       "   |\n"
       "11 | [server.api\n"
       "   |            ^\n"
       "unclosed table, expected `]`\n"},
      {"unclosed table at the end of the file", s(kOllama) + s(kOpenai) + "\n[server.api",
       "TOML parse error at line 11, column 12\n"
       "   |\n"
       "11 | [server.api\n"
       "   |            ^\n"
       "unclosed table, expected `]`\n"},
      {"unquoted string", "[llm.ollama]\nenabled = true\nurl = http://127.0.0.1:11434\n",
       "TOML parse error at line 3, column 7\n"
       "  |\n"
       "3 | url = http://127.0.0.1:11434\n"
       "  |       ^^^^^^^^^^^^^^^^^^^^^^\n"
       "string values must be quoted\n"},
      {"unquoted word that starts like a boolean", "[llm.ollama]\nenabled = yes\n",
       "TOML parse error at line 2, column 11\n"
       "  |\n"
       "2 | enabled = yes\n"
       "  |           ^^^\n"
       "string values must be quoted\n"},
      {"hexadecimal float", with_port("port = 0x1.8p1\n"),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = 0x1.8p1\n"
       "   |        ^^^^^^^\n"
       "invalid floating-point: hexadecimal floating-point values are not supported\n"},
      {"other syntax faults keep the reader's words", with_port("port = 1 2\n"),
       "TOML parse error at line 17, column 10\n"
       "   |\n"
       "17 | port = 1 2\n"
       "   |          ^\n"
       "invalid key-value pair: expected a comment or whitespace, saw '2'\n"},
      {"fault at the end after a line break", "a = [1,\n",
       "TOML parse error at line 1, column 9\n"
       "  |\n"
       "1 | a = [1,\n"
       "  |         ^\n"
       "invalid array: encountered end-of-file\n"},
      {"tls_cert without tls_key", with_port("port = 1\ntls_cert = \"cert.pem\"\n"),
       "TOML parse error at line 11, column 1\n"
       "   |\n"
       "11 | [server.api]\n"
       "   | ^^^^^^^^^^^^\n"
       "missing field `tls_key`\n"},
      {"tls_key without tls_cert", with_port("port = 1\ntls_key = \"key.pem\"\n"),
       "TOML parse error at line 11, column 1\n"
       "   |\n"
       "11 | [server.api]\n"
       "   | ^^^^^^^^^^^^\n"
       "missing field `tls_cert`\n"},
      {"tls_cert not a string", with_port("port = 1\ntls_cert = 5\ntls_key = \"key.pem\"\n"),
       "TOML parse error at line 18, column 12\n"
       "   |\n"
       "18 | tls_cert = 5\n"
       "   |            ^\n"
       "invalid type: integer `5`, expected a string\n"},
      {"tls_key in an inline table without tls_cert",
       s(kOllama) + s(kOpenai) +
           "\n[server]\napi = { enabled = true, listen_local = true, listen_lan = false, "
           "local_ip = '', lan_ip = '', port = 1, tls_key = 'k' }\n",
       "TOML parse error at line 12, column 7\n"
       "   |\n"
       "12 | api = { enabled = true, listen_local = true, listen_lan = false, local_ip = '', "
       "lan_ip = '', port = 1, tls_key = 'k' }\n"
       "   |       " +
           std::string(112, '^') +
           "\n"
           "missing field `tls_cert`\n"},
      {"lone open bracket", "[\n",
       "TOML parse error at line 1, column 2\n"
       "  |\n"
       "1 | [\n"
       "  |  ^\n"
       "invalid key: expected bare key starting character or string delimiter, saw '\\n'\n"},
  };
}

// The cases also fix which fault wins, since a report names a single one. With both url and
// enabled wrong, enabled is reported although it stands on the later line. In `[true, 1]` the
// wrong element is reported before the short length. A server.api table holding nothing but a key
// named key lacks several fields, and the first declared one, enabled, is named. An integer
// outside 0 to 65535 is an invalid value for the port, while another type, even the float 8080.0,
// is an invalid type.
TEST(LoadConfigReport, ExactTextForEachFile) {
  // The loop keeps the returned vector alive until it ends, so the reference to each case stays
  // valid.
  for (const Case& c : failing_files()) {
    // Names the case in a failure message; without it, the failures of all files would point at
    // the same lines.
    SCOPED_TRACE(c.name);
    // Each text goes through a real file, so reading from disk is covered along with parsing and
    // the checks on the settings. Syntax faults and wrong or missing settings come back the same
    // way, as one error from load_config.
    const auto result = load_config(write_temp_file(c.file));
    // This has to be an ASSERT: error() may be read only when there is no value. If a file loads
    // after all, the test stops there and the remaining cases do not run.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.want);
    // The message must carry the whole report by itself; a nested cause would be extra text that
    // the comparison above does not see.
    EXPECT_TRUE(result.error().causes.empty());
  }
}

}  // namespace
}  // namespace corvexis::config
