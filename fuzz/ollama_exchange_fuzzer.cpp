// Answers one chat exchange with arbitrary bytes, once through the built-in
// exchange and once through curl, and requires both to end alike: the same
// failure text or the same reply, after the same requests.
//
// The answers come from a fake Ollama server inside this target, on a
// loopback port of the system's choosing. The input holds the answers of
// successive connections, separated by the byte 0x1e; connections past the
// last one get the last answer again, so that a redirect to itself runs into
// the redirect limit. "$HOST" stands for the fake's "127.0.0.1:port". Each
// connection's request is read whole (head, then its content-length), then
// its answer is written and the connection closed, so every exchange ends
// once the answers run out.
//
// Inputs whose locations could lead anywhere but the fake (a host name to
// look up, another host) are skipped: the target sends nothing off this
// machine. Nothing is kept from one input to the next but the process's curl
// set-up. With SHOW_OUTCOMES set in the environment, both outcomes are printed
// for every input.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvexis/llm/ollama_client.hpp"
#include "exchange.hpp"

namespace {

namespace net = boost::asio;
using net::ip::tcp;
namespace llm = corvexis::llm;

constexpr auto nothrow = net::as_tuple(net::use_awaitable);
constexpr char kSeparator = '\x1e';
constexpr std::string_view kHostMark = "$HOST";
// More connections than any exchange makes (ten redirects and one more).
constexpr std::size_t kMaxAnswers = 12;
// What curl reads at most at once on the exchanges' settings (less one
// byte, to be safe about where its reads end).
constexpr std::size_t kCurlReadBuffer = 1023;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Whether a location value can only lead back to the fake (or nowhere) for
// either reading of it, the URL standard's and curl's. Deliberately narrow:
// no control characters, no backslash, no "//" (an authority) except after
// the fake's own address, and no http or https scheme otherwise (curl reads
// "http:name" as a host).
bool stays_here(std::string_view value, std::string_view own) {
  value = trim(value);
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return false;
    }
  }
  if (value.starts_with(own)) {
    const std::string_view rest = value.substr(own.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
  }
  if (value.find('\\') != std::string_view::npos || value.find("//") != std::string_view::npos) {
    return false;
  }
  std::size_t scheme = 0;
  while (scheme < value.size() &&
         (std::isalnum(static_cast<unsigned char>(value[scheme])) || value[scheme] == '+' ||
          value[scheme] == '-' || value[scheme] == '.')) {
    ++scheme;
  }
  if (scheme < value.size() && value[scheme] == ':') {
    const std::string_view name = value.substr(0, scheme);
    if (starts_with_ignoring_case(name, "http") &&
        (name.size() == 4 || (name.size() == 5 && lower(name[4]) == 's'))) {
      return false;
    }
  }
  return true;
}

// Every "location", in any case and anywhere, with what follows its colon on
// that line, must stay here.
bool locations_stay_here(std::string_view input, std::string_view own) {
  for (std::size_t at = 0; at + 8 <= input.size(); ++at) {
    if (!starts_with_ignoring_case(input.substr(at), "location")) {
      continue;
    }
    std::string_view line = input.substr(at + 8);
    line = line.substr(0, line.find('\n'));
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && !stays_here(line.substr(colon + 1), own)) {
      return false;
    }
  }
  return true;
}

std::string with_host(std::string_view input, const std::string& host) {
  std::string out;
  out.reserve(input.size() + 16);
  for (std::size_t at = 0; at < input.size();) {
    if (input.substr(at).starts_with(kHostMark)) {
      out += host;
      at += kHostMark.size();
    } else {
      out += input[at++];
    }
  }
  return out;
}

std::vector<std::string> split_answers(const std::string& input) {
  std::vector<std::string> answers;
  std::size_t begin = 0;
  while (answers.size() < kMaxAnswers) {
    const std::size_t end = input.find(kSeparator, begin);
    answers.push_back(input.substr(begin, end == std::string::npos ? end : end - begin));
    if (end == std::string::npos) {
      break;
    }
    begin = end + 1;
  }
  return answers;
}

// The content-length of a request head (its body follows); 0 without one.
std::size_t content_length_of(std::string_view head) {
  std::size_t length = 0;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    if (starts_with_ignoring_case(line, "content-length:")) {
      length = std::strtoull(std::string(trim(line.substr(15))).c_str(), nullptr, 10);
    }
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
  }
  return length;
}

// The fake server of one input: answers connections in order and records
// each request as received.
// The fake's listening socket, one for the whole run: the connections that
// the fake closes first wait out TIME_WAIT on its one port, where a listener
// per input would leave them on a new port each time and use up the
// machine's ports within minutes. Each input listens on a duplicate of it in
// its own event loop; none is left waiting between inputs (see drain). -1
// when it cannot be had.
int shared_listener() {
  static const int listener = [] {
    try {
      net::io_context io;
      tcp::acceptor acceptor(io, {net::ip::make_address_v4("127.0.0.1"), 0});
      return acceptor.release();
    } catch (const boost::system::system_error&) {
      return -1;
    }
  }();
  return listener;
}

struct Fake {
  Fake(net::io_context& io, int listener) : acceptor(io, tcp::v4(), ::dup(listener)) {}

  // Closes connections that reached the listener but were never accepted
  // (there should be none once both exchanges have ended).
  void drain() {
    boost::system::error_code ec;
    acceptor.non_blocking(true, ec);
    while (!ec) {
      tcp::socket stray(acceptor.get_executor());
      acceptor.accept(stray, ec);
    }
  }

  net::awaitable<void> serve(tcp::socket socket, std::string answer) {
    std::string request;
    auto [ec, head_end] =
        co_await net::async_read_until(socket, net::dynamic_buffer(request), "\r\n\r\n", nothrow);
    if (!ec) {
      const std::size_t whole = head_end + content_length_of(request.substr(0, head_end));
      if (request.size() < whole) {
        std::tie(ec, std::ignore) =
            co_await net::async_read(socket, net::dynamic_buffer(request),
                                     net::transfer_exactly(whole - request.size()), nothrow);
      }
    }
    requests.push_back(ec ? "(unread: " + request + ")" : request);
    // The answer and the close in one go, before the client (on this same
    // thread) can act on the answer: the fake closes first, so the
    // connection's TIME_WAIT is on the fake's port, not on a client port.
    // An answer is a few KiB at most and the socket takes it whole.
    boost::system::error_code ignored;
    if (!ec) {
      net::write(socket, net::buffer(answer), ignored);
    }
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    --serving;
  }

  net::awaitable<void> accept_all() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(nothrow);
      if (ec) {
        co_return;
      }
      const std::string& answer = answers[std::min(connections, answers.size() - 1)];
      ++connections;
      ++serving;
      net::co_spawn(acceptor.get_executor(), serve(std::move(socket), answer), net::detached);
    }
  }

  tcp::acceptor acceptor;
  std::vector<std::string> answers;
  std::size_t connections = 0;
  std::size_t serving = 0;
  std::vector<std::string> requests;
};

// What a run shows: the failure text or the reply, and the requests made.
struct Seen {
  std::string outcome;
  std::vector<std::string> requests;
};

Seen run(net::io_context& io, Fake& fake, bool curl) {
  llm::detail::use_curl_only(curl);
  fake.connections = 0;
  fake.requests.clear();
  std::optional<std::string> outcome;
  const std::string base =
      "http://127.0.0.1:" + std::to_string(fake.acceptor.local_endpoint().port());
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto client = llm::OllamaClient::create(base, "m");
        if (!client) {
          outcome = "(set-up failed: " + client.error().message + ")";
          co_return;
        }
        auto answer = co_await client->send_chat(
            {{llm::Role::kSystem, "Helpful assistant"}, {llm::Role::kUser, "hi"}});
        if (!answer) {
          outcome = "failure: " + answer.error().message;
        } else if (auto text = answer->reply_text()) {
          outcome = "reply: " + *text;
        } else {
          outcome = "no text";
        }
      },
      net::detached);
  // Until the exchange has ended and the fake has closed every connection.
  while (!outcome || fake.serving > 0) {
    io.run_one();
  }
  return Seen{*outcome, fake.requests};
}

[[noreturn]] void differ(const Seen& direct, const Seen& curl) {
  std::fprintf(stderr, "direct: %s\ncurl:   %s\n", direct.outcome.c_str(), curl.outcome.c_str());
  std::fprintf(stderr, "requests: %zu direct, %zu curl\n", direct.requests.size(),
               curl.requests.size());
  for (std::size_t i = 0; i < std::max(direct.requests.size(), curl.requests.size()); ++i) {
    std::fprintf(stderr, "-- %zu direct:\n%s\n-- %zu curl:\n%s\n", i,
                 i < direct.requests.size() ? direct.requests[i].c_str() : "(none)", i,
                 i < curl.requests.size() ? curl.requests[i].c_str() : "(none)");
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As the program does: a write to a connection the other end has closed
  // is an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // The machine's proxy settings would send the exchanges elsewhere.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int listener = shared_listener();
  if (listener < 0) {
    return 0;  // no loopback port to be had: nothing to compare
  }
  net::io_context io;
  std::optional<Fake> fake;
  try {
    fake.emplace(io, listener);
  } catch (const boost::system::system_error&) {
    return 0;  // out of descriptors: nothing to compare
  }
  const std::string host = "127.0.0.1:" + std::to_string(fake->acceptor.local_endpoint().port());
  const std::string input =
      with_host(std::string_view(reinterpret_cast<const char*>(data), size), host);
  if (!locations_stay_here(input, "http://" + host)) {
    return -1;
  }
  fake->answers = split_answers(input);
  // A head line that begins with a NUL makes curl drop the rest of what one
  // read brought (up to its buffer of 1 KiB): longer answers end one way or
  // another depending on how they arrive.
  for (const std::string& answer : fake->answers) {
    if (answer.size() > kCurlReadBuffer &&
        answer.find(std::string_view("\n\0", 2)) != std::string::npos) {
      return -1;
    }
  }
  net::co_spawn(io, fake->accept_all(), net::detached);
  const Seen direct = run(io, *fake, false);
  const Seen curl = run(io, *fake, true);
  llm::detail::use_curl_only(false);
  fake->drain();
  if (std::getenv("SHOW_OUTCOMES") != nullptr) {
    std::fprintf(stderr, "direct: %s (%zu)\ncurl:   %s (%zu)\n", direct.outcome.c_str(),
                 direct.requests.size(), curl.outcome.c_str(), curl.requests.size());
  }
  if (direct.outcome != curl.outcome || direct.requests != curl.requests) {
    differ(direct, curl);
  }
  return 0;
}
