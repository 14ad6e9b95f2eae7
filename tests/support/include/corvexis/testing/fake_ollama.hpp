#pragma once

// A scriptable stand-in for an Ollama server, for tests. It listens on
// 127.0.0.1 on a port of the system's choosing and serves HTTP/1.1 from a
// thread of its own, recording every request byte for byte.
//
// Typical use:
//
//   corvexis::testing::FakeOllama server;
//   server.enqueue(corvexis::testing::chat_answer("Hello"));
//   ... point the client at server.base_url() and run it ...
//   ASSERT_TRUE(server.wait_for_requests(1));
//   EXPECT_EQ(server.requests()[0].body, "...");
//
// Requests take the queued answers first, in order; when the queue is empty
// the handler (set_handler) chooses; without one the answer is
// chat_answer("Hello"). A connection whose first byte cannot begin a request
// line (a TLS handshake, for instance) is closed at once. Request bodies are
// read by their content-length (none without one). Every wait below has a deadline and reports whether
// the condition was met in time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvexis::testing {

// The deadline of every wait unless the caller gives one.
inline constexpr std::chrono::milliseconds kDefaultWait{20000};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct ReceivedRequest {
  std::string raw;  // every byte: request line, header lines, blank line, body
  std::string method;
  std::string target;   // as sent: origin-form or, through a proxy, absolute-form
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in order, names and values as sent (values without surrounding blanks)
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, 2 for the next...

  // The value of the first header with that name (compared without regard to
  // case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// How the server answers one request.
struct Answer {
  int status = 200;
  // The reason phrase. Unset: the registered phrase of the code ("OK", "Not
  // Found", ...), or "Status" for a code without one. Empty: the status line
  // ends right after the code and its space.
  std::optional<std::string> reason;
  // Sent as given, in order, before the content-length header.
  HeaderList headers;
  std::string body;
  // Whether to send "content-length"; without it the body ends when the server
  // closes the connection (the server closes it after the body).
  bool content_length = true;
  // Send the head and only this many bytes of the body, then close the
  // connection (content-length still announces the whole body).
  std::optional<std::size_t> drop_after;
  // Send the head and only this many bytes of the body, then wait for
  // release() before the rest (a client close meanwhile is counted).
  std::optional<std::size_t> pause_after;
  // Bytes sent verbatim in place of the head and body built from the fields
  // above; the connection is closed afterwards.
  std::optional<std::string> raw;
  // Send the head with "transfer-encoding: chunked" among `headers` (and
  // content_length false), then `body` as a chunk again and again until the
  // client closes the connection: an answer that never ends.
  bool endless = false;
  // Close the connection after reading the request, without any answer.
  bool close_without_answer = false;
  // Close the connection after the answer (also done when the request asks
  // for it with "connection: close").
  bool close_after = false;

  // Conditions before answering, all of which must hold. While the server
  // waits it notices when the client closes the connection (then it drops the
  // answer and counts the close).
  std::size_t hold_until_requests = 0;  // at least this many requests received in all
  bool hold_until_released = false;     // release() has been called
  std::chrono::milliseconds delay{0};   // then this much time passes
};

// 200 with "content-type: application/json" and the given body.
Answer json_answer(std::string body);

// 200 whose JSON body carries `text` as "message"."content", like an Ollama
// chat answer ("model", "created_at", "message", "done" and durations).
Answer chat_answer(std::string_view text);

// A redirect (301, 302, 303, 307 or 308) to `location`, with an empty body.
Answer redirect(int status, std::string location);

// A status with an explicit reason phrase and a small body.
Answer status_answer(int status, std::string reason, std::string body = "{}");

// How the server takes connections.
struct ListenOptions {
  // The listen backlog; the kernel queues about this many connections that
  // have not been accepted yet and holds back further ones.
  int backlog = 4096;
  // Pause after each accepted connection before accepting the next one.
  std::chrono::microseconds accept_pause{0};
};

class FakeOllama {
 public:
  using Handler = std::function<Answer(const ReceivedRequest&)>;

  // Starts listening and serving at once.
  FakeOllama();
  explicit FakeOllama(ListenOptions options);
  // Stops serving and closes every connection.
  ~FakeOllama();

  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Adds an answer for the next request that has none yet.
  void enqueue(Answer answer);
  // Chooses the answer for requests once the queue is empty. It runs on the
  // server's thread.
  void set_handler(Handler handler);
  // Lets answers that wait for release go out (now and from now on).
  void release();

  // Copies of the requests received so far, in order of arrival.
  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count() const;
  // Connections accepted so far.
  std::size_t connection_count() const;
  // Accepted connections that have not ended yet.
  std::size_t open_connection_count() const;
  // Connections that the client closed (or reset), seen while the server was
  // waiting for a request or holding an answer.
  std::size_t client_close_count() const;

  // True once at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline = kDefaultWait);
  // True once every connection accepted so far has ended (either side
  // closed it). Connections still waiting in the kernel's queue are not seen.
  bool wait_for_connections_closed(std::chrono::milliseconds deadline = kDefaultWait);
  // True once at least `count` connections have been closed by clients.
  bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds deadline = kDefaultWait);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvexis::testing
