#include "http1.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "body_budget.hpp"
#include "client_stream.hpp"
#include "corvexis/support/faults.hpp"
#include "corvexis/support/http_status.hpp"
#include "head_scan.hpp"
#include "http_date.hpp"
#include "nothrow.hpp"
#include "request_parser.hpp"
#include "router.hpp"
#include "send_now.hpp"
#include "transport.hpp"

namespace corvexis::server {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;
using Parser = RequestParser;

// Small reads keep an idle connection small; large heads just take more of them.
constexpr std::size_t kReadBytes = 4 * 1024;
// Body reads take up to this much at a time.
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// A chunked body's framing that waits for its line's end (a chunk line with
// its extensions, or the last chunk with its trailer section) is held up to
// the size of a request head; beyond it the body is refused.
constexpr std::size_t kMaxChunkFramingBytes = kMaxHeadBytes;
// While a chat turn runs, bytes of a next request are kept up to this amount;
// beyond it the connection is no longer watched for the client leaving.
constexpr std::size_t kWatchBytes = kMaxHeadBytes + 1;
// What the watch reads first, into its own frame, while no buffer is held.
constexpr std::size_t kFirstWatchBytes = 16;
// Before closing after an answer, what the client still sends is read and
// dropped for a while, so that the close does not reset the connection before
// the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

std::string_view view(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  return {static_cast<const char*>(data.data()), data.size()};
}

void append_status_line(std::string& out, unsigned status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  // A code without a registered phrase gets an empty one, which HTTP/1.1 allows.
  out += http_status::registered_reason(static_cast<int>(status)).value_or("");
  out += "\r\n";
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// The status line and the answer's own fields.
void append_head(std::string& out, const Response& response) {
  append_status_line(out, response.status);
  for (const Header& header : response.headers) {
    append_header(out, header.name, header.value);
  }
}

// What follows the answer's own fields: "date", "connection", the end of the
// head and the body.
void append_tail(std::string& out, std::string_view body, bool keep_alive, bool http10) {
  append_header(out, "date", http_date_now());
  if (!keep_alive) {
    append_header(out, "connection", "close");
  } else if (http10) {
    append_header(out, "connection", "keep-alive");
  }
  out += "\r\n";
  out += body;
}

// The whole answer in one buffer, "date" and "connection" added.
void serialize(std::string& out, const Response& response, bool keep_alive, bool http10) {
  out.clear();
  append_head(out, response);
  append_tail(out, response.body, keep_alive, http10);
}

// An answer that is the same for every request of its kind, its head
// serialized once up to the fields that vary ("date", "connection").
struct PreparedAnswer {
  std::string head;
  std::string body;
};

PreparedAnswer prepare(const Response& response) {
  PreparedAnswer prepared;
  append_head(prepared.head, response);
  prepared.body = response.body;
  return prepared;
}

// The router's prepared answers, serialized once; null for a request that
// has none.
const PreparedAnswer* prepared_bytes(const Dispatch& dispatch) {
  const std::optional<std::size_t> index = prepared_answer(dispatch);
  if (!index) {
    return nullptr;
  }
  static const std::vector<PreparedAnswer> kPrepared = [] {
    std::vector<PreparedAnswer> all;
    for (const Response& response : prepared_answers()) {
      all.push_back(prepare(response));
    }
    return all;
  }();
  return &kPrepared[*index];
}

void serialize(std::string& out, const PreparedAnswer& answer, bool keep_alive, bool http10) {
  out.assign(answer.head);
  append_tail(out, answer.body, keep_alive, http10);
}

template <class Stream>
net::awaitable<void> drain(ClientStream<Stream>& stream) {
  std::string scratch(kReadBytes, '\0');
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(scratch), nothrow);
    if (ec) {
      co_return;
    }
    total += n;
  }
}

// Over TLS: the close_notify alert, then the half-close, then what the client
// still sends is read and dropped as it comes, undecrypted.
net::awaitable<void> end_tls_and_drain(ClientStream<TlsStream>& stream) {
  co_await send_close_notify(stream.socket());
  boost::system::error_code ignored;
  net::ip::tcp::socket& socket = tcp_socket(stream.socket());
  socket.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  ClientStream<net::ip::tcp::socket> raw(socket);
  co_await drain(raw);
}

// Half-closes, reads what is still coming for a bounded time, then closes. A
// client that has already ended its side has nothing more to send.
template <class Stream>
net::awaitable<void> close_after_answer(ClientStream<Stream>& stream) {
  boost::system::error_code ignored;
  net::ip::tcp::socket& socket = tcp_socket(stream.socket());
  if (!stream.ended()) {
    net::steady_timer deadline(socket.get_executor(), kLingerTime);
    if constexpr (kIsTls<Stream>) {
      co_await (end_tls_and_drain(stream) || deadline.async_wait(nothrow));
    } else {
      socket.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
      co_await (drain(stream) || deadline.async_wait(nothrow));
    }
  }
  socket.close(ignored);
}

// The protocol layer's own answer to a head it cannot take: empty body, no
// cross-origin headers, and the connection closes.
template <class Stream>
net::awaitable<void> refuse_head(ClientStream<Stream>& stream, unsigned status) {
  std::string out;
  append_status_line(out, status);
  append_header(out, "content-length", "0");
  append_header(out, "date", http_date_now());
  append_header(out, "connection", "close");
  out += "\r\n";
  auto [ec, n] = co_await net::async_write(stream.socket(), net::buffer(out), nothrow);
  if (!ec) {
    co_await close_after_answer(stream);
  }
}

// The state behind one request's body source.
template <class Stream>
struct BodyState {
  ClientStream<Stream>& stream;
  boost::beast::flat_buffer& buffer;
  Parser& parser;
  bool expect_continue;
  // Cancelled once the body is complete: the watch for the client leaving
  // may read the connection from then on.
  net::steady_timer& body_done;
  std::string chunk;
  // How many bytes at the front of the buffer the parser has already seen
  // without finding their line's end (chunk framing).
  std::size_t framing_seen = 0;
  // What the body's bytes hold of the process's budget until the request
  // ends.
  BodyShare share;
};

// Whether the parser should be handed the buffer again. Framing it has
// seen without its line's end is handed again only once a line feed has come
// after it: a line of many reads is not scanned again for every read.
template <class Stream>
bool parse_again(const BodyState<Stream>& state) {
  const std::string_view unparsed = view(state.buffer);
  if (unparsed.size() <= state.framing_seen) {
    return false;
  }
  return state.framing_seen == 0 ||
         unparsed.find('\n', state.framing_seen) != std::string_view::npos;
}

template <class Stream>
net::awaitable<BodyChunk> read_body_chunk(BodyState<Stream>& state) {
  if (state.expect_continue) {
    // The client waits for this before it sends the body.
    state.expect_continue = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] =
        co_await net::async_write(state.stream.socket(), net::buffer(kContinue), nothrow);
    if (ec) {
      co_return tl::unexpected(ec.message());
    }
  }
  while (!state.parser.is_done()) {
    // What the previous call handed out is no longer needed.
    state.parser.body.clear();
    boost::beast::error_code ec = http::error::need_more;
    if (parse_again(state)) {
      ec = {};
      state.buffer.consume(state.parser.put(state.buffer.data(), ec));
    }
    if (ec == http::error::need_more) {
      // What is left is chunk framing that waits for its line's end: a
      // chunk line, or the last chunk with its trailer section.
      const std::string_view left = view(state.buffer);
      // Read by hand rather than by Beast's read, which would go on reading
      // past a chunk line's bare LF until some CRLF came.
      if (state.parser.waits_at_bare_line_feed(left, state.framing_seen)) {
        co_return tl::unexpected(boost::beast::error_code(http::error::bad_line_ending).message());
      }
      if (state.parser.chunked() && left.size() > kMaxChunkFramingBytes) {
        co_return tl::unexpected(boost::beast::error_code(http::error::bad_chunk).message());
      }
      state.framing_seen = left.size();
      // Room for what the read may bring: past the request's free share,
      // from the process's budget, waiting (and not reading) while it has
      // none.
      const std::size_t wanted = boost::beast::read_size(state.buffer, kBodyReadBytes);
      const bool room = co_await state.share.reserve(wanted);
      if (!room) {
        co_return tl::unexpected(boost::beast::error_code(net::error::operation_aborted).message());
      }
      auto [read_error, n] =
          co_await state.stream.async_read_some(state.buffer.prepare(wanted), nothrow);
      state.buffer.commit(n);
      state.share.keep(n);
      if (read_error == net::error::eof) {
        // The client ended its side inside the body. Framing held back from
        // the parser is shown to it, so that its fault is the one told.
        boost::beast::error_code ended;
        if (state.buffer.size() > 0) {
          state.parser.put(state.buffer.data(), ended);
        }
        if (!ended || ended == http::error::need_more) {
          ended = {};
          state.parser.put_eof(ended);
        }
        co_return tl::unexpected(
            (ended ? ended : boost::beast::error_code(http::error::partial_message)).message());
      }
      if (read_error) {
        co_return tl::unexpected(read_error.message());
      }
      continue;
    }
    state.framing_seen = 0;
    if (ec) {
      co_return tl::unexpected(ec.message());
    }
    if (state.parser.is_done()) {
      state.body_done.cancel();
    }
    if (!state.parser.body.empty()) {
      state.chunk.swap(state.parser.body);
      co_return std::string_view(state.chunk);
    }
  }
  co_return std::string_view();
}

// Ends when the client closes the connection (or breaks it) while its request
// is being answered. Bytes of a following request are kept in the buffer.
template <class Stream>
net::awaitable<void> watch_for_hangup(ClientStream<Stream>& stream,
                                      boost::beast::flat_buffer& buffer, const Parser& parser,
                                      net::steady_timer& body_done) {
  // The handler reads the body itself; watch only once it is complete.
  while (!parser.is_done() || buffer.size() >= kWatchBytes) {
    body_done.expires_at(net::steady_timer::time_point::max());
    co_await body_done.async_wait(nothrow);
    // Awaited apart, never inside a larger expression (g++ 12 miscompiles that).
    const net::cancellation_state state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none) {
      co_return;
    }
  }
  // A turn may be awaited for long: while nothing more has come, the
  // connection holds no read buffer, and the first read takes a few bytes
  // only; the buffer comes back when they do.
  if (buffer.size() == 0) {
    buffer.shrink_to_fit();
    std::array<char, kFirstWatchBytes> first{};
    auto [ec, n] = co_await stream.async_read_some(net::buffer(first), nothrow);
    if (n > 0) {
      net::buffer_copy(buffer.prepare(n), net::buffer(first.data(), n));
      buffer.commit(n);
    }
    const net::cancellation_state state = co_await net::this_coro::cancellation_state;
    if (ec || state.cancelled() != net::cancellation_type::none) {
      co_return;
    }
  }
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadBytes), nothrow);
    buffer.commit(n);
    const net::cancellation_state state = co_await net::this_coro::cancellation_state;
    if (ec || state.cancelled() != net::cancellation_type::none) {
      co_return;
    }
    if (buffer.size() >= kWatchBytes) {
      body_done.expires_at(net::steady_timer::time_point::max());
      co_await body_done.async_wait(nothrow);
      co_return;
    }
  }
}

bool expects_continue(const Parser& parser) {
  return parser.version() >= 11 && !parser.is_done() && parser.expects_continue();
}

}  // namespace

template <class Stream>
net::awaitable<void> serve_http1(Stream& socket, boost::beast::flat_buffer& buffer,
                                 AnswerFunction answer_request, BodyBudget& budget,
                                 ApiAccess access) {
  // Every read goes through the stream, which knows when the client has ended
  // its side: from then on the connection ends as soon as its answers are out.
  ClientStream<Stream> stream(socket);
  std::string out;
  for (;;) {
    // Wait for the whole head, applying the head limits as it arrives.
    HeadScanner scanner;
    HeadScanner::Verdict verdict = scanner.scan(view(buffer));
    while (verdict.state == HeadScanner::Verdict::State::kNeedMore) {
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadBytes), nothrow);
      if (ec) {
        co_return;
      }
      buffer.commit(n);
      verdict = scanner.scan(view(buffer));
    }
    if (verdict.state == HeadScanner::Verdict::State::kRejected) {
      co_await refuse_head(stream, verdict.status);
      co_return;
    }

    // Empty lines before the request line are dropped.
    buffer.consume(verdict.head_start);
    const std::size_t head_bytes = verdict.head_bytes - verdict.head_start;
    serve_minor_version_as_http11(std::span(static_cast<char*>(buffer.data().data()), head_bytes));
    Parser parser;
    boost::beast::error_code parse_error;
    const std::size_t used =
        parser.put(net::buffer(buffer.cdata().data(), head_bytes), parse_error);
    if (parse_error || !parser.is_header_done()) {
      co_await refuse_head(stream, 400);
      co_return;
    }
    buffer.consume(used);

    const std::optional<std::string_view> content_type = parser.content_type();
    const Dispatch dispatch =
        route(parser.method(), parser.target(), access.check(parser.authorization()));

    const PreparedAnswer* prepared = prepared_bytes(dispatch);
    Response response;
    if (prepared != nullptr) {
      // Answered from its prepared bytes.
    } else if (!may_wait(dispatch)) {
      response = answer_now(dispatch);
    } else {
      net::steady_timer body_done(socket.get_executor());
      BodyState<Stream> state{stream,    buffer, parser, expects_continue(parser),
                              body_done, {},     0,      BodyShare(budget)};
      Request request{parser.method(), parser.target(), content_type,
                      [&state] { return read_body_chunk(state); }};
      if (const auto length = parser.content_length()) {
        request.content_length = *length;
      }
      // The answer races the watch for the client leaving: the first to end
      // cancels the other. Each hands over the exception that ended it as a
      // value, so a fault ends the race too.
      const auto executor = socket.get_executor();
      auto [order, answer_fault, answered, watch_fault] =
          co_await net::experimental::make_parallel_group(
              net::co_spawn(executor, answer_request(dispatch, std::move(request)), net::deferred),
              net::co_spawn(executor, watch_for_hangup(stream, buffer, parser, body_done),
                            net::deferred))
              .async_wait(net::experimental::wait_for_one(), net::deferred);
      if (order[0] != 0) {
        // A fault of the abandoned answer, other than its cancellation, is
        // recorded: nobody else would see it.
        report_fault(FaultSite::kRequestHandler, answer_fault);
        if (watch_fault) {
          std::rethrow_exception(watch_fault);
        }
        // The client left: its request and chat turn are dropped unanswered.
        co_return;
      }
      if (answer_fault) {
        // The connection ends with the handler's fault.
        std::rethrow_exception(answer_fault);
      }
      response = std::move(answered);
    }

    // A body left unread closes the connection after the answer.
    const bool keep_alive = parser.keep_alive() && parser.is_done();
    if (prepared != nullptr) {
      serialize(out, *prepared, keep_alive, parser.version() < 11);
    } else {
      serialize(out, response, keep_alive, parser.version() < 11);
    }
    const auto rest = send_now(socket, net::buffer(out));
    if (!rest) {
      co_return;
    }
    if (rest->size() > 0) {
      auto [ec, n] = co_await net::async_write(socket, *rest, nothrow);
      if (ec) {
        co_return;
      }
    }
    if (!keep_alive) {
      co_await close_after_answer(stream);
      co_return;
    }
  }
}

template net::awaitable<void> serve_http1<PlainStream>(PlainStream&, boost::beast::flat_buffer&,
                                                       AnswerFunction, BodyBudget&, ApiAccess);
template net::awaitable<void> serve_http1<TlsStream>(TlsStream&, boost::beast::flat_buffer&,
                                                     AnswerFunction, BodyBudget&, ApiAccess);

}  // namespace corvexis::server
