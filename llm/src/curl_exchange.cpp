// Starting an exchange for an awaiting caller: where its outcome goes, and
// how the caller abandons it.

#include "curl_exchange.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <utility>

#include "curl_multi.hpp"
#include "curl_transfer.hpp"

namespace corvexis::llm::detail {
namespace {

namespace net = boost::asio;

// Delivers to one completion handler, keeping its executor busy meanwhile.
template <class Handler>
class DeliveryTo final : public Delivery {
 public:
  DeliveryTo(Handler handler, const net::any_io_executor& fallback)
      : handler_(std::move(handler)),
        slot_(net::get_associated_cancellation_slot(handler_)),
        work_(net::get_associated_executor(handler_, fallback)) {}

  net::cancellation_slot slot() const { return slot_; }

  // Called on the exchange's strand. When this thread already runs the
  // caller's executor (a worker loop that both serves the caller and drives
  // the exchanges), the handler runs at once instead of going round the
  // event loop again; otherwise it is queued there.
  void deliver(HttpOutcome outcome) override { hand_over(std::move(outcome), true); }

  // From the initiating function, which must not run the handler itself.
  void deliver_later(HttpOutcome outcome) { hand_over(std::move(outcome), false); }

 private:
  void hand_over(HttpOutcome outcome, bool at_once) {
    auto executor = work_.get_executor();
    auto run = [handler = std::move(handler_), slot = slot_, work = std::move(work_),
                outcome = std::move(outcome)]() mutable {
      // The caller's cancellation must lead nowhere from now on. The handler
      // owns the awaiting frames, so the slot is still there to clear.
      if (slot.is_connected()) {
        slot.clear();
      }
      std::move(handler)(std::move(outcome));
    };
    if (at_once) {
      net::dispatch(executor, std::move(run));
    } else {
      net::post(executor, std::move(run));
    }
  }

  using Executor = net::associated_executor_t<Handler, net::any_io_executor>;
  Handler handler_;
  net::cancellation_slot slot_;
  net::executor_work_guard<Executor> work_;
};

// Installed in the caller's cancellation slot. It holds no pointer to
// anything that may be gone: the exchange is looked up when the signal comes
// and cancelled on its strand, where the last reference may also go.
struct CancelExchange {
  std::weak_ptr<CurlTransfer> exchange;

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

// Starts an exchange for a completion handler, on the multi handle of the
// handler's execution context.
struct InitiatePerform {
  template <class Handler>
  void operator()(Handler handler, HttpRequest request) const {
    net::any_io_executor caller = net::get_associated_executor(handler);
    auto& service = net::use_service<ExchangeService>(net::query(caller, net::execution::context));
    auto multi = curl_ready() ? service.multi(caller) : nullptr;
    if (!multi) {
      HttpOutcome out;
      out.kind = HttpOutcome::Kind::kNotSetUp;
      DeliveryTo<Handler>(std::move(handler), caller).deliver_later(std::move(out));
      return;
    }
    net::any_io_executor strand = multi->strand();
    auto delivery = std::make_unique<DeliveryTo<Handler>>(std::move(handler), strand);
    net::cancellation_slot slot = delivery->slot();
    auto exchange = std::make_shared<CurlTransfer>(service, std::move(multi), std::move(request),
                                                   std::move(delivery));
    service.adopt(exchange);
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

// Not a coroutine of its own: the caller awaits the operation directly.
net::awaitable<HttpOutcome> perform(HttpRequest request) {
  return net::async_initiate<const net::use_awaitable_t<>&, void(HttpOutcome)>(
      InitiatePerform{}, net::use_awaitable, std::move(request));
}

}  // namespace corvexis::llm::detail
