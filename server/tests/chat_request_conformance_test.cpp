// Runs every file of the JSON parsing suite through the request reader, as the
// whole body and as the value of an ignored member beside a valid "message".
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "corvexis/server/chat_request.hpp"
#include "corvexis/testing/conformance_data.hpp"

namespace corvexis::server {
namespace {

namespace fs = std::filesystem;

// "ok" when accepted, else the status.
std::string outcome(std::string_view body) {
  auto got = parse_chat_request(body);
  return got ? "ok" : std::to_string(got.error().status);
}

std::string embedded(const std::string& value) {
  return R"({"message":"m","x":)" + value + "}";
}

struct Suite {
  std::map<std::string, std::string> files;  // name -> bytes
};

// The files, or an empty suite when the data is missing (a failure under CI).
Suite load_suite() {
  const fs::path dir = fs::path(CORVEXIS_CONFORMANCE_DIR) / "json" / "test_parsing";
  Suite suite;
  if (!fs::is_directory(dir)) {
    return suite;
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    suite.files[entry.path().filename().string()] = corvexis::testing::read_bytes(entry.path());
  }
  return suite;
}

#define SKIP_WITHOUT_DATA(suite)                                          \
  if ((suite).files.empty()) {                                            \
    CORVEXIS_MISSING_CONFORMANCE_DATA(                                    \
        "JSON conformance data missing under " CORVEXIS_CONFORMANCE_DIR); \
  }

TEST(JsonConformance, AcceptsEveryValidTextAsAnIgnoredValue) {
  const Suite suite = load_suite();
  SKIP_WITHOUT_DATA(suite);
  int seen = 0;
  for (const auto& [name, bytes] : suite.files) {
    if (!name.starts_with("y_")) {
      continue;
    }
    ++seen;
    SCOPED_TRACE(name);
    auto got = parse_chat_request(embedded(bytes));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->message, "m");
    // As the whole body it is well-formed, so never a syntax fault.
    EXPECT_NE(outcome(bytes), "400");
  }
  EXPECT_EQ(seen, 95);
}

TEST(JsonConformance, RejectsEveryInvalidTextWholeAndEmbedded) {
  const Suite suite = load_suite();
  SKIP_WITHOUT_DATA(suite);
  int seen = 0;
  for (const auto& [name, bytes] : suite.files) {
    if (!name.starts_with("n_")) {
      continue;
    }
    ++seen;
    SCOPED_TRACE(name);
    const std::string whole = outcome(bytes);
    EXPECT_TRUE(whole == "400" || whole == "422") << whole;
    EXPECT_EQ(outcome(embedded(bytes)), "400");
  }
  EXPECT_EQ(seen, 188);
}

TEST(JsonConformance, PinsImplementationDefinedOutcomes) {
  // name -> {whole body, embedded beside "message"}
  const std::map<std::string, std::pair<std::string, std::string>> pinned = {
#include "json_conformance_outcomes.inc"
  };
  const Suite suite = load_suite();
  SKIP_WITHOUT_DATA(suite);
  int seen = 0;
  for (const auto& [name, bytes] : suite.files) {
    if (!name.starts_with("i_")) {
      continue;
    }
    ++seen;
    SCOPED_TRACE(name);
    const auto want = pinned.find(name);
    if (want == pinned.end()) {
      ADD_FAILURE() << "not pinned: {\"" << name << "\", {\"" << outcome(bytes) << "\", \""
                    << outcome(embedded(bytes)) << "\"}},";
      continue;
    }
    EXPECT_EQ(outcome(bytes), want->second.first);
    EXPECT_EQ(outcome(embedded(bytes)), want->second.second);
  }
  EXPECT_EQ(seen, 35);
}

}  // namespace
}  // namespace corvexis::server
