// Serves one HTTP/1 connection from arbitrary bytes, through the same code as
// an accepted socket: the bytes go into one end of a socket pair whose other
// end is the server's socket, the writing side is shut down once they are
// written, and the answers are read as they come.
//
// Checks:
// - the server ends the connection: once the input is in, the connection task
//   finishes without waiting for anything (no readiness that never comes) and
//   without an exception (the server itself would end the connection on one),
//   and its socket's descriptor is closed by then;
// - every answer is a well-formed HTTP/1.1 message with a content-length;
// - a strict reading of the input's framing, independent of the server's
//   parser, bounds the answers: never more final answers than request heads
//   that reading finds, and an answer to a request whose body is cut short
//   closes the connection and is the last;
// - a request whose framing could be read two ways (a transfer-encoding that
//   is not exactly "chunked", one together with content-length, differing
//   content-lengths, no or several hosts) is answered 400 and nothing follows:
//   its body bytes are never served as a request of their own.
// - with a first byte of 0, the rest of the input is served by an API that
//   asks for the bearer token kToken: an input that does not hold the token's
//   text gets no answer but 401, the preflight's 200 and the protocol layer's
//   own refusals (400, 414, 431), and without that byte no answer is 401.
// Chat turns fail before any network: the Ollama address has a scheme that
// the client does not speak.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "corvexis/config/config.hpp"
#include "corvexis/support/text.hpp"
#include "http1.hpp"

namespace {

namespace net = boost::asio;
namespace text = corvexis::text;

constexpr std::string_view kToken = "fuzz-token";

void check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

bool is_token(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_digits(std::string_view text) {
  if (text.empty() || text.size() > 15) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// True when a list of codings holds one "chunked" and otherwise only empty
// elements.
bool only_chunked_elements(std::string_view codings) {
  int chunked = 0;
  for (;;) {
    const std::size_t comma = codings.find(',');
    const std::string_view element = text::trim_spaces_and_tabs(codings.substr(0, comma));
    if (text::equals_ignoring_ascii_case(element, "chunked")) {
      ++chunked;
    } else if (!element.empty()) {
      return false;
    }
    if (comma == std::string_view::npos) {
      return chunked == 1;
    }
    codings.remove_prefix(comma + 1);
  }
}

// One request as the strict reading sees it.
struct Expected {
  bool head_request = false;
  // The head's framing could be read two ways: only 400 may answer it.
  bool refused = false;
  // Its body is complete in the input.
  bool complete = true;
};

// The strict reading of the input: the requests it can frame, in order. It
// stops at the first request it cannot read with certainty; `certain` then
// tells that the requests after it are unknown.
struct Reading {
  std::vector<Expected> requests;
  bool certain = true;
};

// Takes one CRLF-terminated line; nullopt when none is complete or a bare LF
// or CR appears (the strict reading does not guess about those).
std::optional<std::string_view> take_line(std::string_view& input, bool& unsure) {
  const std::size_t end = input.find("\r\n");
  if (end == std::string_view::npos) {
    if (input.find('\n') != std::string_view::npos) {
      unsure = true;
    }
    return std::nullopt;
  }
  const std::string_view line = input.substr(0, end);
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    unsure = true;
    return std::nullopt;
  }
  input.remove_prefix(end + 2);
  return line;
}

// A chunked body; false when it is not complete, `unsure` when it is not
// plainly well-formed.
bool take_chunked(std::string_view& input, bool& unsure) {
  for (;;) {
    const auto line = take_line(input, unsure);
    if (!line) {
      return false;
    }
    const std::string_view size_text = line->substr(0, line->find(';'));
    if (size_text.empty() || size_text.size() > 8 ||
        size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos ||
        line->find_first_of(" \t") != std::string_view::npos) {
      unsure = true;
      return false;
    }
    const std::size_t size = std::stoul(std::string(size_text), nullptr, 16);
    if (size == 0) {
      // Trailer fields, then the empty line.
      for (;;) {
        const auto trailer = take_line(input, unsure);
        if (!trailer) {
          return false;
        }
        if (trailer->empty()) {
          return true;
        }
        unsure = true;
        return false;
      }
    }
    if (input.size() < size + 2) {
      return false;
    }
    if (input.substr(size, 2) != "\r\n") {
      unsure = true;
      return false;
    }
    input.remove_prefix(size + 2);
  }
}

Reading read_strictly(std::string_view input) {
  Reading reading;
  for (;;) {
    while (input.starts_with("\r\n")) {
      input.remove_prefix(2);
    }
    if (input.empty()) {
      return reading;
    }
    bool unsure = false;
    std::string_view rest = input;
    const auto request_line = take_line(rest, unsure);
    if (!request_line) {
      reading.certain = !unsure;
      return reading;
    }
    const std::size_t first = request_line->find(' ');
    const std::size_t last = request_line->rfind(' ');
    const std::string_view method = request_line->substr(0, first);
    const std::string_view version =
        last == std::string_view::npos ? "" : request_line->substr(last + 1);
    if (first == last || !is_token(method) || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
      reading.certain = false;
      return reading;
    }
    Expected request;
    request.head_request = method == "HEAD";
    int hosts = 0;
    std::optional<std::string> codings;
    std::optional<std::string_view> length;
    bool bad_length = false;
    for (;;) {
      const auto line = take_line(rest, unsure);
      if (!line) {
        reading.certain = !unsure;
        return reading;
      }
      if (line->empty()) {
        break;
      }
      const std::size_t colon = line->find(':');
      if (colon == std::string_view::npos || !is_token(line->substr(0, colon))) {
        reading.certain = false;
        return reading;
      }
      const std::string_view name = line->substr(0, colon);
      const std::string_view value = text::trim_spaces_and_tabs(line->substr(colon + 1));
      if (text::equals_ignoring_ascii_case(name, "host")) {
        ++hosts;
      } else if (text::equals_ignoring_ascii_case(name, "transfer-encoding")) {
        codings = codings ? *codings + "," + std::string(value) : std::string(value);
      } else if (text::equals_ignoring_ascii_case(name, "content-length")) {
        if (!is_digits(value) || (length && *length != value)) {
          bad_length = true;
        }
        length = value;
      }
    }
    const bool http10 = version == "HTTP/1.0";
    if (codings && !http10 && !length &&
        !text::equals_ignoring_ascii_case(text::trim_spaces_and_tabs(*codings), "chunked") &&
        only_chunked_elements(*codings)) {
      // "chunked" with empty list elements around it: left to the server.
      reading.certain = false;
      return reading;
    }
    request.refused = hosts > 1 || (!http10 && hosts == 0) ||
                      (codings && (http10 || length ||
                                   !text::equals_ignoring_ascii_case(
                                       text::trim_spaces_and_tabs(*codings), "chunked")));
    if (request.refused) {
      reading.requests.push_back(request);
      return reading;
    }
    if (bad_length) {
      // Invalid content-lengths are the parser's business.
      reading.certain = false;
      return reading;
    }
    if (codings) {
      request.complete = take_chunked(rest, unsure);
      if (unsure) {
        reading.certain = false;
        return reading;
      }
    } else if (length) {
      const std::size_t size = std::stoul(std::string(*length));
      request.complete = rest.size() >= size;
      rest.remove_prefix(request.complete ? size : rest.size());
    }
    reading.requests.push_back(request);
    if (!request.complete) {
      return reading;
    }
    input = rest;
  }
}

// One answer the server sent.
struct Answer {
  unsigned status = 0;
  bool close = false;
  // The answer to a cross-origin preflight, the one answer with this field.
  bool preflight = false;
};

// Splits the server's bytes into answers and checks each one's form; the body
// of an answer to HEAD is absent, as far as the strict reading knows them.
std::vector<Answer> split_answers(std::string_view bytes, const Reading& reading) {
  std::vector<Answer> answers;
  std::size_t finals = 0;
  while (!bytes.empty()) {
    const std::size_t head_end = bytes.find("\r\n\r\n");
    check(head_end != std::string_view::npos);
    std::string_view head = bytes.substr(0, head_end + 2);
    bytes.remove_prefix(head_end + 4);
    bool unsure = false;
    const auto status_line = take_line(head, unsure);
    check(status_line && status_line->size() > 13 && status_line->starts_with("HTTP/1.1 "));
    check(is_digits(status_line->substr(9, 3)) && (*status_line)[12] == ' ');
    Answer answer;
    answer.status = static_cast<unsigned>(std::stoul(std::string(status_line->substr(9, 3))));
    check(answer.status >= 100 && answer.status < 600);
    std::optional<std::size_t> length;
    bool date = false;
    while (!head.empty()) {
      const auto line = take_line(head, unsure);
      check(line.has_value());
      const std::size_t colon = line->find(": ");
      check(colon != std::string_view::npos && is_token(line->substr(0, colon)));
      const std::string_view name = line->substr(0, colon);
      const std::string_view value = line->substr(colon + 2);
      if (name == "content-length") {
        check(!length && is_digits(value));
        length = std::stoul(std::string(value));
      } else if (name == "connection") {
        answer.close = value == "close";
      } else if (name == "date") {
        date = true;
      } else if (name == "access-control-allow-methods") {
        answer.preflight = true;
      }
    }
    check(!unsure);
    if (answer.status == 100) {
      // The interim answer of "expect: 100-continue": nothing else.
      check(!length && !date);
      answers.push_back(answer);
      continue;
    }
    check(length.has_value() && date);
    // Past what the strict reading knows, an answer whose body is not there
    // is taken for an answer to HEAD.
    const bool head_request =
        finals < reading.requests.size()
            ? reading.requests[finals].head_request
            : !reading.certain && (bytes.size() < *length || bytes.starts_with("HTTP/1.1 "));
    if (!head_request) {
      check(bytes.size() >= *length);
      bytes.remove_prefix(*length);
    }
    ++finals;
    answers.push_back(answer);
  }
  return answers;
}

void check_answers(const std::vector<Answer>& answers, const Reading& reading) {
  std::size_t finals = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer& answer = answers[i];
    if (answer.status == 100) {
      continue;
    }
    // Nothing follows an answer that closes the connection.
    if (answer.close) {
      check(i + 1 == answers.size());
    }
    if (finals < reading.requests.size()) {
      const Expected& request = reading.requests[finals];
      if (request.refused) {
        // 400, unless a head limit was hit first.
        check((answer.status == 400 || answer.status == 414 || answer.status == 431) &&
              answer.close);
      }
      if (!request.complete) {
        check(answer.close);
      }
    } else if (reading.certain) {
      // More answers than requests: only the refusal of a head that broke a
      // head limit before it was complete.
      check((answer.status == 414 || answer.status == 431) && answer.close);
    }
    ++finals;
  }
}

void set_up_once() {
  static const bool done = [] {
    corvexis::config::Config settings = corvexis::config::get_config();
    settings.llm.ollama.url = "nonet://127.0.0.1";
    settings.llm.ollama.model = "fuzz";
    corvexis::config::GLOBAL_CONFIG().replace(settings);
    return true;
  }();
  (void)done;
}

// The connection's task as the server hands it over once the protocol is
// known; unlike the server, this lets an exception escape, to be found.
net::awaitable<void> serve(net::ip::tcp::socket socket, bool with_token) {
  boost::beast::flat_buffer buffer;
  using corvexis::server::ApiAccess;
  co_await corvexis::server::serve_http1(socket, buffer, corvexis::server::answer,
                                         corvexis::server::BodyBudget::process(),
                                         with_token ? ApiAccess(kToken) : ApiAccess());
}

void check_token_answers(const std::vector<Answer>& answers, bool with_token,
                         std::string_view input) {
  const bool token_given = input.find(kToken) != std::string_view::npos;
  for (const Answer& answer : answers) {
    if (!with_token) {
      check(answer.status != 401);
    } else if (!token_given) {
      check(answer.status == 401 || answer.status == 400 || answer.status == 414 ||
            answer.status == 431 || (answer.status == 200 && answer.preflight));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  set_up_once();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool with_token = !input.empty() && input.front() == '\0';
  if (with_token) {
    input.remove_prefix(1);
  }
  // The HTTP/2 preface selects the other protocol, which has a target of its
  // own; a part of it alone is never answered.
  if (corvexis::server::sniff_protocol(input) != corvexis::server::Protocol::kHttp1) {
    return 0;
  }
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
  const int server = fds[0];
  const int client = fds[1];

  net::io_context context(1);
  net::ip::tcp::socket socket(context);
  socket.assign(net::ip::tcp::v4(), server);
  // As the server sets up an accepted socket: a write never waits.
  socket.non_blocking(true);
  bool finished = false;
  net::co_spawn(context, serve(std::move(socket), with_token),
                [&finished](std::exception_ptr error) {
                  check(!error);
                  finished = true;
                });

  std::size_t written = 0;
  bool shut = false;
  std::string received;
  int idle_rounds = 0;
  char chunk[16384];
  while (!finished) {
    bool progress = false;
    if (written < input.size()) {
      const ssize_t n = ::send(client, input.data() + written, input.size() - written,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        progress = true;
      } else if (n < 0 && errno != EAGAIN) {
        // The server has closed: the rest of the input is not wanted.
        written = input.size();
      }
    }
    // Shut down at once, so that a short input and its end arrive together.
    if (written == input.size() && !shut) {
      ::shutdown(client, SHUT_WR);
      shut = true;
      progress = true;
    }
    if (context.poll() > 0) {
      progress = true;
    }
    for (;;) {
      const ssize_t n = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) {
        break;
      }
      received.append(chunk, static_cast<std::size_t>(n));
      progress = true;
    }
    // With the whole input in and nothing left to run, a connection that has
    // not ended waits for something that never comes.
    idle_rounds = progress ? 0 : idle_rounds + 1;
    check(idle_rounds < 3);
  }
  // The task has ended with its socket closed: no descriptor of this process
  // is open under that number (nothing has opened one since). The end of the
  // stream is not awaited on the client's side: a process that looks at this
  // one's descriptors (/proc/PID/fdinfo, pidfd_getfd) holds the socket open
  // for that moment, and the end comes only after it.
  check(::fcntl(server, F_GETFD) == -1 && errno == EBADF);
  // On a socket pair a write lands in the peer's queue at once: every answer
  // is there to read.
  for (;;) {
    const ssize_t n = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) {
      break;
    }
    received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(client);

  const Reading reading = read_strictly(input);
  const std::vector<Answer> answers = split_answers(received, reading);
  check_answers(answers, reading);
  check_token_answers(answers, with_token, input);
  return 0;
}
