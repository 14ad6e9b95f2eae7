// Serves arbitrary HTTP/2 frames, after the client preface, through the same
// HTTP/2 connection code as a socket (one end of a socket pair), and checks
// that the server ends the connection within bounded work once the client has
// sent everything, that no exception escapes it, and that it sends only
// well-formed frames: SETTINGS with the stream limit first, every frame of a
// known type with a valid length and stream, header blocks that decode,
// nothing cut off at the end.
//
// With a first byte of 0xFF the rest of the input is served by an API that
// asks for a bearer token (a frame cannot begin with it: its length would be
// past the frame size limit); without it no answer is 401.
//
// No settings are loaded, so every chat turn fails at once without any I/O.

#include <nghttp2/nghttp2.h>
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
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "http2.hpp"
#include "nghttp2_handles.hpp"

namespace {

namespace net = boost::asio;

// Rounds of polling without progress after which the server counts as stuck.
constexpr int kIdleRounds = 8;
constexpr std::size_t kMaxRounds = 200'000;
constexpr std::size_t kMaxFrameSize = 16'384;
constexpr std::uint32_t kStreamLimit = 200;
constexpr std::string_view kToken = "fuzz-token";
constexpr char kTokenMode = '\xff';

void check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

std::uint32_t read24(std::string_view bytes) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[0])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[1])) << 8 |
         static_cast<std::uint8_t>(bytes[2]);
}

std::uint32_t read32(std::string_view bytes) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[0])) << 24 |
         read24(bytes.substr(1));
}

// Decodes one whole header block; false when it is not valid HPACK or its
// first field is not ":status". The status goes to `statuses`.
bool decodes(nghttp2_hd_inflater* inflater, const std::string& block,
             std::vector<std::string>& statuses) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  bool first = true;
  for (;;) {
    nghttp2_nv field;
    int flags = 0;
    const ssize_t n = nghttp2_hd_inflate_hd2(inflater, &field, &flags, in, left, 1);
    if (n < 0) {
      return false;
    }
    in += n;
    left -= static_cast<std::size_t>(n);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      if (first &&
          std::string_view(reinterpret_cast<const char*>(field.name), field.namelen) != ":status") {
        return false;
      }
      if (first) {
        statuses.emplace_back(reinterpret_cast<const char*>(field.value), field.valuelen);
      }
      first = false;
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      nghttp2_hd_inflate_end_headers(inflater);
      return !first;
    }
    if (n == 0 && left == 0) {
      return false;
    }
  }
}

// The statuses of the answers, in the order their heads were sent.
std::vector<std::string> check_frames(std::string_view output) {
  std::vector<std::string> statuses;
  nghttp2_hd_inflater* created = nullptr;
  check(nghttp2_hd_inflate_new(&created) == 0);
  const corvexis::server::Nghttp2Inflater owned(created);
  nghttp2_hd_inflater* const inflater = owned.get();
  bool first = true;
  // The stream of a header block still open (0: none) and its bytes.
  std::uint32_t open_block = 0;
  std::string block;
  while (!output.empty()) {
    // Nothing is cut off: every frame arrives whole.
    check(output.size() >= 9);
    const std::uint32_t length = read24(output);
    check(length <= kMaxFrameSize);
    check(output.size() >= 9 + length);
    const auto type = static_cast<std::uint8_t>(output[3]);
    const auto flags = static_cast<std::uint8_t>(output[4]);
    const std::uint32_t stream = read32(output.substr(5)) & 0x7fffffff;
    const std::string_view payload = output.substr(9, length);
    output.remove_prefix(9 + length);
    if (first) {
      // The server's first frame: its SETTINGS, with the stream limit.
      check(type == NGHTTP2_SETTINGS && (flags & NGHTTP2_FLAG_ACK) == 0);
      bool limit_seen = false;
      for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
        if (static_cast<std::uint8_t>(payload[at]) == 0 &&
            static_cast<std::uint8_t>(payload[at + 1]) == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) {
          check(read32(payload.substr(at + 2)) == kStreamLimit);
          limit_seen = true;
        }
      }
      check(limit_seen);
      first = false;
    }
    // A header block is continued by CONTINUATION frames of its stream alone.
    check((open_block != 0) == (type == NGHTTP2_CONTINUATION));
    check(open_block == 0 || stream == open_block);
    switch (type) {
      case NGHTTP2_DATA:
        check(stream != 0 && stream % 2 == 1);
        check((flags & ~NGHTTP2_FLAG_END_STREAM) == 0);
        break;
      case NGHTTP2_HEADERS:
      case NGHTTP2_CONTINUATION:
        check(stream != 0 && stream % 2 == 1);
        check((flags & ~(NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS)) == 0);
        check(type == NGHTTP2_HEADERS || (flags & NGHTTP2_FLAG_END_STREAM) == 0);
        block.append(payload);
        open_block = stream;
        if ((flags & NGHTTP2_FLAG_END_HEADERS) != 0) {
          check(decodes(inflater, block, statuses));
          block.clear();
          open_block = 0;
        }
        break;
      case NGHTTP2_RST_STREAM:
        check(stream != 0 && length == 4);
        break;
      case NGHTTP2_SETTINGS:
        check(stream == 0 && length % 6 == 0);
        check((flags & NGHTTP2_FLAG_ACK) == 0 || length == 0);
        break;
      case NGHTTP2_PING:
        check(stream == 0 && length == 8);
        break;
      case NGHTTP2_GOAWAY:
        check(stream == 0 && length >= 8);
        break;
      case NGHTTP2_WINDOW_UPDATE:
        check(length == 4 && (read32(payload) & 0x7fffffff) != 0);
        break;
      default:
        // No PRIORITY, PUSH_PROMISE or frames of other types.
        check(false);
    }
  }
  check(open_block == 0);
  return statuses;
}

// The connection's task once the preface has been read, as the server hands it
// over. Unlike the server, which ends a connection on any fault, this lets an
// exception of the HTTP/2 code escape, so that it counts as a finding.
net::awaitable<void> serve(net::ip::tcp::socket socket, bool with_token) {
  boost::beast::flat_buffer buffer;
  const std::string_view preface = corvexis::server::kHttp2Preface;
  buffer.commit(net::buffer_copy(buffer.prepare(preface.size()), net::buffer(preface)));
  using corvexis::server::ApiAccess;
  co_await corvexis::server::serve_http2(socket, buffer, corvexis::server::answer,
                                         with_token ? ApiAccess(kToken) : ApiAccess());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  const bool with_token = !input.empty() && input.front() == kTokenMode;
  if (with_token) {
    input.erase(0, 1);
  }

  int ends[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0);
  const int client = ends[1];
  net::io_context io;
  bool finished = false;
  {
    net::ip::tcp::socket server(io);
    server.assign(net::ip::tcp::v4(), ends[0]);
    net::co_spawn(io, serve(std::move(server), with_token), [&finished](std::exception_ptr error) {
      finished = true;
      if (error) {
        std::rethrow_exception(error);
      }
    });
  }

  std::size_t sent = 0;
  bool shut = false;
  bool closed = false;
  std::string output;
  int idle = 0;
  for (std::size_t round = 0; !finished || !closed; ++round) {
    check(round < kMaxRounds);
    bool progress = false;
    if (sent < input.size()) {
      const ssize_t n = ::send(client, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        progress = true;
      } else if (errno != EAGAIN) {
        // The server has closed its end: the rest is never read.
        sent = input.size();
      }
    }
    if (sent == input.size() && !shut) {
      ::shutdown(client, SHUT_WR);
      shut = true;
      progress = true;
    }
    for (;;) {
      char chunk[65536];
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n > 0) {
        output.append(chunk, static_cast<std::size_t>(n));
        progress = true;
        continue;
      }
      if (n == 0 || errno != EAGAIN) {
        closed = true;
      }
      break;
    }
    if (io.poll() > 0) {
      progress = true;
    }
    // Once the client has sent everything, the server must end the
    // connection without waiting for anything else.
    idle = progress ? 0 : idle + 1;
    check(idle < kIdleRounds);
  }
  ::close(client);
  const std::vector<std::string> statuses = check_frames(output);
  if (!with_token) {
    for (const std::string& status : statuses) {
      check(status != "401");
    }
  }
  return 0;
}
