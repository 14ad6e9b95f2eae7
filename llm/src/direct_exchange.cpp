#include "direct_exchange.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "corvexis/url/url.hpp"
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

std::atomic<bool> curl_only{false};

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
  std::string_view host = url.hostname();
  boost::system::error_code ec;
  net::ip::address address;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    address = net::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  } else {
    address = net::ip::make_address_v4(std::string(host), ec);
  }
  std::optional<std::uint16_t> port = url.port_or_default();
  if (ec || !port) {
    return std::nullopt;
  }
  return tcp::endpoint(address, *port);
}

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
enum class Ending { answered, stopped_at_head, failed, cancelled };

// Reads what has arrived after `first` bytes landed in the wait buffer, until
// the socket has nothing more for now (true) or the answer is settled
// (false): complete, broken, closed, or at a final head that ends the
// exchange without its body.
bool read_arrived(int fd, std::string_view first, ResponseReader& reader, bool& stop_at_head) {
  auto take = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const bool was_head = !reader.head_complete();
      bytes.remove_prefix(reader.read(bytes));
      if (was_head && reader.head_complete()) {
        // A redirect that is followed, or an error status: no body wanted.
        const int status = reader.status();
        if ((is_followed_redirect(status) && !reader.location().empty()) ||
            (status >= 400 && status <= 599)) {
          stop_at_head = true;
          return false;
        }
      }
      if (reader.stage() != ResponseReader::Stage::head &&
          reader.stage() != ResponseReader::Stage::body) {
        return false;
      }
    }
    return true;
  };
  if (!take(first)) {
    return false;
  }
  std::array<char, kReadBufferSize> buffer;
  for (int reads = 0; reads < kReadsPerWakeUp; ++reads) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      if (!take(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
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

// The cancellation that the caller may have asked for meanwhile.
bool cancelled(const net::cancellation_state& state) {
  return state.cancelled() != net::cancellation_type::none;
}

}  // namespace

bool is_direct(const url::Url& url) {
  return !curl_only.load(std::memory_order_relaxed) && endpoint_of(url).has_value();
}

void use_curl_only(bool only) { curl_only.store(only, std::memory_order_relaxed); }

std::string request_head(const url::Url& url, const HttpRequest& request, bool get,
                         bool credentials) {
  std::string head;
  head.reserve(160);
  head += get ? "GET " : "POST ";
  head += url.pathname();
  head += url.search();
  head += " HTTP/1.1\r\nHost: ";
  head += url.host();
  head += "\r\n";
  if (credentials && (request.username || request.password)) {
    std::string pair = request.username.value_or("");
    pair += ':';
    pair += request.password.value_or("");
    head += "Authorization: Basic ";
    head += base64(pair);
    head += "\r\n";
  }
  head += "content-type: application/json\r\naccept: */*\r\n";
  if (!get) {
    head += "Content-Length: ";
    head += std::to_string(request.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

net::awaitable<HttpOutcome> perform_direct(const url::Url& first, const HttpRequest& request) {
  const net::cancellation_state cancel = co_await net::this_coro::cancellation_state;
  const auto executor = co_await net::this_coro::executor;
  HttpOutcome out;
  // The URL of the hop after the first, kept out of the frame that every
  // exchange in flight holds.
  std::unique_ptr<url::Url> redirected;
  const url::Url* hop = &first;
  bool get = false;
  for (;;) {
    const std::optional<tcp::endpoint> endpoint = endpoint_of(*hop);
    ResponseReader reader;
    Ending ending = Ending::failed;
    {
      // The connection is this hop's alone and closes when the hop ends.
      tcp::socket socket(executor);
      const int fd = ::socket(endpoint->protocol().family(),
                              SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
      boost::system::error_code ec;
      if (fd >= 0) {
        socket.assign(endpoint->protocol(), fd, ec);
      }
      if (fd >= 0 && !ec && !cancelled(cancel)) {
        // The request goes out as soon as the connection is made, often
        // before connect's answer is back on loopback: a send on a socket
        // still connecting takes nothing and the rest waits for the socket
        // to be writable; a connection that fails shows in the send.
        if (::connect(fd, endpoint->data(), static_cast<socklen_t>(endpoint->size())) != 0 &&
            errno != EINPROGRESS) {
          ec = boost::system::error_code(errno, boost::system::system_category());
        }
        if (!ec) {
          // Credentials go only to the host and port of the first request.
          const bool credentials =
              hop == &first || (hop->hostname() == first.hostname() &&
                                hop->port_or_default() == first.port_or_default());
          const std::string head = request_head(*hop, request, get, credentials);
          std::string_view body = get ? std::string_view() : std::string_view(request.body);
          // The head and the body in one call, the rest (if any) when the
          // socket takes it.
          std::array<iovec, 2> parts = {iovec{const_cast<char*>(head.data()), head.size()},
                                        iovec{const_cast<char*>(body.data()), body.size()}};
          msghdr message{};
          message.msg_iov = parts.data();
          message.msg_iovlen = body.empty() ? 1 : 2;
          ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            sent = 0;
          }
          if (sent >= 0) {
            auto done = static_cast<std::size_t>(sent);
            std::string_view head_left = std::string_view(head).substr(std::min(done, head.size()));
            std::string_view body_left =
                body.substr(done > head.size() ? done - head.size() : std::size_t{0});
            if (cancelled(cancel)) {
              ec = net::error::operation_aborted;
            } else if (!head_left.empty() || !body_left.empty()) {
              std::array<net::const_buffer, 2> rest = {net::buffer(head_left),
                                                       net::buffer(body_left)};
              std::tie(ec, std::ignore) = co_await net::async_write(socket, rest, nothrow);
            }
          } else {
            ec = boost::system::error_code(errno, boost::system::system_category());
          }
        }
        // Then the answer, as it arrives.
        std::array<char, kWaitBufferSize> wait_buffer;
        bool stop_at_head = false;
        bool reading = !ec;
        while (reading && !cancelled(cancel)) {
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
          reading = read_arrived(socket.native_handle(), std::string_view(wait_buffer.data(), n),
                                 reader, stop_at_head);
        }
        if (stop_at_head) {
          ending = Ending::stopped_at_head;
        } else if (reader.stage() == ResponseReader::Stage::done) {
          ending = Ending::answered;
        }
      }
      if (cancelled(cancel)) {
        ending = Ending::cancelled;
      } else if (ending == Ending::answered) {
        // The answer is whole: the connection closes once the turn has gone
        // on to answer its own client, off the path that client waits on.
        net::post(executor, [closing = std::move(socket)] {});
      }
    }
    out.status = reader.status();
    out.reason = reader.reason();
    using Kind = HttpOutcome::Kind;
    if (ending == Ending::cancelled) {
      out.kind = Kind::cancelled;
      co_return out;
    }
    if (ending == Ending::failed) {
      out.kind = reader.head_complete() ? Kind::failed_in_body : Kind::failed_before_head;
      co_return out;
    }
    if (ending == Ending::answered) {
      out.kind =
          reader.status() >= 400 && reader.status() <= 599 ? Kind::error_status : Kind::answered;
      out.body = reader.take_body();
      co_return out;
    }
    if (!is_followed_redirect(reader.status()) || reader.location().empty()) {
      out.kind = Kind::error_status;
      co_return out;
    }
    // A redirect: the next request goes where it points.
    if (out.redirects == kMaxRedirects) {
      out.kind = Kind::too_many_redirects;
      co_return out;
    }
    auto next = url::parse(reader.location(), hop);
    if (!next) {
      out.kind = Kind::failed_before_head;
      co_return out;
    }
    ++out.redirects;
    out.last_url = next->href();
    const int status = reader.status();
    if (status == 301 || status == 302 || status == 303) {
      get = true;  // a POST becomes a GET without a body
    }
    redirected = std::make_unique<url::Url>(std::move(*next));
    hop = redirected.get();
    if (!endpoint_of(*hop)) {
      // The rest of the chain is curl's, with what is left of the budget.
      if (cancelled(cancel)) {
        out.kind = Kind::cancelled;
        co_return out;
      }
      HttpRequest rest;
      rest.url = hop->href();
      rest.get = get;
      rest.body = get ? std::string() : request.body;
      rest.max_redirects = kMaxRedirects - out.redirects;
      HttpOutcome after = co_await perform(std::move(rest));
      after.redirects += out.redirects;
      if (after.last_url.empty()) {
        after.last_url = out.last_url;
      }
      co_return after;
    }
  }
}

}  // namespace corvexis::llm::detail
