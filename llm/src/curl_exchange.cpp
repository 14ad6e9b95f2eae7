#include "curl_exchange.hpp"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace corvexis::llm::detail {
namespace {

namespace net = boost::asio;

constexpr long kMaxRedirects = 10;
constexpr long kReceiveBufferSize = 1024;  // curl's least
// Readiness events taken from the private epoll set per wake-up.
constexpr int kEventBatch = 64;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// The answers that curl follows when they carry a location.
bool is_followed_redirect(int status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// What a transfer learns from its multi handle. `finish` may be called from
// inside curl, so a transfer only takes note there and acts later.
class Transfer {
 public:
  virtual void finish(CURLcode result) = 0;

 protected:
  ~Transfer() = default;
};

Transfer* transfer_of(CURL* easy) {
  char* data = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data) != CURLE_OK) {
    return nullptr;
  }
  return reinterpret_cast<Transfer*>(data);
}

// One curl multi handle for every exchange in flight on one execution
// context: a multi handle holds descriptors of its own and sizeable tables,
// so one per exchange would cost both for every request in flight. All its
// work runs on its strand. Connections are never reused, so exchanges share
// nothing else.
//
// curl opens and closes its sockets itself. It names the descriptors it waits
// on through the socket callback, which runs synchronously inside curl, so the
// number is curl's at that moment; they go into a private epoll set, and only
// that set's descriptor is watched by Asio. A descriptor that curl closes
// without telling (libcurl 7.88 skips the close-socket callback for a transfer
// removed before its connection is made) leaves the set by itself, and
// nothing here ever reads, closes or deregisters a number in Asio's reactor.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  Multi(net::any_io_executor strand, MultiHandle handle, int epoll_fd)
      : strand_(std::move(strand)),
        handle_(std::move(handle)),
        events_(strand_, epoll_fd),
        timer_(strand_) {}

  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  ~Multi() {
    tearing_down_ = true;
    // curl may still call the socket callback, which needs the epoll set.
    handle_.reset();
  }

  // Sets curl's callbacks and starts watching; false when curl refuses them.
  bool start() {
    bool ok = true;
    auto set_multi = [&](CURLMoption option, auto value) {
      ok = ok && curl_multi_setopt(handle_.get(), option, value) == CURLM_OK;
    };
    set_multi(CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    set_multi(CURLMOPT_SOCKETDATA, this);
    set_multi(CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    set_multi(CURLMOPT_TIMERDATA, this);
    if (ok) {
      watch();
    }
    return ok;
  }

  const net::any_io_executor& strand() const { return strand_; }

  bool add(CURL* easy) { return curl_multi_add_handle(handle_.get(), easy) == CURLM_OK; }
  void remove(CURL* easy) { curl_multi_remove_handle(handle_.get(), easy); }

  // The execution context is going away: curl's remaining calls must not
  // start Asio operations.
  void tear_down() {
    tearing_down_ = true;
    timer_.cancel();
  }

 private:
  int epoll_fd() { return events_.native_handle(); }

  // curl tells which readiness it waits for on a descriptor, or that it no
  // longer waits on it. A number that the set holds already is modified, one
  // that it lacks (new, or closed and reused) is added.
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
    auto& self = *static_cast<Multi*>(userp);
    if (what == CURL_POLL_REMOVE) {
      // curl may name a socket here that it closed already (one that was
      // still connecting), and the kernel may have handed the number to
      // anyone since. The set dropped it on the close and holds no other
      // descriptor under that number, so this fails with ENOENT and touches
      // nothing. It is a raw system call so that ThreadSanitizer, which takes
      // every descriptor argument for a use of that descriptor, does not
      // report it against whoever holds the number now.
      syscall(SYS_epoll_ctl, self.epoll_fd(), EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event event{};
    event.events =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    event.data.fd = fd;
    if (epoll_ctl(self.epoll_fd(), EPOLL_CTL_MOD, fd, &event) == 0) {
      return 0;
    }
    if (errno == ENOENT && epoll_ctl(self.epoll_fd(), EPOLL_CTL_ADD, fd, &event) == 0) {
      return 0;
    }
    // A descriptor that cannot be watched would stall its transfer: it fails
    // instead (an error returned to curl would end every transfer).
    if (Transfer* transfer = transfer_of(easy)) {
      transfer->finish(CURLE_COULDNT_CONNECT);
    }
    return 0;
  }

  // curl asks to be called back after `timeout_ms`, or not at all (-1).
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto& self = *static_cast<Multi*>(userp);
    if (timeout_ms < 0 || self.tearing_down_) {
      self.timer_.cancel();
      return 0;
    }
    self.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self.timer_.async_wait([weak = self.weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!ec && self && !self->tearing_down_) {
        self->drive(CURL_SOCKET_TIMEOUT, 0);
      }
    });
    return 0;
  }

  // Waits until the private set has a ready descriptor.
  void watch() {
    events_.async_wait(net::posix::descriptor_base::wait_read,
                       [weak = weak_from_this()](boost::system::error_code ec) {
                         auto self = weak.lock();
                         if (!ec && self && !self->tearing_down_) {
                           self->on_ready();
                         }
                       });
  }

  // Hands every ready descriptor to curl, then waits again.
  void on_ready() {
    auto keep = shared_from_this();
    epoll_event ready[kEventBatch];
    int count = epoll_wait(epoll_fd(), ready, kEventBatch, 0);
    for (int i = 0; i < count && !tearing_down_; ++i) {
      const std::uint32_t flags = ready[i].events;
      int events = 0;
      if ((flags & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0) {
        events |= CURL_CSELECT_IN;
      }
      if ((flags & EPOLLOUT) != 0) {
        events |= CURL_CSELECT_OUT;
      }
      if ((flags & EPOLLERR) != 0) {
        events |= CURL_CSELECT_ERR;
      }
      // A descriptor that curl closed on an earlier one of these events is
      // no longer in curl's tables (or is a new one of curl's): curl sorts
      // that out, nothing else touches the number.
      drive(ready[i].data.fd, events);
    }
    if (tearing_down_) {
      return;
    }
    if (count == kEventBatch) {
      // More may be ready. Asio watches the set's descriptor edge-triggered,
      // so waiting now could miss them: take the next batch after the
      // handlers already queued have run.
      net::post(strand_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->tearing_down_) {
          self->on_ready();
        }
      });
      return;
    }
    watch();
  }

  // Lets curl act on a descriptor (or on its timer) and tells every finished
  // transfer.
  void drive(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(handle_.get(), fd, events, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(handle_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      if (Transfer* transfer = transfer_of(message->easy_handle)) {
        transfer->finish(message->data.result);
      }
    }
  }

  net::any_io_executor strand_;
  MultiHandle handle_;
  net::posix::stream_descriptor events_;  // owns the private epoll set
  net::steady_timer timer_;               // curl's own timeout
  bool tearing_down_ = false;
};

class Exchange;

// Keeps the exchanges of one execution context and its multi handle. The
// multi handle lives while exchanges use it; the exchanges live until they
// complete or the execution context shuts down, which drops them (closing
// their connections) together with their callers' handlers.
class ExchangeService : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  explicit ExchangeService(net::execution_context& context) : service(context) {}

  // The multi handle that the exchanges of this context share (made when
  // none is alive); null when curl cannot set one up.
  std::shared_ptr<Multi> multi(const net::any_io_executor& executor);

  void adopt(std::shared_ptr<Exchange> exchange);
  void drop(Exchange* exchange);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::weak_ptr<Multi> multi_;
  std::unordered_map<Exchange*, std::shared_ptr<Exchange>> running_;
};

// Where an exchange's outcome goes: the caller's handler, run on the caller's
// executor.
class Delivery {
 public:
  virtual ~Delivery() = default;
  virtual void deliver(HttpOutcome outcome) = 0;
};

template <class Handler>
class DeliveryTo final : public Delivery {
 public:
  DeliveryTo(Handler handler, const net::any_io_executor& fallback)
      : handler_(std::move(handler)),
        slot_(net::get_associated_cancellation_slot(handler_)),
        work_(net::get_associated_executor(handler_, fallback)) {}

  net::cancellation_slot slot() const { return slot_; }

  void deliver(HttpOutcome outcome) override {
    auto executor = work_.get_executor();
    net::post(executor, [handler = std::move(handler_), slot = slot_, work = std::move(work_),
                         outcome = std::move(outcome)]() mutable {
      // The caller's cancellation must lead nowhere from now on. The handler
      // owns the awaiting frames, so the slot is still there to clear.
      if (slot.is_connected()) {
        slot.clear();
      }
      std::move(handler)(std::move(outcome));
    });
  }

 private:
  using Executor = net::associated_executor_t<Handler, net::any_io_executor>;
  Handler handler_;
  net::cancellation_slot slot_;
  net::executor_work_guard<Executor> work_;
};

// One HTTP exchange. It is owned by its execution context's ExchangeService
// and touched only on its multi handle's strand (or when the context shuts
// down).
class Exchange final : public Transfer, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(ExchangeService& service, std::shared_ptr<Multi> multi, HttpRequest request,
           std::unique_ptr<Delivery> delivery)
      : service_(service),
        strand_(multi->strand()),
        multi_(std::move(multi)),
        request_(std::move(request)),
        delivery_(std::move(delivery)) {}

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  ~Exchange() {
    release_transfer();
    curl_slist_free_all(headers_);
    curl_slist_free_all(proxy_headers_);
  }

  // Sets the transfer up and hands it to curl; completes at once when curl
  // refuses it.
  void start() {
    if (state_ != State::waiting) {
      return;
    }
    state_ = State::running;
    easy_ = curl_easy_init();
    added_ = easy_ != nullptr && configure() && multi_->add(easy_);
    if (!added_) {
      complete();
    }
  }

  // Called by curl's side when the transfer is done: only noted here (this
  // may run inside curl), acted on from the strand.
  void finish(CURLcode result) override {
    if (state_ != State::running || finished_) {
      return;
    }
    finished_ = true;
    result_ = result;
    net::post(strand_, [self = shared_from_this()] {
      if (self->state_ == State::running) {
        self->complete();
      }
    });
  }

  const net::any_io_executor& strand() const { return strand_; }

  // The caller abandoned the exchange.
  void cancel() {
    if (state_ == State::done) {
      return;
    }
    cancelled_ = true;
    complete();
  }

 private:
  enum class State { waiting, running, done };

  // Hands the outcome to the caller and lets go of everything.
  void complete() {
    auto keep = shared_from_this();
    state_ = State::done;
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

  void release_transfer() {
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

  HttpOutcome outcome() {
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
      out.kind = Kind::cancelled;
    } else if (status_failed_) {
      out.kind = Kind::error_status;
    } else if (finished_ && result_ == CURLE_TOO_MANY_REDIRECTS) {
      out.kind = Kind::too_many_redirects;
    } else if (!head_complete_) {
      out.kind = Kind::failed_before_head;
    } else if (!finished_ || result_ != CURLE_OK) {
      out.kind = Kind::failed_in_body;
    } else if (status_ >= 400 && status_ <= 599) {
      out.kind = Kind::error_status;
    } else {
      out.kind = Kind::answered;
      out.body = std::move(body_);
    }
    return out;
  }

  bool configure() {
    // The request's own headers; an empty value removes one that curl would
    // add by itself. A proxy sees none of them on a CONNECT.
    auto append = [](curl_slist*& list, const char* header) {
      curl_slist* longer = curl_slist_append(list, header);
      if (longer != nullptr) {
        list = longer;
      }
      return longer != nullptr;
    };
    if (!append(headers_, "content-type: application/json") || !append(headers_, "accept: */*") ||
        !append(headers_, "Expect:") || !append(proxy_headers_, "Proxy-Connection:")) {
      return false;
    }
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy_, option, value) == CURLE_OK;
    };
    set(CURLOPT_PRIVATE, static_cast<Transfer*>(this));
    set(CURLOPT_URL, request_.url.c_str());
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_HTTPHEADER, headers_);
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    set(CURLOPT_PROXYHEADER, proxy_headers_);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    set(CURLOPT_POSTFIELDS, request_.body.c_str());
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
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
    set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Exchange::on_write);
    set(CURLOPT_WRITEDATA, this);
    return ok;
  }

  // Every header line of every answer, status lines included.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
    auto& self = *static_cast<Exchange*>(userp);
    std::size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      self.begin_head(strip_line_end(line));
    } else if (strip_line_end(line).empty()) {
      if (!self.end_head()) {
        return 0;
      }
    } else if (starts_with_ignoring_case(line, "location:")) {
      std::string_view value = strip_line_end(line.substr(9));
      self.location_seen_ = value.find_first_not_of(" \t") != std::string_view::npos;
    }
    return length;
  }

  // "HTTP/1.1 404 Not Found": the code and the phrase (none when absent).
  void begin_head(std::string_view status_line) {
    status_ = 0;
    reason_.reset();
    location_seen_ = false;
    head_complete_ = false;
    body_.clear();
    auto space = status_line.find(' ');
    if (space == std::string_view::npos) {
      return;
    }
    std::string_view rest = status_line.substr(space + 1);
    if (rest.size() >= 3 && std::isdigit(static_cast<unsigned char>(rest[0])) &&
        std::isdigit(static_cast<unsigned char>(rest[1])) &&
        std::isdigit(static_cast<unsigned char>(rest[2]))) {
      status_ = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    }
    if (rest.size() > 4 && rest[3] == ' ') {
      reason_ = std::string(rest.substr(4));
    }
  }

  // The blank line after a head. False stops the transfer before its body.
  bool end_head() {
    if (status_ == 0) {
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      status_ = static_cast<int>(code);
    }
    if (status_ < 200) {
      return true;  // an interim answer; the real one follows
    }
    if (is_followed_redirect(status_) && location_seen_) {
      return true;  // curl follows it
    }
    head_complete_ = true;
    if (status_ >= 400 && status_ <= 599) {
      status_failed_ = true;
      return false;
    }
    return true;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp) {
    auto& self = *static_cast<Exchange*>(userp);
    std::size_t length = size * count;
    if (!self.head_complete_) {
      return length;
    }
    try {
      self.body_.append(data, length);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    return length;
  }

  ExchangeService& service_;
  const net::any_io_executor strand_;  // the multi handle's; never changes
  std::shared_ptr<Multi> multi_;
  HttpRequest request_;
  std::unique_ptr<Delivery> delivery_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* proxy_headers_ = nullptr;
  bool added_ = false;
  State state_ = State::waiting;
  bool finished_ = false;
  bool cancelled_ = false;
  CURLcode result_ = CURLE_OK;

  int status_ = 0;
  std::optional<std::string> reason_;
  bool location_seen_ = false;
  bool head_complete_ = false;
  bool status_failed_ = false;
  std::string body_;
};

// Installed in the caller's cancellation slot. It holds no pointer to
// anything that may be gone: the exchange is looked up when the signal comes
// and cancelled on its strand, where the last reference may also go.
struct CancelExchange {
  std::weak_ptr<Exchange> exchange;

  void operator()(net::cancellation_type_t type) const {
    if (type == net::cancellation_type::none) {
      return;
    }
    if (auto alive = exchange.lock()) {
      const net::any_io_executor& strand = alive->strand();
      net::post(strand, [alive = std::move(alive)] { alive->cancel(); });
    }
  }
};

std::shared_ptr<Multi> ExchangeService::multi(const net::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  if (auto multi = multi_.lock()) {
    return multi;
  }
  MultiHandle handle(curl_multi_init());
  if (!handle) {
    return nullptr;
  }
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    return nullptr;
  }
  // A strand straight on the context, not on the caller's executor, which may
  // itself be one connection's strand.
  net::any_io_executor base = executor;
  if (const auto* strand = executor.target<net::strand<net::io_context::executor_type>>()) {
    base = strand->get_inner_executor();
  } else if (const auto* other = executor.target<net::strand<net::any_io_executor>>()) {
    base = other->get_inner_executor();
  }
  auto multi = std::make_shared<Multi>(net::make_strand(base), std::move(handle), epoll_fd);
  if (!multi->start()) {
    return nullptr;
  }
  multi_ = multi;
  return multi;
}

void ExchangeService::adopt(std::shared_ptr<Exchange> exchange) {
  std::lock_guard lock(mutex_);
  Exchange* key = exchange.get();
  running_.emplace(key, std::move(exchange));
}

void ExchangeService::drop(Exchange* exchange) {
  std::shared_ptr<Exchange> last;
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(exchange);
    if (it == running_.end()) {
      return;
    }
    last = std::move(it->second);
    running_.erase(it);
  }
}

void ExchangeService::shutdown() {
  std::unordered_map<Exchange*, std::shared_ptr<Exchange>> running;
  std::shared_ptr<Multi> multi;
  {
    std::lock_guard lock(mutex_);
    running.swap(running_);
    multi = multi_.lock();
  }
  if (multi) {
    multi->tear_down();
  }
  // Each exchange removes its transfer (curl closes the connection) and
  // drops its caller's handler unrun.
  running.clear();
}

// Starts an exchange for a completion handler.
struct InitiatePerform {
  ExchangeService* service;

  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<Multi> multi, HttpRequest request) const {
    net::any_io_executor strand = multi->strand();
    auto delivery = std::make_unique<DeliveryTo<Handler>>(std::move(handler), strand);
    net::cancellation_slot slot = delivery->slot();
    auto exchange = std::make_shared<Exchange>(*service, std::move(multi), std::move(request),
                                               std::move(delivery));
    service->adopt(exchange);
    // The slot is connected before the exchange can complete, and the
    // caller's executor clears it before the handler runs.
    if (slot.is_connected()) {
      slot.template emplace<CancelExchange>(CancelExchange{exchange});
    }
    net::post(strand, [exchange = std::move(exchange)] { exchange->start(); });
  }
};

}  // namespace

bool curl_ready() {
  static std::once_flag once;
  static bool initialised = false;
  std::call_once(once, [] { initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return initialised;
}

net::awaitable<HttpOutcome> perform(HttpRequest request) {
  auto executor = co_await net::this_coro::executor;
  auto& service = net::use_service<ExchangeService>(net::query(executor, net::execution::context));
  auto multi = curl_ready() ? service.multi(executor) : nullptr;
  if (!multi) {
    HttpOutcome out;
    out.kind = HttpOutcome::Kind::not_set_up;
    co_return out;
  }
  co_return co_await net::async_initiate<const net::use_awaitable_t<>&, void(HttpOutcome)>(
      InitiatePerform{&service}, net::use_awaitable, std::move(multi), std::move(request));
}

}  // namespace corvexis::llm::detail
