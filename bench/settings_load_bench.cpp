// Settings files of many keys and of 60 MiB: loaded whole (load_config from a
// file: reading, the reader, the conversion of every node and the mapping)
// and read by the reader with the conversion (parse_toml), side by side with
// toml++'s parse alone on the same text; then a table of times and ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corvexis/config/config.hpp"
#include "toml_document.hpp"

namespace {

// The tables the schema needs, so that every file loads.
constexpr std::string_view kSettings =
    "[llm.ollama]\nenabled = true\nurl = \"http://127.0.0.1:11434\"\nmodel = \"llama3.2\"\n"
    "[llm.openai]\nenabled = false\nurl = \"https://api.openai.com/v1\"\nmodel = \"gpt-4o-mini\"\n"
    "[server.api]\nenabled = true\nlisten_local = true\nlisten_lan = false\n"
    "local_ip = \"127.0.0.1\"\nlan_ip = \"0.0.0.0\"\nport = 8967\n";

// One table of `keys` string keys, one to a line.
std::string many_keys(int keys) {
  std::string text(kSettings);
  text += "[extra]\n";
  for (int i = 0; i < keys; ++i) {
    const std::string n = std::to_string(i);
    text += "key_" + n + " = \"value " + n + "\"\n";
  }
  return text;
}

// About 60 MiB (under the 64 MiB file limit) of tables holding every kind of
// value, multi-byte text and, every 100th table, one long line: an inline
// array of 200 strings.
std::string sixty_mib() {
  constexpr std::size_t kSize = std::size_t{60} << 20;
  std::string text(kSettings);
  std::string wide = "wide = [";
  for (int i = 0; i < 200; ++i) {
    wide += i > 0 ? ", " : "";
    wide += "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac " + std::to_string(i) + "\"";
  }
  wide += "]\n";
  for (int i = 0; text.size() < kSize; ++i) {
    const std::string n = std::to_string(i);
    text += "\n[extra.t" + n + "]\nname = \"caf\xc3\xa9 na\xc3\xafve " + n + "\"\ncount = " + n +
            "\nratio = 0." + n + "\nok = true\ntags = [\"a\", \"b\", " + n +
            "]\npoint = { x = 1, y = -2 }\nwhen = 1979-05-27T07:32:00Z\n";
    if (i % 100 == 99) {
      text += wide;
    }
  }
  return text;
}

struct Input {
  std::string name;
  std::string text;
  std::string path;
};

std::vector<Input>& inputs() {
  static std::vector<Input> all = [] {
    std::vector<Input> made = {{"keys12500", many_keys(12'500), {}},
                               {"keys50000", many_keys(50'000), {}},
                               {"60MiB", sixty_mib(), {}}};
    for (Input& input : made) {
      char path[] = "/tmp/settings_load_bench_XXXXXX";
      const int fd = ::mkstemp(path);
      if (fd < 0) {
        std::perror("mkstemp");
        std::exit(1);
      }
      for (std::size_t done = 0; done < input.text.size();) {
        const ssize_t n = ::write(fd, input.text.data() + done, input.text.size() - done);
        if (n <= 0) {
          std::perror("write");
          std::exit(1);
        }
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
      input.path = path;
    }
    return made;
  }();
  return all;
}

void bench_toml_parse(benchmark::State& state, const Input& input) {
  for (auto _ : state) {
    // The reader's description of the first fault: none, after toml::parse alone.
    const auto fault = corvexis::config::reader_fault_description(input.text);
    if (fault) {
      state.SkipWithError(fault->c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.text.size()));
}

void bench_parse_toml(benchmark::State& state, const Input& input) {
  for (auto _ : state) {
    const auto document = corvexis::config::parse_toml(input.text);
    if (!document) {
      state.SkipWithError(document.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(document->table.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.text.size()));
}

void bench_load_config(benchmark::State& state, const Input& input) {
  for (auto _ : state) {
    const auto loaded = corvexis::config::load_config(input.path);
    if (!loaded) {
      state.SkipWithError(loaded.error().message.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.text.size()));
}

// Prints as usual and keeps each run's time per iteration for the closing table.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        ms[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }

  std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  const char* const kWays[] = {"load_config", "parse_toml", "toml_parse"};
  using Bench = void (*)(benchmark::State&, const Input&);
  const Bench kBenches[] = {bench_load_config, bench_parse_toml, bench_toml_parse};
  for (const Input& input : inputs()) {
    for (int i = 0; i < 3; ++i) {
      benchmark::RegisterBenchmark((std::string(kWays[i]) + "/" + input.name).c_str(), kBenches[i],
                                   input)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-10s %10s %12s %12s %10s %14s %14s   (ms per file)\n", "file", "bytes", kWays[0],
              kWays[1], kWays[2], "load/toml++", "convert/toml++");
  for (const Input& input : inputs()) {
    double ms[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      const auto found = reporter.ms.find(std::string(kWays[i]) + "/" + input.name);
      ms[i] = found == reporter.ms.end() ? 0.0 : found->second;
    }
    std::printf("%-10s %10zu %12.0f %12.0f %10.0f %13.2fx %13.2fx\n", input.name.c_str(),
                input.text.size(), ms[0], ms[1], ms[2], ms[2] > 0 ? ms[0] / ms[2] : 0.0,
                ms[2] > 0 ? ms[1] / ms[2] : 0.0);
    ::unlink(input.path.c_str());
  }
  return 0;
}
