#pragma once

// The bridge between Asio and libcurl's multi-socket interface: one curl multi
// handle per execution context, shared by every exchange in flight there, its
// descriptors watched through a private epoll set and its timer on an Asio
// timer. Every call into curl runs on the multi handle's strand.

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace corvexis::llm::detail {

class CurlTransfer;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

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
//
// Each easy handle added carries its CurlTransfer as CURLOPT_PRIVATE; the
// multi handle tells it when its transfer is done.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  // `events` holds the private epoll set.
  CurlMulti(boost::asio::any_io_executor strand, MultiHandle handle,
            boost::asio::posix::stream_descriptor events);

  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  ~CurlMulti();

  // Sets curl's callbacks and starts watching; false when curl refuses them.
  bool start();

  const boost::asio::any_io_executor& strand() const { return strand_; }

  // Transfers join and leave; a handle that failed takes none.
  bool add(CURL* easy);
  void remove(CURL* easy);

  // Whether the handle failed as a whole; its transfers were all ended.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // The execution context is going away: curl's remaining calls must not
  // start Asio operations.
  void tear_down();

 private:
  int epoll_fd() { return events_.native_handle(); }

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  void run_soon();
  void watch();
  void on_ready();
  void drive(curl_socket_t fd, int events);
  void fail_all();

  boost::asio::any_io_executor strand_;
  MultiHandle handle_;
  boost::asio::posix::stream_descriptor events_;  // owns the private epoll set
  boost::asio::steady_timer timer_;               // curl's own timeout
  bool tearing_down_ = false;
  bool run_soon_queued_ = false;
  std::atomic<bool> failed_{false};  // read by the service from any thread
  std::unordered_set<CURL*> added_;  // the transfers on this handle
};

// For tests: makes every action of the multi handles fail, as when curl runs
// out of memory, or lets them run again.
void fail_multi_actions(bool fail);

// Keeps the exchanges of one execution context and its multi handle. The
// multi handle lives while exchanges use it; the exchanges live until they
// complete or the execution context shuts down, which drops them (closing
// their connections) together with their callers' handlers.
class ExchangeService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ExchangeService(boost::asio::execution_context& context) : service(context) {}

  // The multi handle that the exchanges of this context share (made when
  // none is alive); null when curl cannot set one up.
  std::shared_ptr<CurlMulti> multi(const boost::asio::any_io_executor& executor);

  void adopt(std::shared_ptr<CurlTransfer> exchange);
  void drop(CurlTransfer* exchange);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::weak_ptr<CurlMulti> multi_;
  std::unordered_map<CurlTransfer*, std::shared_ptr<CurlTransfer>> running_;
};

}  // namespace corvexis::llm::detail
