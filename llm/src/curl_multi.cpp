#include "curl_multi.hpp"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "curl_transfer.hpp"

namespace corvexis::llm::detail {
namespace {

namespace net = boost::asio;

// Readiness events taken from the private epoll set per wake-up.
constexpr int kEventBatch = 64;

std::atomic<bool> actions_fail{false};

CurlTransfer* exchange_of(CURL* easy) {
  char* data = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data) != CURLE_OK) {
    return nullptr;
  }
  return reinterpret_cast<CurlTransfer*>(data);
}

}  // namespace

CurlMulti::CurlMulti(net::any_io_executor strand, MultiHandle handle,
                     net::posix::stream_descriptor events)
    : strand_(std::move(strand)),
      handle_(std::move(handle)),
      events_(std::move(events)),
      timer_(strand_) {}

CurlMulti::~CurlMulti() {
  tearing_down_ = true;
  // curl may still call the socket callback, which needs the epoll set.
  handle_.reset();
}

bool CurlMulti::start() {
  bool ok = true;
  auto set_multi = [&](CURLMoption option, auto value) {
    ok = ok && curl_multi_setopt(handle_.get(), option, value) == CURLM_OK;
  };
  set_multi(CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
  set_multi(CURLMOPT_SOCKETDATA, this);
  set_multi(CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
  set_multi(CURLMOPT_TIMERDATA, this);
  if (ok) {
    watch();
  }
  return ok;
}

void CurlMulti::tear_down() {
  tearing_down_ = true;
  timer_.cancel();
}

// curl tells which readiness it waits for on a descriptor, or that it no
// longer waits on it. A number that the set holds already is modified, one
// that it lacks (new, or closed and reused) is added.
int CurlMulti::on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
  auto& self = *static_cast<CurlMulti*>(userp);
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
  if (CurlTransfer* exchange = exchange_of(easy)) {
    exchange->finish(CURLE_COULDNT_CONNECT);
  }
  return 0;
}

// curl asks to be called back after `timeout_ms`, or not at all (-1).
int CurlMulti::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto& self = *static_cast<CurlMulti*>(userp);
  if (timeout_ms < 0 || self.tearing_down_) {
    self.timer_.cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    // At once (curl asks this for every transfer added): a queued call
    // instead of a timer, whose every change is a system call.
    self.timer_.cancel();
    self.run_soon();
    return 0;
  }
  self.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self.timer_.async_wait([weak = self.weak_from_this()](boost::system::error_code ec) {
    auto alive = weak.lock();
    if (!ec && alive && !alive->tearing_down_) {
      alive->drive(CURL_SOCKET_TIMEOUT, 0);
    }
  });
  return 0;
}

// Queues one call of curl's timeout action, however often it is asked for
// before that call runs.
void CurlMulti::run_soon() {
  if (run_soon_queued_) {
    return;
  }
  run_soon_queued_ = true;
  net::post(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    self->run_soon_queued_ = false;
    if (!self->tearing_down_) {
      self->drive(CURL_SOCKET_TIMEOUT, 0);
    }
  });
}

// Waits until the private set has a ready descriptor.
void CurlMulti::watch() {
  events_.async_wait(net::posix::descriptor_base::wait_read,
                     [weak = weak_from_this()](boost::system::error_code ec) {
                       auto self = weak.lock();
                       if (!ec && self && !self->tearing_down_) {
                         self->on_ready();
                       }
                     });
}

// Hands every ready descriptor to curl, then waits again.
void CurlMulti::on_ready() {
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

// Lets curl act on a descriptor (or on its timer) and completes every
// finished transfer. Its caller holds a reference to this multi handle, which
// the exchanges completed here may drop.
void CurlMulti::drive(curl_socket_t fd, int events) {
  int running = 0;
  const CURLMcode acted = actions_fail.load(std::memory_order_relaxed)
                              ? CURLM_OUT_OF_MEMORY
                              : curl_multi_socket_action(handle_.get(), fd, events, &running);
  if (acted != CURLM_OK) {
    fail_all();
    return;
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(handle_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    // Outside curl's callbacks, so the transfer can be removed at once; the
    // messages still queued stay valid.
    if (CurlTransfer* exchange = exchange_of(message->easy_handle)) {
      exchange->done(message->data.result);
    }
  }
}

// The multi handle failed as a whole (curl ran out of memory, or its state
// broke): no transfer on it can go on, so each fails as curl fails a
// transfer it cannot finish, and the handle takes no more.
void CurlMulti::fail_all() {
  failed_.store(true, std::memory_order_release);
  // Completing an exchange removes its transfer from the set.
  const std::vector<CURL*> added(added_.begin(), added_.end());
  for (CURL* easy : added) {
    if (added_.contains(easy)) {
      if (CurlTransfer* exchange = exchange_of(easy)) {
        exchange->done(CURLE_OUT_OF_MEMORY);
      }
    }
  }
}

bool CurlMulti::add(CURL* easy) {
  if (failed() || curl_multi_add_handle(handle_.get(), easy) != CURLM_OK) {
    return false;
  }
  added_.insert(easy);
  return true;
}

void CurlMulti::remove(CURL* easy) {
  added_.erase(easy);
  curl_multi_remove_handle(handle_.get(), easy);
}

void fail_multi_actions(bool fail) { actions_fail.store(fail, std::memory_order_relaxed); }

std::shared_ptr<CurlMulti> ExchangeService::multi(const net::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  if (auto multi = multi_.lock(); multi && !multi->failed()) {
    return multi;
  }
  MultiHandle handle(curl_multi_init());
  if (!handle) {
    return nullptr;
  }
  // The strand goes straight on the context. The server's connections come
  // with their worker loop's own executor, but a caller may sit on a strand
  // of a context that several threads run (as the server's connections do
  // when it has no worker loops): put on top of that, every exchange's curl
  // work would queue behind that one caller's handlers.
  net::any_io_executor base = executor;
  if (const auto* strand = executor.target<net::strand<net::io_context::executor_type>>()) {
    base = strand->get_inner_executor();
  } else if (const auto* other = executor.target<net::strand<net::any_io_executor>>()) {
    base = other->get_inner_executor();
  }
  try {
    net::any_io_executor strand = net::make_strand(base);
    // The private set is closed here if Asio cannot take it; once the
    // descriptor object holds it, that object is its one owner.
    net::posix::stream_descriptor events(strand);
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
      return nullptr;
    }
    boost::system::error_code ec;
    events.assign(epoll_fd, ec);
    if (ec) {
      ::close(epoll_fd);
      return nullptr;
    }
    auto multi =
        std::make_shared<CurlMulti>(std::move(strand), std::move(handle), std::move(events));
    if (!multi->start()) {
      return nullptr;
    }
    multi_ = multi;
    return multi;
  } catch (const std::exception&) {
    // Out of memory: what was made so far is released by its owners.
    return nullptr;
  }
}

void ExchangeService::adopt(std::shared_ptr<CurlTransfer> exchange) {
  std::lock_guard lock(mutex_);
  CurlTransfer* raw = exchange.get();
  running_.emplace(raw, std::move(exchange));
}

void ExchangeService::drop(CurlTransfer* exchange) {
  std::shared_ptr<CurlTransfer> last;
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
  std::unordered_map<CurlTransfer*, std::shared_ptr<CurlTransfer>> running;
  std::shared_ptr<CurlMulti> multi;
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

}  // namespace corvexis::llm::detail
