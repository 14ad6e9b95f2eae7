/*
 * Calls that write a frame append its bytes to one pending string, which output() hands over
 * whole. input() gathers the server's bytes until a complete frame can be cut off, picks out the
 * values tests ask for and stores it in `frames`. The constructor queues the connection preface
 * and an empty SETTINGS, so they precede whatever a test writes. Both HPACK coders keep a table
 * for the whole connection, so header blocks have to reach the server in the order they were
 * encoded, and HEADERS received are decoded even if no test looks at them.
 */
#pragma once

// A client side of HTTP/2 in tests that writes frames by hand, so that it can
// send what a well-behaved client never would (frames on closed streams,
// lower stream identifiers), and reads back every frame the server sent. Its
// header blocks are compressed and decompressed with nghttp2's HPACK coder.

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nghttp2_handles.hpp"

namespace corvexis::server::testing {

class Http2RawClient {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::int32_t stream_id = 0;
    // RST_STREAM and GOAWAY.
    std::uint32_t error_code = 0;
    // GOAWAY.
    std::int32_t last_stream_id = 0;
    // HEADERS: the decoded ":status".
    std::string status;
    // DATA: the payload.
    std::string data;
  };

  Http2RawClient() {
    nghttp2_hd_deflater* deflater = nullptr;
    // 4096 bytes is HTTP/2's default header table size, which holds as long as no SETTINGS value
    // changes it.
    nghttp2_hd_deflate_new(&deflater, 4096);
    deflater_.reset(deflater);
    nghttp2_hd_inflater* inflater = nullptr;
    nghttp2_hd_inflate_new(&inflater);
    inflater_.reset(inflater);
    // The preface is 24 bytes, and a SETTINGS frame has to follow it directly. The empty payload
    // leaves the client's settings at their defaults.
    out_ = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    frame(NGHTTP2_SETTINGS, 0, 0, "");
  }
  Http2RawClient(const Http2RawClient&) = delete;
  Http2RawClient& operator=(const Http2RawClient&) = delete;

  static Fields request(std::string_view method, std::string_view path, Fields extra = {}) {
    Fields fields = {{":method", std::string(method)},
                     {":path", std::string(path)},
                     {":scheme", "http"},
                     {":authority", "a"}};
    // Pseudo-header fields have to come before the regular ones, so the extra fields go last.
    fields.insert(fields.end(), extra.begin(), extra.end());
    return fields;
  }

  // Writes the 9-byte header in network byte order, then the payload, which has to fit the 24-bit
  // length: 300 bytes give 00 01 2c. Whether the frame is legal on that stream is not checked.
  void frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream_id,
             std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    const auto id = static_cast<std::uint32_t>(stream_id);
    const char header[9] = {static_cast<char>(length >> 16),
                            static_cast<char>(length >> 8),
                            static_cast<char>(length),
                            static_cast<char>(type),
                            static_cast<char>(flags),
                            static_cast<char>(id >> 24),
                            static_cast<char>(id >> 16),
                            static_cast<char>(id >> 8),
                            static_cast<char>(id)};
    out_.append(header, sizeof header);
    out_ += payload;
  }

  // A HEADERS frame with the whole block, END_HEADERS set.
  void headers(std::int32_t stream_id, const Fields& fields, bool end_stream) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [name, value] : fields) {
      // nghttp2 takes pointers to non-const bytes, hence the casts. They point into `fields`,
      // which outlives the encoding.
      nv.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                              name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // The bound is the worst case, so the block is cut to the bytes written afterwards; an error,
    // a negative result, leaves it empty.
    std::string block(nghttp2_hd_deflate_bound(deflater_.get(), nv.data(), nv.size()), '\0');
    const ssize_t n =
        nghttp2_hd_deflate_hd(deflater_.get(), reinterpret_cast<std::uint8_t*>(block.data()),
                              block.size(), nv.data(), nv.size());
    block.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::uint8_t flags =
        NGHTTP2_FLAG_END_HEADERS | (end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE);
    frame(NGHTTP2_HEADERS, flags, stream_id, block);
  }

  void data(std::int32_t stream_id, std::string_view body, bool end_stream) {
    frame(NGHTTP2_DATA, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream_id, body);
  }

  void reset(std::int32_t stream_id, std::uint32_t error_code) {
    frame(NGHTTP2_RST_STREAM, 0, stream_id, number(error_code));
  }

  // What the client wants sent, taken away.
  std::string output() { return std::exchange(out_, {}); }

  // Takes what the server sent; false when it does not decode.
  bool input(std::string_view bytes) {
    // The bytes may end in the middle of a frame. With 12 bytes here of a frame of 9 + 8, the loop
    // stops and they wait in `in_` for the next call.
    in_ += bytes;
    while (in_.size() >= 9) {
      const std::uint32_t length = read(in_.substr(0, 3));
      if (in_.size() < 9 + length) {
        break;
      }
      Frame got;
      got.type = static_cast<std::uint8_t>(in_[3]);
      got.flags = static_cast<std::uint8_t>(in_[4]);
      // The top bit of the stream field is reserved and not part of the identifier.
      got.stream_id = static_cast<std::int32_t>(read(in_.substr(5, 4)) & 0x7fffffffu);
      const std::string payload = in_.substr(9, length);
      in_.erase(0, 9 + length);
      if (got.type == NGHTTP2_RST_STREAM && payload.size() == 4) {
        got.error_code = read(payload);
      } else if (got.type == NGHTTP2_GOAWAY && payload.size() >= 8) {
        got.last_stream_id = static_cast<std::int32_t>(read(payload.substr(0, 4)));
        got.error_code = read(payload.substr(4, 4));
      } else if (got.type == NGHTTP2_HEADERS && !decode(payload, got.status)) {
        return false;
      } else if (got.type == NGHTTP2_DATA) {
        got.data = payload;
      }
      frames.push_back(got);
    }
    return true;
  }

  // The frames received of `type`, on `stream_id` unless it is negative.
  std::vector<Frame> received(std::uint8_t type, std::int32_t stream_id = -1) const {
    std::vector<Frame> found;
    for (const Frame& got : frames) {
      if (got.type == type && (stream_id < 0 || got.stream_id == stream_id)) {
        found.push_back(got);
      }
    }
    return found;
  }

  // A 32-bit number as it goes on the wire.
  static std::string number(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
  }

  // Frames in order of arrival, over all calls of input(): nothing here clears them, so a test
  // that compares whole lists also sees frames from earlier exchanges.
  std::vector<Frame> frames;

 private:
  static std::uint32_t read(std::string_view bytes) {
    std::uint32_t value = 0;
    // The cast keeps a byte such as 0xff from being sign-extended over the bits already read. The
    // bytes 00 01 2c give 300.
    for (const char c : bytes) {
      value = value << 8 | static_cast<std::uint8_t>(c);
    }
    return value;
  }

  bool decode(std::string_view block, std::string& status) {
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      // Each call yields at most one field, and the last argument says that the block ends with
      // these bytes. `nv` points into memory the inflater manages, so the value is copied at once.
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater_.get(), &nv, &flags, in, left, 1);
      if (n < 0) {
        return false;
      }
      in += n;
      left -= static_cast<std::size_t>(n);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 &&
          std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == ":status") {
        status.assign(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        // Without this call the inflater is not ready for the next header block.
        nghttp2_hd_inflate_end_headers(inflater_.get());
        return true;
      }
      // No bytes left, no progress and no final flag: the block is cut short, and the loop would
      // not end by itself.
      if (n == 0 && left == 0) {
        return false;
      }
    }
  }

  Nghttp2Deflater deflater_;
  Nghttp2Inflater inflater_;
  std::string out_;
  std::string in_;
};

}  // namespace corvexis::server::testing
