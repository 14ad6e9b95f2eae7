#include "cli.hpp"

#include <array>

#include "banner.hpp"
#include "corvexis/support/text.hpp"
#include "handler.hpp"
#include "line_editor.hpp"
#include "output.hpp"

namespace corvexis::cli {
namespace {

// Bold green "Corvexis>", the colour reset and one space: 21 bytes, of which
// 10 columns are visible.
constexpr std::string_view kPrompt = "\x1b[1;32mCorvexis>\x1b[0m ";

constexpr std::array<std::string_view, 3> kExitWords = {"exit", "quit", "q"};

bool is_exit_word(std::string_view line) {
  for (const auto word : kExitWords) {
    if (line == word) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<void> run_cli(boost::asio::any_io_executor executor) {
  auto editor = LineEditor::create();
  if (!editor) {
    return tl::unexpected(std::move(editor.error()));
  }
  print_stdout(banner());
  while (true) {
    const ReadOutcome outcome = (*editor)->read_line(kPrompt);
    // Ctrl-C, Ctrl-D, the end of the input and read errors all end the
    // console quietly.
    if (outcome.status != ReadStatus::kLine) {
      break;
    }
    const std::string_view line = text::trim_white_space(outcome.line);
    if (line.empty()) {
      continue;
    }
    (*editor)->add_history(line);
    if (is_exit_word(line)) {
      break;
    }
    if (auto answered = handle_line(executor, line); !answered) {
      return answered;
    }
  }
  return {};
}

}  // namespace corvexis::cli
