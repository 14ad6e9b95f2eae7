// The HTTP/1.1 request corpus (llhttp's request tables, smuggler's
// Transfer-Encoding gadgets, http-garden's payloads) sent through the
// connection over a socket pair. Each input is read beside it the way RFC 9112
// reads it, with this server's choice where the RFC leaves one (see
// ReadAsRfc9112 below); the server's answers must be exactly the answers to
// the requests so read, in order, possibly cut short by one 400 that closes
// the connection. An answer to bytes that belong to a body cannot pass.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "corvexis/support/text.hpp"
#include "corvexis/testing/conformance_data.hpp"
#include "corvexis/testing/http_answers.hpp"
#include "request_parser.hpp"
#include "request_target.hpp"
#include "router.hpp"

namespace corvexis::server {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;

const fs::path kCorpus = fs::path(CORVEXIS_CONFORMANCE_DIR) / "http1";

// ---------------------------------------------------------------------------
// The inputs.

struct Input {
  std::string name;
  std::string bytes;
};

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The rows of a TSV file, comment lines left out.
std::vector<std::vector<std::string>> tsv_rows(const fs::path& path) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(corvexis::testing::read_bytes(path));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') {
      continue;
    }
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab = line.find('\t'); tab != std::string::npos;
         tab = line.find('\t', start)) {
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    fields.push_back(line.substr(start));
    rows.push_back(std::move(fields));
  }
  return rows;
}

// An llhttp test input as its md-test turns it into bytes (SOURCE.md).
std::string llhttp_bytes(std::string text) {
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  std::string joined;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
    } else if (text[i] == '\n') {
      joined += "\r\n";
    } else {
      joined += text[i];
    }
  }
  std::string out;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] != '\\' || i + 1 == joined.size()) {
      out += joined[i];
      continue;
    }
    const char e = joined[i + 1];
    const std::string_view simple = "rntf";
    if (const std::size_t k = simple.find(e); k != std::string_view::npos) {
      out += "\r\n\t\f"[k];
      ++i;
    } else if (e == 'x' && i + 3 < joined.size()) {
      out += static_cast<char>(std::stoi(joined.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else if (e >= '0' && e <= '7') {
      std::size_t digits = 1;
      while (digits < 3 && i + 1 + digits < joined.size() && joined[i + 1 + digits] >= '0' &&
             joined[i + 1 + digits] <= '7') {
        ++digits;
      }
      out += static_cast<char>(std::stoi(joined.substr(i + 1, digits), nullptr, 8));
      i += digits;
    } else {
      out += joined[i];
    }
  }
  return out;
}

std::vector<Input> llhttp_inputs() {
  std::vector<Input> inputs;
  for (const auto& entry : fs::directory_iterator(kCorpus / "llhttp")) {
    if (entry.path().extension() != ".md") {
      continue;
    }
    const std::string file = entry.path().stem().string();
    std::istringstream in(corvexis::testing::read_bytes(entry.path()));
    std::string heading;
    bool request = false;
    std::map<std::string, int> seen;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("#")) {
        heading = line.substr(line.find_first_not_of("# "));
      } else if (line.starts_with("<!-- meta=")) {
        const std::string meta = line.substr(10, line.rfind(" -->") - 10);
        request = nlohmann::json::parse(meta).value("type", "").starts_with("request");
      } else if (line == "```http" && request) {
        std::string text;
        for (std::string body; std::getline(in, body) && body != "```";) {
          text += body + "\n";
        }
        const int n = ++seen[heading];
        inputs.push_back({"llhttp/" + file + ": " + heading +
                              (n > 1 ? " (" + std::to_string(n) + ")" : std::string()),
                          llhttp_bytes(text)});
        request = false;
      }
    }
  }
  return inputs;
}

// smuggler's request template around each gadget, with a body that frames
// differently by Content-Length and by chunked coding: by the length it ends
// inside the first chunk, by the chunks a request of its own follows.
std::vector<Input> smuggler_inputs() {
  std::vector<Input> inputs;
  const std::string body = "3\r\nabc\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const auto& row : tsv_rows(kCorpus / "smuggler" / "gadgets.tsv")) {
    inputs.push_back({"smuggler/" + row.at(0),
                      "POST /chat?cb=1 HTTP/1.1\r\n" + from_hex(row.at(1)) +
                          "\r\nHost: a\r\nUser-Agent: x\r\n"
                          "Content-type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
                          "Content-Length: 5\r\n\r\n" +
                          body});
  }
  return inputs;
}

std::vector<Input> http_garden_inputs() {
  std::vector<Input> inputs;
  for (const auto& row : tsv_rows(kCorpus / "http-garden" / "payloads.tsv")) {
    std::string bytes;
    for (std::size_t i = 2; i < row.size(); ++i) {
      bytes += from_hex(row[i]);
    }
    inputs.push_back({"http-garden/" + row.at(0) + " " + row.at(1), bytes});
  }
  return inputs;
}

// ---------------------------------------------------------------------------
// RFC 9112 beside the server.

struct Answer {
  unsigned status = 0;
  // The body a chat request was read with (the stand-in handler echoes it).
  std::string body;
  bool operator==(const Answer&) const = default;
};

struct Reading {
  std::vector<Answer> answers;
  // The reading ends in a fault the server must refuse: 400 and close.
  bool refused = false;
  std::string why;
  // Whether each answer is to a HEAD request (its body is not sent).
  std::vector<bool> to_head;
};

bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (!is_tchar(c)) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), text::to_ascii_lower);
  return out;
}

// The elements of a comma-separated list, trimmed, empty ones left out.
std::vector<std::string> list_of(std::string_view value) {
  std::vector<std::string> items;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view item = text::trim_spaces_and_tabs(value.substr(0, comma));
    if (!item.empty()) {
      items.emplace_back(item);
    }
    if (comma == std::string_view::npos) {
      return items;
    }
    value.remove_prefix(comma + 1);
  }
}

struct Field {
  std::string name;  // lower case
  std::string value;
};

// A field line without its CRLF: name ":" OWS value OWS, the value of
// visible characters, obs-text, spaces and tabs only (RFC 9110 section 5.5).
std::optional<Field> field_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
    return std::nullopt;
  }
  const std::string_view value = text::trim_spaces_and_tabs(line.substr(colon + 1));
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      return std::nullopt;
    }
  }
  return Field{lower(line.substr(0, colon)), std::string(value)};
}

// Reads lines that end in CRLF; nullopt at the end of the input, and `bare`
// set at a line that does not (a bare LF, or a CR inside the line).
std::optional<std::string_view> crlf_line(std::string_view in, std::size_t& at, bool& bare) {
  const std::size_t lf = in.find('\n', at);
  const std::size_t cr = in.find('\r', at);
  if (cr != std::string_view::npos && (lf == std::string_view::npos || cr + 1 < lf)) {
    // A CR that is not right before the line's LF.
    if (cr + 1 < in.size() || lf != std::string_view::npos) {
      bare = true;
    }
    return std::nullopt;
  }
  if (lf == std::string_view::npos) {
    return std::nullopt;
  }
  if (lf == at || in[lf - 1] != '\r') {
    bare = true;
    return std::nullopt;
  }
  const std::string_view line = in.substr(at, lf - 1 - at);
  at = lf + 1;
  return line;
}

enum class BodyEnd { kComplete, kCut, kFaulty };

// A chunked body from `at` (RFC 9112 section 7.1): its data, where it ends.
BodyEnd chunked_body(std::string_view in, std::size_t& at, std::string& data) {
  for (;;) {
    bool bare = false;
    const std::optional<std::string_view> line = crlf_line(in, at, bare);
    if (!line) {
      return bare ? BodyEnd::kFaulty : BodyEnd::kCut;
    }
    std::size_t digits = 0;
    std::uint64_t size = 0;
    while (digits < line->size() && std::isxdigit(static_cast<unsigned char>((*line)[digits]))) {
      if (size >> 60 != 0) {
        return BodyEnd::kFaulty;
      }
      size = size * 16 +
             static_cast<std::uint64_t>(std::stoi(std::string(1, (*line)[digits]), nullptr, 16));
      ++digits;
    }
    // chunk-ext = *( BWS ";" BWS ext-name [ BWS "=" BWS ext-value ] ): this
    // server takes none with white space in it, and no quoted value (pinned
    // by the cases that have them).
    std::string_view ext = line->substr(digits);
    if (digits == 0) {
      return BodyEnd::kFaulty;
    }
    while (!ext.empty()) {
      if (ext.front() != ';') {
        return BodyEnd::kFaulty;
      }
      ext.remove_prefix(1);
      const std::size_t end = ext.find(';');
      const std::string_view one = ext.substr(0, end);
      const std::size_t equals = one.find('=');
      if (!is_token(one.substr(0, equals)) ||
          (equals != std::string_view::npos && !is_token(one.substr(equals + 1)))) {
        return BodyEnd::kFaulty;
      }
      ext.remove_prefix(one.size());
    }
    if (size == 0) {
      // Trailer fields, then the empty line.
      for (;;) {
        const std::optional<std::string_view> trailer = crlf_line(in, at, bare);
        if (!trailer) {
          return bare ? BodyEnd::kFaulty : BodyEnd::kCut;
        }
        if (trailer->empty()) {
          return BodyEnd::kComplete;
        }
        if (!field_line(*trailer)) {
          return BodyEnd::kFaulty;
        }
      }
    }
    if (in.size() - at < size) {
      return BodyEnd::kCut;
    }
    data += in.substr(at, size);
    at += size;
    if (in.size() - at < 2) {
      return in.substr(at) == "" || in.substr(at) == "\r" ? BodyEnd::kCut : BodyEnd::kFaulty;
    }
    if (in.substr(at, 2) != "\r\n") {
      return BodyEnd::kFaulty;
    }
    at += 2;
  }
}

// The input read as RFC 9112 reads it, with this server's choices where the
// RFC leaves one:
// - empty lines (CRLF or a bare LF) before a request line are skipped;
// - a head's lines must end in CRLF (a bare LF, or a CR elsewhere, is refused);
// - a field line that begins with white space (obs-fold) is refused as soon
//   as it is seen;
// - a "transfer-encoding" other than exactly "chunked", one in HTTP/1.0, and
//   one beside a "content-length" are refused (RFC 9112 section 6.1 allows
//   that; an unknown coding would earn 501 by its SHOULD, the server says
//   400, since it cannot find the body's end);
// - HTTP/1.2 to HTTP/1.9 are HTTP/1.1; a request target and "host" follow
//   their grammar (request_target.hpp);
// - a request that is not answered by reading its body (all but POST /chat)
//   closes the connection after its answer when it has a body.
Reading read_as_rfc9112(std::string_view in) {
  Reading reading;
  std::size_t at = 0;
  const auto refuse = [&reading](std::string why) {
    reading.refused = true;
    reading.why = std::move(why);
    return reading;
  };
  for (;;) {
    while (at < in.size() && (in[at] == '\n' || in.substr(at, 2) == "\r\n")) {
      at += in[at] == '\n' ? 1 : 2;
    }
    if (at == in.size()) {
      return reading;
    }
    // Every line of the head, as the server's head scanner cuts them (at LF).
    std::vector<std::string_view> lines;
    std::size_t head_end = std::string_view::npos;
    for (std::size_t line_at = at;;) {
      const std::size_t lf = in.find('\n', line_at);
      if (lf == std::string_view::npos) {
        break;
      }
      std::string_view line = in.substr(line_at, lf - line_at);
      const bool crlf = !line.empty() && line.back() == '\r';
      if (crlf) {
        line.remove_suffix(1);
      }
      if (!lines.empty() && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        return refuse("obs-fold");
      }
      if (!crlf || line.find('\r') != std::string_view::npos) {
        // Refused once the head is complete; what comes first decides.
        lines.push_back("\r");
      } else {
        lines.push_back(line);
      }
      line_at = lf + 1;
      if (line.empty() && lines.size() > 1) {
        head_end = line_at;
        break;
      }
    }
    if (head_end == std::string_view::npos) {
      // The client left inside the head: nothing to answer.
      return reading;
    }
    for (const std::string_view line : lines) {
      if (line == "\r") {
        return refuse("a head line without its CRLF");
      }
    }
    // request-line = method SP request-target SP HTTP-version
    const std::string_view request_line = lines.front();
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
        request_line.find(' ', sp2 + 1) != std::string_view::npos) {
      return refuse("request line");
    }
    const std::string_view method = request_line.substr(0, sp1);
    const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = request_line.substr(sp2 + 1);
    if (!is_token(method) || !is_request_target(target) || version.size() != 8 ||
        !version.starts_with("HTTP/1.") || !std::isdigit(static_cast<unsigned char>(version[7]))) {
      return refuse("request line");
    }
    const bool http10 = version[7] == '0';
    std::vector<Field> fields;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      std::optional<Field> field = field_line(lines[i]);
      if (!field) {
        return refuse("field line");
      }
      fields.push_back(std::move(*field));
    }
    int hosts = 0;
    std::optional<std::string> length;
    std::vector<std::string> codings;
    bool has_codings = false;
    bool close = false;
    bool keep_alive = false;
    bool expect_continue = false;
    for (const Field& field : fields) {
      if (field.name == "host") {
        ++hosts;
        if (!is_host_value(field.value)) {
          return refuse("host");
        }
      } else if (field.name == "content-length") {
        if (field.value.empty() ||
            field.value.find_first_not_of("0123456789") != std::string::npos ||
            (length && *length != field.value)) {
          return refuse("content-length");
        }
        length = field.value;
      } else if (field.name == "transfer-encoding") {
        has_codings = true;
        for (std::string& coding : list_of(field.value)) {
          codings.push_back(lower(coding));
        }
      } else if (field.name == "connection") {
        for (const std::string& option : list_of(field.value)) {
          close |= lower(option) == "close";
          keep_alive |= lower(option) == "keep-alive";
        }
      } else if (field.name == "expect") {
        expect_continue |= lower(field.value) == "100-continue";
      }
    }
    if (hosts > 1 || (!http10 && hosts == 0)) {
      return refuse("host count");
    }
    if (has_codings && (http10 || length || codings != std::vector<std::string>{"chunked"})) {
      return refuse("transfer-encoding");
    }
    if (length && length->size() > 18) {
      return refuse("content-length too large");
    }
    const std::uint64_t body_length = length ? std::stoull(*length) : 0;
    const bool has_body = has_codings || body_length > 0;
    const bool persistent = http10 ? keep_alive && !close : !close;

    const std::string origin = origin_form(target);
    const Dispatch dispatch = route(method, origin);
    at = head_end;
    if (!may_wait(dispatch)) {
      reading.answers.push_back({answer_now(dispatch).status, {}});
      reading.to_head.push_back(dispatch.head);
      if (has_body || !persistent) {
        return reading;
      }
      continue;
    }
    // POST /chat: the stand-in handler reads the whole body.
    if (expect_continue && !http10 && has_body) {
      reading.answers.push_back({100, {}});
      reading.to_head.push_back(false);
    }
    std::string body;
    BodyEnd end = BodyEnd::kComplete;
    if (has_codings) {
      end = chunked_body(in, at, body);
    } else if (in.size() - at < body_length) {
      end = BodyEnd::kCut;
    } else {
      body = in.substr(at, body_length);
      at += body_length;
    }
    if (end != BodyEnd::kComplete) {
      // The handler fails to read the body: 400, and the connection closes
      // with the body left unread.
      reading.answers.push_back({400, {}});
      reading.to_head.push_back(false);
      return reading;
    }
    reading.answers.push_back({200, body});
    reading.to_head.push_back(false);
    if (!persistent) {
      return reading;
    }
  }
}

// ---------------------------------------------------------------------------
// The server.

// Stands in for the chat handler: reads the whole body and echoes it.
net::awaitable<Response> echo_body(const Dispatch&, Request request) {
  std::string body;
  for (;;) {
    const BodyChunk chunk = co_await request.body();
    if (!chunk) {
      co_return Response{400, {{"content-length", "0"}}, {}};
    }
    if (chunk->empty()) {
      break;
    }
    body += *chunk;
  }
  Response response{200, {{"content-length", std::to_string(body.size())}}, std::move(body)};
  co_return response;
}

struct Served {
  std::vector<Answer> answers;
  // Whether the last answer said "connection: close".
  bool said_close = false;
  // Whether the server ended the connection by itself.
  bool ended = false;
  std::string bytes;
};

// The answers in what the server sent; bodies by their content-length, none
// for an answer to HEAD (by the reading's order) or a 1xx.
std::vector<Answer> split_answers(std::string_view bytes, const std::vector<bool>& to_head,
                                  bool& said_close) {
  const corvexis::testing::SplitAnswers split = corvexis::testing::split_answers(
      bytes, [&to_head](std::size_t i) { return i < to_head.size() && to_head[i]; });
  std::vector<Answer> answers;
  for (const auto& sent : split.answers) {
    Answer answer;
    answer.status = sent.status;
    said_close = sent.header("connection") == "close";
    if (answer.status == 200 && !sent.body.empty() && sent.body != R"({"status":"ok"})") {
      answer.body = sent.body;
    }
    answers.push_back(std::move(answer));
  }
  if (!split.rest.empty()) {
    answers.push_back({0, split.rest});
  }
  return answers;
}

Served serve(std::string_view input, const std::vector<bool>& to_head) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  EXPECT_EQ(::send(fds[1], input.data(), input.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(input.size()));
  ::shutdown(fds[1], SHUT_WR);
  net::io_context context;
  net::ip::tcp::socket socket(context);
  socket.assign(net::ip::tcp::v4(), fds[0]);
  bool finished = false;
  net::co_spawn(context, serve_connection(std::move(socket), echo_body),
                [&finished](std::exception_ptr) { finished = true; });
  // A connection that does not end by itself fails the case; the deadline
  // only bounds the test.
  context.run_for(2s);
  Served served;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fds[1], chunk, sizeof chunk, 0);
    if (n <= 0) {
      served.ended = n == 0 && finished;
      break;
    }
    served.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[1]);
  served.answers = split_answers(served.bytes, to_head, served.said_close);
  return served;
}

// ---------------------------------------------------------------------------

std::string show(const std::vector<Answer>& answers) {
  std::string out = "{";
  for (const Answer& answer : answers) {
    out += " " + std::to_string(answer.status);
    if (!answer.body.empty()) {
      out += "[" + std::to_string(answer.body.size()) + " bytes]";
    }
  }
  return out + " }";
}

// Cases where the server refuses a request that the reading above lets it
// take: the refusal comes at the request counted here (0 is the first), and
// why. None at present: every choice the server makes is in the reading.
const std::map<std::string, std::pair<std::size_t, std::string_view>, std::less<>> kStricter = {};

#define SKIP_WITHOUT_DATA()                                                   \
  if (!fs::is_directory(kCorpus)) {                                           \
    CORVEXIS_MISSING_CONFORMANCE_DATA(                                        \
        "HTTP/1.1 conformance data missing under " CORVEXIS_CONFORMANCE_DIR); \
  }

void check(const Input& input, std::set<std::string>& stricter_seen) {
  SCOPED_TRACE(input.name);
  const Reading reading = read_as_rfc9112(input.bytes);
  const Served served = serve(input.bytes, reading.to_head);
  EXPECT_TRUE(served.ended) << "the connection was left open";
  const std::vector<Answer>& got = served.answers;
  std::vector<Answer> want = reading.answers;
  if (reading.refused) {
    want.push_back({400, {}});
  }
  const bool refusal_last = !got.empty() && (got.back().status == 400 || got.back().status == 414 ||
                                             got.back().status == 431);
  if (got == want) {
    if (reading.refused) {
      EXPECT_TRUE(served.said_close) << "a refusal that keeps the connection";
    }
    EXPECT_EQ(kStricter.count(input.name), 0u) << "pinned as stricter, but is not";
    return;
  }
  // Stricter than the RFC: the answers the RFC reading gives, cut short by a
  // refusal that closes the connection.
  const std::size_t kept = got.size() - 1;
  const bool cut_short = refusal_last && served.said_close && kept < want.size() &&
                         std::equal(got.begin(), got.end() - 1, want.begin());
  const auto pinned = kStricter.find(input.name);
  if (cut_short && pinned != kStricter.end() && pinned->second.first == kept) {
    stricter_seen.insert(input.name);
    return;
  }
  ADD_FAILURE() << "got " << show(got) << (served.said_close ? " and close" : "")
                << ", RFC 9112 reads " << show(want)
                << (reading.refused ? " (" + reading.why + ")" : "")
                << (cut_short ? "\n  stricter; to pin: {\"" + input.name + "\", {" +
                                    std::to_string(kept) + ", \"why\"}},"
                              : "");
}

TEST(Http1Corpus, EveryInputIsFramedAsRfc9112ReadsItOrRefused) {
  SKIP_WITHOUT_DATA();
  std::vector<Input> inputs = llhttp_inputs();
  const std::size_t llhttp = inputs.size();
  std::vector<Input> more = smuggler_inputs();
  const std::size_t smuggler = more.size();
  inputs.insert(inputs.end(), more.begin(), more.end());
  more = http_garden_inputs();
  const std::size_t garden = more.size();
  inputs.insert(inputs.end(), more.begin(), more.end());
  // What SOURCE.md counts.
  EXPECT_EQ(llhttp, 149u);
  EXPECT_EQ(smuggler, 668u);
  EXPECT_EQ(garden, 74u);
  std::set<std::string> stricter_seen;
  for (const Input& input : inputs) {
    check(input, stricter_seen);
  }
  for (const auto& [name, why] : kStricter) {
    EXPECT_EQ(stricter_seen.count(name), 1u) << "pinned, but not met: " << name;
  }
}

}  // namespace
}  // namespace corvexis::server
