/*
 * A process-wide switch, the proxy and the URL's form pick the path when exchange is called,
 * before the awaiting starts.
 */
#include "exchange.hpp"

#include <atomic>
#include <utility>

#include "curl_exchange.hpp"
#include "direct_exchange.hpp"

namespace corvexis::llm::detail {
namespace {

// Relaxed order is enough: the flag guards no other data.
std::atomic<bool> curl_only{false};

}  // namespace

// A set proxy means curl even for a host that no_proxy lists.
bool goes_direct(const url::Url& url, std::string_view proxy) {
  return !curl_only.load(std::memory_order_relaxed) && proxy.empty() && reaches_directly(url);
}

void use_curl_only(bool only) { curl_only.store(only, std::memory_order_relaxed); }

boost::asio::awaitable<HttpOutcome> exchange(const url::Url& url, HttpRequest& request) {
  if (goes_direct(url, request.proxy)) {
    return perform_direct(url, request);
  }
  return perform(std::move(request));
}

}  // namespace corvexis::llm::detail
