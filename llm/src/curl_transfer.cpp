#include "curl_transfer.hpp"

#include <boost/asio/post.hpp>
#include <climits>
#include <cstdlib>
#include <utility>

#include "answer_bytes.hpp"
#include "corvexis/support/text.hpp"
#include "curl_multi.hpp"
#include "response_reader.hpp"
#include "status_line.hpp"

namespace corvexis::llm::detail {
namespace {

namespace net = boost::asio;

constexpr long kReceiveBufferSize = 1024;      // curl's least
constexpr long kUploadBufferSize = 16 * 1024;  // curl's least

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// The request's own headers, the same for every exchange and only read by
// curl, so built once for the process; an empty value removes one that curl
// would add by itself. A proxy sees none of them on a CONNECT. Null when they
// cannot be built.
struct FixedHeaders {
  curl_slist* request = nullptr;
  curl_slist* proxy = nullptr;
};

const FixedHeaders* fixed_headers() {
  static const FixedHeaders headers = [] {
    FixedHeaders built;
    bool ok = true;
    auto append = [&ok](curl_slist*& list, const char* header) {
      curl_slist* longer = ok ? curl_slist_append(list, header) : nullptr;
      ok = longer != nullptr;
      if (ok) {
        list = longer;
      }
    };
    for (const char* field : kFixedFields) {
      append(built.request, field);
    }
    append(built.request, "Expect:");
    append(built.proxy, "Proxy-Connection:");
    if (!ok) {
      curl_slist_free_all(built.request);
      curl_slist_free_all(built.proxy);
      return FixedHeaders{};
    }
    return built;
  }();
  return headers.request != nullptr ? &headers : nullptr;
}

}  // namespace

CurlTransfer::CurlTransfer(ExchangeService& service, std::shared_ptr<CurlMulti> multi,
                           HttpRequest request, std::unique_ptr<Delivery> delivery)
    : service_(service),
      strand_(multi->strand()),
      multi_(std::move(multi)),
      request_(std::move(request)),
      delivery_(std::move(delivery)) {}

CurlTransfer::~CurlTransfer() { release_transfer(); }

void CurlTransfer::start() {
  if (state_ != State::kWaiting) {
    return;
  }
  state_ = State::kRunning;
  easy_ = curl_easy_init();
  added_ = easy_ != nullptr && configure() && multi_->add(easy_);
  if (!added_) {
    complete();
  }
}

void CurlTransfer::finish(CURLcode result) {
  if (state_ != State::kRunning || finished_) {
    return;
  }
  finished_ = true;
  result_ = result;
  net::post(strand_, [self = shared_from_this()] {
    if (self->state_ == State::kRunning) {
      self->complete();
    }
  });
}

void CurlTransfer::done(CURLcode result) {
  if (state_ != State::kRunning) {
    return;
  }
  if (!finished_) {
    finished_ = true;
    result_ = result;
  }
  complete();
}

void CurlTransfer::cancel() {
  if (state_ == State::kDone) {
    return;
  }
  cancelled_ = true;
  complete();
}

// Hands the outcome to the caller and lets go of everything.
void CurlTransfer::complete() {
  auto keep = shared_from_this();
  state_ = State::kDone;
  HttpOutcome out = outcome();
  // Removing an unfinished transfer makes curl close its connection.
  release_transfer();
  multi_.reset();
  if (delivery_) {
    delivery_->deliver(std::move(out));
    delivery_.reset();
  }
  service_.drop(this);
}

void CurlTransfer::release_transfer() {
  if (easy_ == nullptr) {
    return;
  }
  if (added_) {
    multi_->remove(easy_);
    added_ = false;
  }
  curl_easy_cleanup(easy_);
  easy_ = nullptr;
}

HttpOutcome CurlTransfer::outcome() {
  HttpOutcome out;
  out.status = status_;
  out.reason = reason_;
  if (easy_ != nullptr) {
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &out.redirects);
    char* url = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
      out.last_url = url;
    }
  }
  using Kind = HttpOutcome::Kind;
  if (cancelled_) {
    out.kind = Kind::kCancelled;
  } else if (status_failed_) {
    out.kind = Kind::kErrorStatus;
  } else if (finished_ && result_ == CURLE_TOO_MANY_REDIRECTS) {
    out.kind = Kind::kTooManyRedirects;
  } else if (!head_complete_) {
    out.kind = Kind::kFailedBeforeHead;
  } else if (!finished_ || result_ != CURLE_OK) {
    out.kind = Kind::kFailedInBody;
  } else if (is_error_status(status_)) {
    out.kind = Kind::kErrorStatus;
  } else {
    out.kind = Kind::kAnswered;
    out.body = std::move(body_);
  }
  return out;
}

bool CurlTransfer::configure() {
  const FixedHeaders* headers = fixed_headers();
  if (headers == nullptr) {
    return false;
  }
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy_, option, value) == CURLE_OK;
  };
  // The multi handle finds the exchange of a finished transfer here.
  set(CURLOPT_PRIVATE, this);
  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION,
      static_cast<long>(request_.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1));
  set(CURLOPT_HTTPHEADER, headers->request);
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_PROXYHEADER, headers->proxy);
  if (request_.get) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    set(CURLOPT_POSTFIELDS, request_.body.c_str());
  }
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, request_.max_redirects);
  set(CURLOPT_NOSIGNAL, 1L);
  // Dropping a transfer must not wait for a name lookup to finish.
  set(CURLOPT_QUICK_EXIT, 1L);
  // No limit on connecting either (curl's default is five minutes).
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
  // Every exchange has connections and name lookups of its own, as if it
  // had the multi handle to itself.
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  // Answers are small and speed per exchange does not matter; thousands
  // may be in flight at once.
  set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  set(CURLOPT_PROXY, request_.proxy.c_str());
  set(CURLOPT_NOPROXY, request_.no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request_.username || request_.password) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, request_.username ? request_.username->c_str() : "");
    set(CURLOPT_PASSWORD, request_.password ? request_.password->c_str() : "");
  }
  // OpenSSL's variables for the trusted roots, which curl does not read.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    set(CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    set(CURLOPT_CAPATH, dir);
  }
  set(CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &CurlTransfer::on_write);
  set(CURLOPT_WRITEDATA, this);
  return ok;
}

// Every header line of every answer: the first of each head is its status
// line, one that begins with a CR or an LF ends the head, and those after a
// final head are the body's trailers. A request that curl makes after a
// redirect begins with a head of its own, wherever the last one stopped.
std::size_t CurlTransfer::on_header(char* data, std::size_t size, std::size_t count, void* userp) {
  auto& self = *static_cast<CurlTransfer*>(userp);
  std::size_t length = size * count;
  std::string_view line(data, length);
  long redirects = 0;
  curl_easy_getinfo(self.easy_, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects != self.redirects_) {
    self.redirects_ = redirects;
    self.in_body_ = false;
    self.at_status_line_ = true;
    self.foreign_coding_ = false;
  }
  if (self.in_body_) {
    return length;
  }
  if (self.at_status_line_) {
    self.at_status_line_ = false;
    self.begin_head(strip_line_end(line));
  } else if (line.empty() || line.front() == '\r' || line.front() == '\n') {
    self.at_status_line_ = true;
    if (!self.end_head()) {
      return 0;
    }
  } else if (!self.location_seen_ && text::starts_with_ignoring_ascii_case(line, "location:")) {
    // curl follows the first location that is not blank.
    self.location_seen_ = !location_value(line).empty();
  } else if (text::starts_with_ignoring_ascii_case(line, "transfer-encoding:")) {
    // The code of the head being read: curl takes it from the status line.
    long code = 0;
    curl_easy_getinfo(self.easy_, CURLINFO_RESPONSE_CODE, &code);
    if (!is_bodyless_status(static_cast<int>(code))) {
      self.foreign_coding_ = self.foreign_coding_ || transfer_codings(line.substr(18)).foreign;
    }
  }
  return length;
}

// A new head: its phrase (the code is curl's, read at the head's end).
void CurlTransfer::begin_head(std::string_view status_line) {
  status_ = 0;
  reason_ = status_phrase(status_line);
  location_seen_ = false;
  head_complete_ = false;
  body_.clear();
}

// The blank line after a head. False stops the transfer before its body.
bool CurlTransfer::end_head() {
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  status_ = static_cast<int>(code);
  if (status_ < 200) {
    return true;  // an interim answer; the real one follows (or, below 100, never)
  }
  // Until the next request, further fields are the body's trailers.
  in_body_ = true;
  if (is_followed_redirect(status_) && location_seen_) {
    return true;  // curl follows it
  }
  head_complete_ = true;
  if (is_error_status(status_)) {
    status_failed_ = true;
    return false;
  }
  // A body in a transfer coding never asked for (curl would decode gzip or
  // deflate, and reject the others) is not read, as the built-in exchange
  // reads none.
  return !foreign_coding_;
}

std::size_t CurlTransfer::on_write(char* data, std::size_t size, std::size_t count, void* userp) {
  auto& self = *static_cast<CurlTransfer*>(userp);
  std::size_t length = size * count;
  if (!self.head_complete_) {
    return length;
  }
  // Anything but the length asked for fails the transfer.
  return hold_answer_bytes(self.body_, std::string_view(data, length)) ? length : 0;
}

}  // namespace corvexis::llm::detail
