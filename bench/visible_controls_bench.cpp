// A reply's control characters made visible for the terminal, on 8 MiB
// replies: English text, text in other scripts, and text full of escape
// sequences. A plain copy of the same bytes is the yardstick.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "visible_controls.hpp"

namespace {

constexpr std::size_t kReplyBytes = 8u << 20;

std::string repeated(std::string_view piece) {
  std::string text;
  text.reserve(kReplyBytes + piece.size());
  while (text.size() < kReplyBytes) {
    text += piece;
  }
  return text;
}

const std::string& reply(int kind) {
  static const std::string english = repeated(
      "PORT     STATE SERVICE VERSION\n22/tcp   open  ssh     OpenSSH 9.2p1 (protocol 2.0)\n"
      "\tThe service accepts password logins; try key-only access.\n");
  static const std::string scripts = repeated(
      "\xd0\x9f\xd0\xbe\xd1\x80\xd1\x82 \xe9\x96\x8b\xe6\x94\xbe "
      "\xe2\x80\x94 caf\xc3\xa9 \xf0\x9f\x91\x81\xef\xb8\x8f\n");
  static const std::string hostile = repeated(
      "banner \x1b]52;c;SGk=\x07\x1b[2J\x1b[6n\xc2\x9b"
      "0c\r\n");
  return kind == 0 ? english : kind == 1 ? scripts : hostile;
}

void bm_show_controls(benchmark::State& state) {
  const std::string& text = reply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string shown = corvexis::cli::show_controls(text);
    benchmark::DoNotOptimize(shown.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(bm_show_controls)->Arg(0)->Arg(1)->Arg(2)->ArgName("english/scripts/hostile");

void bm_plain_copy(benchmark::State& state) {
  const std::string& text = reply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(bm_plain_copy)->Arg(0)->Arg(1)->Arg(2)->ArgName("english/scripts/hostile");

}  // namespace

BENCHMARK_MAIN();
