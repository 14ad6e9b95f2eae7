/*
 * Tests the settings through their public functions: a store that hands out copies and shared
 * snapshots, loading from a file, parsing from text, and building the listen address. The store
 * tests mostly use a local ConfigStore, while the loading tests write temporary files and go
 * through the one store of the process that get_config reads. Content loaded there outlives a
 * test, so a test that compares against it loads its own content first. Expected values are built
 * by hand and compared with same_config.
 */
#include "corvexis/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "settings_files.hpp"

namespace corvexis::config {
namespace {

using testing_support::kOllama;
using testing_support::kOpenai;
using testing_support::kServerApi;
using testing_support::with_port;
using testing_support::write_temp_file;

// The settings parts are string views, which must become strings before operator+ can join them
// with literals.
std::string s(std::string_view text) { return std::string(text); }

// Keys are compared as optionals, so an absent key differs from an empty one; the array cases
// below rely on that.
bool same_llm(const LLMConfig& a, const LLMConfig& b) {
  return a.enabled == b.enabled && a.url == b.url && a.model == b.model && a.key == b.key;
}

// The TLS paths are optionals too: a tls_key given as an empty string is not equal to one that was
// never given.
bool same_config(const Config& a, const Config& b) {
  const ServerApiConfig& x = a.server.api;
  const ServerApiConfig& y = b.server.api;
  return same_llm(a.llm.ollama, b.llm.ollama) && same_llm(a.llm.openai, b.llm.openai) &&
         x.enabled == y.enabled && x.listen_local == y.listen_local &&
         x.listen_lan == y.listen_lan && x.local_ip == y.local_ip && x.lan_ip == y.lan_ip &&
         x.port == y.port && x.tls_cert == y.tls_cert && x.tls_key == y.tls_key;
}

// What a store holds before anything is loaded. The fields after the port are not listed and keep
// their defaults.
Config initial_content() {
  Config config;
  config.llm.ollama = LLMConfig{false, "", "", std::nullopt};
  config.llm.openai = LLMConfig{false, "", "", std::nullopt};
  config.server.api = ServerApiConfig{true, true, false, "127.0.0.1", "0.0.0.0", 8967};
  return config;
}

// The content of the three standard parts with the given port.
Config standard_content(std::uint16_t port) {
  // Only the port varies, so a test can tell two loaded contents apart by that number alone.
  Config config;
  config.llm.ollama = LLMConfig{true, "http://127.0.0.1:11434", "llama3.2", std::nullopt};
  config.llm.openai = LLMConfig{false, "https://api.openai.com/v1", "gpt-4o-mini", std::nullopt};
  config.server.api = ServerApiConfig{true, true, false, "127.0.0.1", "0.0.0.0", port};
  return config;
}

TEST(Store, InitialContent) {
  EXPECT_TRUE(same_config(ConfigStore{}.copy(), initial_content()));
  // A process that has loaded nothing yet: the check runs in a fresh copy of
  // this test program, so earlier tests cannot have filled the store.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process reports through its exit code, 0 for a match and 1 otherwise, because an
  // expectation that failed inside it would not count in the parent.
  EXPECT_EXIT(
      {
        const bool initial = same_config(get_config(), initial_content());
        std::exit(initial ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The two contents differ in the port and in one URL, so a copy that mixed them, say port 1 with
// the long URL, would equal neither. The 4096 characters also make each copy take longer, which
// widens the window for an overlap.
TEST(Store, ConcurrentReadersSeeWholeValues) {
  ConfigStore store;
  Config first = standard_content(1);
  Config second = standard_content(2);
  second.llm.ollama.url = std::string(4096, 'x');
  // This must come before the readers start: the initial content equals neither value and would be
  // counted as torn.
  store.replace(first);

  // Atomic because four threads may set it at once; the readers record the result here and the
  // main thread checks it once at the end.
  std::atomic<bool> torn{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        const Config seen = store.copy();
        if (!same_config(seen, first) && !same_config(seen, second)) {
          torn = true;
        }
      }
    });
  }
  // Even rounds store the second content and odd ones the first, so each call really changes what
  // the readers can see.
  for (int n = 0; n < 500; ++n) {
    store.replace(n % 2 == 0 ? second : first);
  }
  // The readers use the store, both contents and the flag by reference, so they must end before
  // the flag is judged and before these locals go away.
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_FALSE(torn);
}

TEST(Store, SnapshotsStayAsTakenAndShareTheContent) {
  ConfigStore store;
  EXPECT_TRUE(same_config(*store.snapshot(), initial_content()));
  store.replace(standard_content(1));
  // Held across the next replacement, so the test can show that the old content stays alive and
  // unchanged.
  const std::shared_ptr<const Config> first = store.snapshot();
  // Two readers of the same content share it: nothing is copied.
  EXPECT_EQ(store.snapshot().get(), first.get());
  store.replace(standard_content(2));
  // A replacement never changes what an earlier snapshot holds.
  EXPECT_TRUE(same_config(*first, standard_content(1)));
  EXPECT_TRUE(same_config(*store.snapshot(), standard_content(2)));
  EXPECT_TRUE(same_config(store.copy(), standard_content(2)));
}

TEST(LoadConfig, ValidFilesReplaceTheStore) {
  struct Case {
    std::string_view name;
    std::string file;
    Config want;
  };
  Config without_key = standard_content(8967);
  Config with_key = standard_content(8967);
  // A TOML literal string has no escapes, so the double quotes in the file are part of the key.
  with_key.llm.openai.key = "sk-\"quoted\"";
  Config port_zero = standard_content(0);
  // 0x1F_90 is 4096 + 3840 + 144 = 8080; the underscore only separates digits.
  Config hex_port = standard_content(8080);
  Config lan = standard_content(8967);
  lan.server.api.listen_lan = true;
  lan.server.api.lan_ip = "";
  Config tls = standard_content(8967);
  tls.server.api.tls_cert = "certs/api.pem";
  // An empty path still counts as given: the optional holds an empty string, and the rule that
  // both TLS files come together is met.
  tls.server.api.tls_key = "";

  const Case cases[] = {
      {"the three parts", with_port("port = 8967\n"), without_key},
      {"port 0 is accepted", with_port("port = 0\n"), port_zero},
      {"hexadecimal port with underscores", with_port("port = 0x1F_90\n"), hex_port},
      {"openai key as a literal string",
       s(kOllama) + s(kOpenai) + "key = 'sk-\"quoted\"'\n" + s(kServerApi) + "port = 8967\n",
       with_key},
      {"unknown keys and tables are ignored",
       "[llm.ollama]\ntimeout = 30\nenabled = true\nurl = \"http://127.0.0.1:11434\"\n"
       "model = \"llama3.2\"\nextra = { deep = [1, { deeper = true }] }\n" +
           s(kOpenai) + s(kServerApi) + "port = 8967\n[logging]\nlevel = \"debug\"\n",
       without_key},
      {"text taken as written, even an empty lan_ip",
       s(kOllama) + s(kOpenai) +
           "\n[server.api]\nenabled = true\nlisten_local = true\nlisten_lan = true\n"
           "local_ip = \"127.0.0.1\"\nlan_ip = \"\"\nport = 8967\n",
       lan},
      {"the TLS files, the key's path taken as written even when empty",
       with_port("port = 8967\ntls_key = ''\ntls_cert = \"certs/api.pem\"\n"), tls},
      {"every record as an array, extra elements ignored",
       "llm = [[true, 'http://127.0.0.1:11434', \"llama3.2\", \"\"],\n"
       "       [false, \"https://api.openai.com/v1\", \"gpt-4o-mini\", \"\", \"extra\"]]\n"
       "server = [[true, true, false, \"127.0.0.1\", \"0.0.0.0\", 8967, \"extra\"]]\n",
       [] {
         // In the array form the key is the fourth element and has to be there, so it arrives as
         // an empty string and not as an absent value.
         Config c = standard_content(8967);
         c.llm.ollama.key = "";
         c.llm.openai.key = "";
         return c;
       }()},
      {"the array form gives no TLS files: elements past the six are ignored",
       s(kOllama) + s(kOpenai) +
           "[server]\napi = [true, true, false, \"127.0.0.1\", \"0.0.0.0\", 8967, "
           "\"cert.pem\", \"key.pem\"]\n",
       without_key},
      {"inline tables and dotted keys",
       "llm.ollama = { enabled = true, url = \"http://127.0.0.1:11434\", model = \"llama3.2\" }\n"
       "llm.openai.enabled = false\nllm.openai.url = \"https://api.openai.com/v1\"\n"
       "llm.openai.model = \"\"\"gpt-4o-mini\"\"\"\n"
       "server = { api = { enabled = true, listen_local = true, listen_lan = false,\n"
       "  local_ip = \"127.0.0.1\", lan_ip = \"0.0.0.0\", port = 8967, } }\n",
       without_key},
      {"carriage returns and a byte-order mark",
       "\xEF\xBB\xBF" +
           [] {
             std::string out;
             for (char c : with_port("port = 8967\n")) {
               // Turns each line feed into a carriage return and line feed pair.
               if (c == '\n') {
                 out += '\r';
               }
               out += c;
             }
             return out;
           }(),
       without_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each successful load replaces the whole store, so no case needs to undo the one before. The
    // assertion below leaves the test at the first file that fails to load.
    const auto result = load_config(write_temp_file(c.file));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(same_config(get_config(), c.want));
    EXPECT_TRUE(same_config(*get_config_snapshot(), c.want));
  }
}

TEST(LoadConfig, FailuresLeaveTheStoreUntouched) {
  // Port 4242 differs from the initial 8967, so a failed load that reset the store would be
  // noticed as well as one that half filled it.
  ASSERT_TRUE(load_config(write_temp_file(with_port("port = 4242\n"))).has_value());
  const Config loaded = get_config();
  ASSERT_EQ(loaded.server.api.port, 4242);

  // The folder may remain from an earlier run, which serves the test equally well, so the result
  // of mkdir is not checked.
  const std::string folder = ::testing::TempDir() + "corvexis_config_folder";
  ::mkdir(folder.c_str(), 0700);
  struct Case {
    std::string_view name;
    std::string path;
    std::string want;
  };
  // The cases fail at successive stages: opening or reading, the UTF-8 check, then the schema. C3
  // needs a continuation byte, which 28 is not, and ED A0 80 would encode a surrogate. In the last
  // case "port = " fills seven columns, so the value starts at column 8 and its five digits get
  // five carets.
  const Case cases[] = {
      {"missing file", ::testing::TempDir() + "corvexis_config_no_such_file.toml",
       "No such file or directory (os error 2)"},
      {"a folder", folder, "Is a directory (os error 21)"},
      {"invalid UTF-8", write_temp_file(with_port("port = 1\n# \xC3\x28\n")),
       "stream did not contain valid UTF-8"},
      {"invalid UTF-8 inside a string", write_temp_file("a = \"\xED\xA0\x80\"\n"),
       "stream did not contain valid UTF-8"},
      {"schema fault", write_temp_file(with_port("port = 70000\n")),
       "TOML parse error at line 17, column 8\n"
       "   |\n"
       "17 | port = 70000\n"
       "   |        ^^^^^\n"
       "invalid value: integer `70000`, expected u16\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = load_config(c.path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.want);
    // Checked after every failure, so the case that disturbed the store is the one named in the
    // trace.
    EXPECT_TRUE(same_config(get_config(), loaded));
  }
}

// A file of `size` bytes that starts with `first` and is a hole after it, so
// that large files cost no disk space.
std::string sparse_file(std::string_view first, off_t size) {
  const std::string path = write_temp_file(first);
  // Growing a file with truncate leaves a gap that reads as zero bytes.
  EXPECT_EQ(::truncate(path.c_str(), size), 0);
  return path;
}

TEST(LoadConfig, ReadsAtMost64MiB) {
  constexpr off_t kLimit = 64 * 1024 * 1024;
  // symlink fails if the name exists, so a link left by an earlier run is removed first. The
  // device never ends and reports no useful size, so a limit that looked only at the file's size
  // would not stop the read.
  const std::string endless = ::testing::TempDir() + "corvexis_config_endless.toml";
  ::unlink(endless.c_str());
  ASSERT_EQ(::symlink("/dev/zero", endless.c_str()), 0);
  struct Case {
    std::string_view name;
    std::string path;
    std::string want;
  };
  // A first byte that is not UTF-8 lets a file that is read end fast.
  const Case cases[] = {
      {"a link to /dev/zero", endless, "File too large (os error 27)"},
      {"64 MiB and one byte", sparse_file("\xFF", kLimit + 1), "File too large (os error 27)"},
      {"a much larger file", sparse_file("\xFF", 4 * kLimit), "File too large (os error 27)"},
      {"exactly 64 MiB", sparse_file("\xFF", kLimit), "stream did not contain valid UTF-8"},
  };
  // The last case is exactly on the limit and fails for its first byte instead of its size, which
  // shows that 64 MiB is still accepted for reading.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = load_config(c.path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.want);
  }
}

TEST(ParseConfig, GivesTheTextsOfLoadConfig) {
  const std::string good = with_port("port = 4242\n");
  const auto parsed = parse_config(good);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(same_config(*parsed, standard_content(4242)));
  // One text per kind of failure: the empty text and the lone port both lack llm, since unknown
  // keys are ignored; FF is not UTF-8; and an integer URL has the wrong type.
  const std::string_view faulty[] = {"", "\xFF", "port = 1", "[llm.ollama]\nurl = 1\n"};
  for (const auto text : faulty) {
    SCOPED_TRACE(text);
    const auto from_text = parse_config(text);
    const auto from_file = load_config(write_temp_file(text));
    ASSERT_FALSE(from_text.has_value());
    ASSERT_FALSE(from_file.has_value());
    // The two messages are compared with each other, not with fixed wording, so this test holds
    // when the texts change together.
    EXPECT_EQ(from_text.error().message, from_file.error().message);
  }
}

TEST(BindAddr, ChoosesTheHostByListenLan) {
  struct Case {
    std::string_view name;
    ServerApiConfig api;
    std::string_view want;
  };
  // The address is plain text joined by a colon: listen_lan picks lan_ip, otherwise local_ip is
  // used, and nothing is parsed. That is why "::1" with port 8967 gives "::1:8967".
  const Case cases[] = {
      {"initial content", ServerApiConfig{}, "127.0.0.1:8967"},
      {"lan", {true, true, true, "127.0.0.1", "0.0.0.0", 8967}, "0.0.0.0:8967"},
      {"listen_local is not consulted",
       {true, false, false, "10.0.0.1", "0.0.0.0", 80},
       "10.0.0.1:80"},
      {"port 0", {true, true, false, "127.0.0.1", "0.0.0.0", 0}, "127.0.0.1:0"},
      {"largest port", {true, true, true, "127.0.0.1", "192.168.1.2", 65535}, "192.168.1.2:65535"},
      {"IPv6 gets no brackets", {true, true, false, "::1", "0.0.0.0", 8967}, "::1:8967"},
      {"nothing validated", {true, true, true, "", "not an address", 7}, "not an address:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.api.bind_addr(), c.want);
  }
}

}  // namespace
}  // namespace corvexis::config
