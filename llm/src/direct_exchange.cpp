#include "direct_exchange.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <utility>

#include "corvexis/url/url.hpp"
#include "curl_exchange.hpp"
#include "curl_url.hpp"
#include "response_reader.hpp"

namespace corvexis::llm::detail {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

constexpr auto nothrow = net::as_tuple(net::use_awaitable);

// The buffer that waits for the answer is part of every exchange in flight,
// so it is small; what follows it is read through a larger one on the stack.
constexpr std::size_t kWaitBufferSize = 512;
constexpr std::size_t kReadBufferSize = 16 * 1024;
// Reads in a row before the event loop gets its turn again.
constexpr int kReadsPerWakeUp = 16;

// The IP address that a URL's host names ("[...]" for IPv6, else IPv4
// digits); none for a host name.
std::optional<net::ip::address> address_of(std::string_view host) {
  boost::system::error_code ec;
  net::ip::address address;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    address = net::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  } else {
    address = net::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) {
    return std::nullopt;
  }
  return address;
}

// The address and port of a URL served directly.
std::optional<tcp::endpoint> endpoint_of(const url::Url& url) {
  if (url.scheme() != "http" || url.has_credentials()) {
    return std::nullopt;
  }
  // A fragment or an empty query is written differently by curl; it keeps
  // those.
  const std::string& href = url.href();
  if (href.find('#') != std::string::npos ||
      (url.search().empty() && href.find('?') != std::string::npos)) {
    return std::nullopt;
  }
  const std::optional<net::ip::address> address = address_of(url.hostname());
  const std::optional<std::uint16_t> port = url.port_or_default();
  if (!address || !port) {
    return std::nullopt;
  }
  return tcp::endpoint(*address, *port);
}

// The address and port of a redirect's URL that is served directly.
std::optional<tcp::endpoint> endpoint_of(const CurlUrl& url) {
  if (url.scheme != "http" || !url.plain || (url.query && url.query->empty())) {
    return std::nullopt;
  }
  const std::optional<net::ip::address> address = address_of(url.host);
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);
  if (!address || error != std::errc() || end != url.port.data() + url.port.size() || port == 0 ||
      port > 65535) {
    return std::nullopt;
  }
  return tcp::endpoint(*address, static_cast<std::uint16_t>(port));
}

// A request after a redirect: curl's URL for it and where it goes.
struct NextHop {
  CurlUrl url;
  tcp::endpoint endpoint;
  std::string target;  // the request line's
  std::string host;    // the host field's

  NextHop(CurlUrl next, const tcp::endpoint& to) : url(std::move(next)), endpoint(to) {
    target = url.path;
    if (url.query) {
      target += '?';
      target += *url.query;
    }
    host = url.host;
    if (url.port != "80") {
      host += ':';
      host += url.port;
    }
  }
};

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const auto group = static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) << 16 |
                                             static_cast<unsigned char>(bytes[at + 1]) << 8 |
                                             static_cast<unsigned char>(bytes[at + 2]));
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += kDigits[(group >> 6) & 63];
    out += kDigits[group & 63];
  }
  if (const std::size_t left = bytes.size() - at; left > 0) {
    unsigned group = static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) << 16);
    if (left == 2) {
      group |= static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1]) << 8);
    }
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += left == 2 ? kDigits[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Where one request ended.
enum class Ending { kAnswered, kErrorStatus, kRedirected, kFailed, kCancelled };

// How much of a followed redirect is read before the next request, as curl
// reads it. A connection that is to close after the answer (see
// ResponseReader::closes), or whose body has neither a length nor chunks, is
// left at once, except that chunks must begin to arrive before it closes.
// Otherwise the whole body is read and dropped; a length cut short by the
// close still ends it, broken or unfinished chunks fail the exchange.
enum class RedirectBody { kNone, kFirstByte, kWhole };

struct Reading {
  Ending ending = Ending::kFailed;
  bool settled = false;  // the ending is decided, nothing more is read
  RedirectBody redirect = RedirectBody::kNone;
};

// Takes bytes that arrived; false once the answer is settled (complete,
// broken, an error status, a redirect to follow) or the reader stopped.
bool take(std::string_view bytes, ResponseReader& reader, Reading& reading) {
  while (!bytes.empty()) {
    if (reading.redirect == RedirectBody::kFirstByte) {
      reading.ending = Ending::kRedirected;
      reading.settled = true;
      return false;
    }
    const bool was_head = !reader.head_complete();
    bytes.remove_prefix(reader.read(bytes));
    if (was_head && reader.head_complete()) {
      // An error status is all there is to know: its body is not wanted.
      const int status = reader.status();
      if (is_error_status(status)) {
        reading.ending = Ending::kErrorStatus;
        reading.settled = true;
        return false;
      }
      if (is_followed_redirect(status) && !reader.location().empty()) {
        if (reader.closes() || (!reader.chunked() && !reader.has_length())) {
          if (!reader.chunked()) {
            reading.ending = Ending::kRedirected;
            reading.settled = true;
            return false;
          }
          reading.redirect = RedirectBody::kFirstByte;
          continue;
        }
        reading.redirect = RedirectBody::kWhole;
        reader.skip_body();
      } else if (reader.foreign_coding()) {
        // A body in a coding never asked for is not read.
        reading.ending = Ending::kFailed;
        reading.settled = true;
        return false;
      }
    }
    if (reader.stage() != ResponseReader::Stage::kHead &&
        reader.stage() != ResponseReader::Stage::kBody) {
      return false;
    }
  }
  return true;
}

// Reads what has arrived after `first` bytes landed in the wait buffer, until
// the socket has nothing more for now (true) or the answer is settled or the
// connection ended (false).
bool read_arrived(int fd, std::string_view first, ResponseReader& reader, Reading& reading) {
  if (!take(first, reader, reading)) {
    return false;
  }
  std::array<char, kReadBufferSize> buffer;
  for (int reads = 0; reads < kReadsPerWakeUp; ++reads) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      if (!take(std::string_view(buffer.data(), static_cast<std::size_t>(n)), reader, reading)) {
        return false;
      }
    } else if (n == 0) {
      reader.read_end();
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;
    } else if (errno != EINTR) {
      return false;  // the reader's stage says where it broke
    }
  }
  return true;
}

// The ending of a request whose reading stopped without settling it: at the
// connection's end, at a read error, or where the reader stopped.
Ending ending_of(const ResponseReader& reader, const Reading& reading) {
  using Stage = ResponseReader::Stage;
  if (reading.settled) {
    return reading.ending;
  }
  // A connection that ends in a redirect's head, after its location, ends
  // the answer (unless chunks were announced): curl follows it.
  if (reader.closed_in_head() && is_followed_redirect(reader.status()) &&
      !reader.location().empty() && !reader.chunked()) {
    return Ending::kRedirected;
  }
  switch (reading.redirect) {
    case RedirectBody::kFirstByte:
      return Ending::kFailed;
    case RedirectBody::kWhole:
      // A length cut short by the close (the only way that body breaks)
      // still ends it; chunks must be whole.
      return reader.stage() == Stage::kDone ||
                     (reader.stage() == Stage::kFailedInBody && !reader.chunked())
                 ? Ending::kRedirected
                 : Ending::kFailed;
    case RedirectBody::kNone:
      break;
  }
  return reader.stage() == Stage::kDone ? Ending::kAnswered : Ending::kFailed;
}

// The cancellation that the caller may have asked for meanwhile.
bool cancelled(const net::cancellation_state& state) {
  return state.cancelled() != net::cancellation_type::none;
}

}  // namespace

bool reaches_directly(const url::Url& url) { return endpoint_of(url).has_value(); }

std::string request_head(std::string_view path, std::string_view query, std::string_view host,
                         const HttpRequest& request, bool get, bool credentials) {
  return request_head(path, query, host, request, get, credentials, false);
}

std::string request_head(std::string_view path, std::string_view query, std::string_view host,
                         const HttpRequest& request, bool get, bool credentials, bool http10) {
  std::string head;
  head.reserve(160);
  head += get ? "GET " : "POST ";
  head += path;
  head += query;
  head += http10 ? " HTTP/1.0\r\nHost: " : " HTTP/1.1\r\nHost: ";
  head += host;
  head += "\r\n";
  if (credentials && (request.username || request.password)) {
    std::string pair = request.username.value_or("");
    pair += ':';
    pair += request.password.value_or("");
    head += "Authorization: Basic ";
    head += base64(pair);
    head += "\r\n";
  }
  for (const char* field : kFixedFields) {
    head += field;
    head += "\r\n";
  }
  if (!get) {
    head += "Content-Length: ";
    head += std::to_string(request.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

namespace {

// Opens the connection of a hop (the first when `redirected` is null) on
// `socket` and sends its request: false when either fails or the caller
// cancelled meanwhile.
net::awaitable<bool> open_and_send(tcp::socket& socket, const url::Url& first,
                                   const NextHop* redirected, const HttpRequest& request, bool get,
                                   bool http10, const net::cancellation_state& cancel) {
  const tcp::endpoint endpoint = redirected ? redirected->endpoint : *endpoint_of(first);
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          IPPROTO_TCP);
  if (fd < 0) {
    co_return false;
  }
  boost::system::error_code ec;
  socket.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);  // still this hop's alone: the socket did not take it
    co_return false;
  }
  if (cancelled(cancel)) {
    co_return false;
  }
  // The request goes out as soon as the connection is made, often before
  // connect's answer is back on loopback: a send on a socket still
  // connecting takes nothing and the rest waits for the socket to be
  // writable; a connection that fails shows in the send.
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 &&
      errno != EINPROGRESS) {
    co_return false;
  }
  // Credentials go only to the host and port of the first request.
  const bool credentials = !redirected || (redirected->url.host == first.hostname() &&
                                           redirected->endpoint.port() == first.port_or_default());
  const std::string head = redirected ? request_head(redirected->target, "", redirected->host,
                                                     request, get, credentials, http10)
                                      : request_head(first.pathname(), first.search(), first.host(),
                                                     request, get, credentials);
  std::string_view body = get ? std::string_view() : std::string_view(request.body);
  // The head and the body in one call, the rest (if any) when the socket
  // takes it.
  std::array<iovec, 2> parts = {iovec{const_cast<char*>(head.data()), head.size()},
                                iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = body.empty() ? 1 : 2;
  ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    sent = 0;
  }
  if (sent < 0 || cancelled(cancel)) {
    co_return false;
  }
  const auto done = static_cast<std::size_t>(sent);
  std::string_view head_left = std::string_view(head).substr(std::min(done, head.size()));
  std::string_view body_left =
      body.substr(done > head.size() ? done - head.size() : std::size_t{0});
  if (head_left.empty() && body_left.empty()) {
    co_return true;
  }
  std::array<net::const_buffer, 2> rest = {net::buffer(head_left), net::buffer(body_left)};
  std::tie(ec, std::ignore) = co_await net::async_write(socket, rest, nothrow);
  co_return !ec;
}

// Reads the answer as it arrives, until it is settled, the connection ends
// or the caller cancels.
net::awaitable<void> read_answer(tcp::socket& socket, ResponseReader& reader, Reading& reading,
                                 const net::cancellation_state& cancel) {
  std::array<char, kWaitBufferSize> wait_buffer;
  bool more = true;
  while (more && !cancelled(cancel)) {
    auto [read_ec, n] = co_await socket.async_read_some(net::buffer(wait_buffer), nothrow);
    if (cancelled(cancel)) {
      break;
    }
    if (read_ec == net::error::eof) {
      reader.read_end();
      break;
    }
    if (read_ec) {
      break;
    }
    more = read_arrived(socket.native_handle(), std::string_view(wait_buffer.data(), n), reader,
                        reading);
  }
}

// The outcome of a hop that ended so: true when it is final, false for a
// redirect to follow. The status and its phrase are the hop's either way.
bool settle(Ending ending, ResponseReader& reader, const Reading& reading, HttpOutcome& out) {
  out.status = reader.status();
  out.reason = reader.reason();
  using Kind = HttpOutcome::Kind;
  switch (ending) {
    case Ending::kCancelled:
      out.kind = Kind::kCancelled;
      return true;
    case Ending::kFailed:
      // A redirect that breaks before it is followed is no final answer.
      out.kind = reader.head_complete() && reading.redirect == RedirectBody::kNone
                     ? Kind::kFailedInBody
                     : Kind::kFailedBeforeHead;
      return true;
    case Ending::kErrorStatus:
      out.kind = Kind::kErrorStatus;
      return true;
    case Ending::kAnswered:
      out.kind = is_error_status(reader.status()) ? Kind::kErrorStatus : Kind::kAnswered;
      out.body = reader.take_body();
      return true;
    case Ending::kRedirected:
      break;
  }
  return false;
}

// Where a followed redirect leads.
enum class Onward {
  kDirect,  // the next hop, in `redirected`
  kCurl,    // the rest of the chain, from out.last_url
  kNone,    // nowhere: the outcome is final
};

// Counts the redirect that `reader` read (from the first request when
// `redirected` is null) and finds its next hop. The location is read as curl
// reads it; one that is no http or https URL is never requested, so the
// failure names the last URL that was.
Onward follow(const url::Url& first, std::unique_ptr<NextHop>& redirected,
              const ResponseReader& reader, HttpOutcome& out, bool& get) {
  if (out.redirects == kMaxRedirects) {
    out.kind = HttpOutcome::Kind::kTooManyRedirects;
    return Onward::kNone;
  }
  // A location is read with curl's URL parser, loaded on the first turn that
  // needs curl: without it the chain cannot go on, as on the curl path.
  if (!curl_ready()) {
    out.kind = HttpOutcome::Kind::kNotSetUp;
    return Onward::kNone;
  }
  std::optional<CurlUrl> next =
      resolve_redirect(redirected ? redirected->url.url : first.href(), reader.location());
  if (!next || (next->readable && next->scheme != "http" && next->scheme != "https")) {
    out.kind = HttpOutcome::Kind::kFailedBeforeHead;
    return Onward::kNone;
  }
  ++out.redirects;
  out.last_url = next->url;
  if (!next->readable) {
    out.kind = HttpOutcome::Kind::kFailedBeforeHead;
    return Onward::kNone;
  }
  const int status = reader.status();
  if (status == 301 || status == 302 || status == 303) {
    get = true;  // a POST becomes a GET without a body
  }
  if (const std::optional<tcp::endpoint> to = endpoint_of(*next)) {
    redirected = std::make_unique<NextHop>(std::move(*next), *to);
    return Onward::kDirect;
  }
  return Onward::kCurl;
}

// The request for curl that goes on with the chain from out.last_url, with
// what is left of the redirect budget.
HttpRequest rest_of_chain(const HttpRequest& request, const HttpOutcome& out, bool get,
                          bool http10) {
  HttpRequest rest;
  rest.url = out.last_url;
  rest.get = get;
  rest.body = get ? std::string() : request.body;
  rest.max_redirects = kMaxRedirects - out.redirects;
  rest.http10 = http10;
  return rest;
}

}  // namespace

net::awaitable<HttpOutcome> perform_direct(const url::Url& first, const HttpRequest& request) {
  const net::cancellation_state cancel = co_await net::this_coro::cancellation_state;
  const auto executor = co_await net::this_coro::executor;
  HttpOutcome out;
  // The hop after the first, kept out of the frame that every exchange in
  // flight holds.
  std::unique_ptr<NextHop> redirected;
  bool get = false;
  bool http10 = false;  // a server answered in HTTP/1.0: so do the next requests
  bool field_seen = false;
  for (;;) {
    ResponseReader reader(field_seen);
    Reading reading;
    Ending ending = Ending::kFailed;
    {
      // The connection is this hop's alone and closes when the hop ends.
      // (Awaiting a coroutine once the caller cancelled would throw, hence
      // the checks before each.)
      tcp::socket socket(executor);
      bool sent = false;
      if (!cancelled(cancel)) {
        sent =
            co_await open_and_send(socket, first, redirected.get(), request, get, http10, cancel);
      }
      if (sent && !cancelled(cancel)) {
        co_await read_answer(socket, reader, reading, cancel);
      }
      if (sent) {
        ending = ending_of(reader, reading);
      }
      if (cancelled(cancel)) {
        ending = Ending::kCancelled;
      } else if (ending == Ending::kAnswered) {
        // The answer is whole: the connection closes once the turn has gone
        // on to answer its own client, off the path that client waits on.
        net::post(executor, [closing = std::move(socket)] {});
      }
    }
    http10 = http10 || reader.saw_http10();
    field_seen = reader.field_seen();
    if (settle(ending, reader, reading, out)) {
      co_return out;
    }
    const Onward onward = follow(first, redirected, reader, out, get);
    if (onward == Onward::kDirect) {
      continue;
    }
    if (onward == Onward::kNone) {
      co_return out;
    }
    if (cancelled(cancel)) {
      out.kind = HttpOutcome::Kind::kCancelled;
      co_return out;
    }
    HttpRequest rest = rest_of_chain(request, out, get, http10);
    HttpOutcome after = co_await perform(std::move(rest));
    after.redirects += out.redirects;
    if (after.last_url.empty()) {
      after.last_url = out.last_url;
    }
    co_return after;
  }
}

}  // namespace corvexis::llm::detail
