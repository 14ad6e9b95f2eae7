#pragma once

// TLS for tests of the API: a certificate authority and a server certificate
// made afresh by the test process (never stored in the repository), a
// ClientHello as a client sends it, and a loopback relay that carries clear
// text connections of a test client to the API over TLS.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace corvexis::testing {

// PEM texts of a test certificate authority and of a server certificate it
// signed, for 127.0.0.1, ::1 and localhost (EC P-256, valid from an hour ago
// for a day), with the server's key; plus a key of the same kind that
// matches neither, and the server's key encrypted under a passphrase.
struct TlsIdentity {
  std::string ca_certificate;
  std::string certificate;
  std::string key;
  std::string other_key;
  std::string encrypted_key;
};

// One identity per test process, made on first use.
const TlsIdentity& tls_identity();

// The bytes of a client's first flight (its ClientHello) to a server on
// 127.0.0.1, offering the ALPN list `alpn` (wire form; empty: no ALPN).
std::string client_hello(const std::string& alpn = "\x02h2\x08http/1.1");

// A relay on a loopback port of the system's choice, with a thread of its
// own: every connection made to it is carried to 127.0.0.1:`server_port` over
// TLS, the certificate checked against the test authority. ALPN follows the
// client's first bytes, as a browser's or curl's choice would: h2 when they
// are the HTTP/2 connection preface, else http/1.1; the handshake waits for
// them. The client's end of sending ends the TCP stream to the server
// without a close_notify (as a client that just leaves does), the server's
// end (close_notify or not) ends the stream to the client, and an error on
// either side closes both. Each direction holds one read at a time, so a
// client that does not read holds the server back as it would directly.
class TlsRelay {
 public:
  explicit TlsRelay(std::uint16_t server_port);
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  std::uint16_t port() const;

  // The connections accepted so far, and how many of them are still being
  // set up: connecting to the server, or handshaking once their client's
  // first bytes came. A connection waiting for its client's first bytes is
  // set up. A test that opens many connections at once waits for these
  // before it times anything else it sends through the relay.
  std::size_t accepted() const;
  std::size_t setting_up() const;

  // The relay's event loop, acceptor and client set-up.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace corvexis::testing
