#include "corvexis/llm/ollama_client.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>

#include "chat_request.hpp"
#include "corvexis/url/url.hpp"
#include "curl_exchange.hpp"
#include "exchange.hpp"
#include "status.hpp"

namespace corvexis::llm {
namespace {

namespace net = boost::asio;

constexpr std::string_view kSetUpFailure = "HTTP Error: the HTTP client could not be set up";

// The first of the variables that is set and not empty.
std::string first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

// The proxy for a URL of this scheme, from the usual variables; curl alone
// would ignore HTTP_PROXY, so the choice is made here and passed on.
std::string proxy_for(std::string_view scheme) {
  std::string proxy = scheme == "https" ? first_set({"HTTPS_PROXY", "https_proxy"})
                                        : first_set({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty()) {
    proxy = first_set({"ALL_PROXY", "all_proxy"});
  }
  return proxy;
}

// The URL shown in failure texts: the request's own, or after redirects the
// last one requested, in the standard's serialization and without user
// information.
std::string shown_url(const url::Url& requested, const detail::HttpOutcome& outcome) {
  if (outcome.redirects == 0 || outcome.last_url.empty()) {
    return requested.href();
  }
  auto last = url::parse(outcome.last_url);
  if (!last) {
    return outcome.last_url;
  }
  last->clear_credentials();
  return last->href();
}

// What a base address gives every request made to it: the chat endpoint's
// URL without user information, and the Basic credentials taken from it; or
// the failure text when there is no such URL.
struct ChatTarget {
  std::string base_url;
  std::optional<url::Url> address;
  std::optional<std::string> username;  // percent-decoded
  std::optional<std::string> password;
  std::string failure;
};

ChatTarget read_target(const std::string& base_url) {
  ChatTarget target;
  target.base_url = base_url;
  // The path is appended as text: a base ending in "/" gives "//api/chat".
  auto parsed = url::parse(base_url + "/api/chat");
  if (!parsed) {
    target.failure = "HTTP Error: builder error";
    return target;
  }
  url::Url address = std::move(*parsed);
  // User information becomes Basic credentials and is shown nowhere.
  if (!address.username().empty() || !address.password().empty()) {
    target.username = url::percent_decode(address.username());
    target.password = url::percent_decode(address.password());
    address.clear_credentials();
  }
  if (!address.has_host() || (address.scheme() != "http" && address.scheme() != "https")) {
    target.failure = "HTTP Error: builder error for url (" + address.href() + ")";
    return target;
  }
  target.address = std::move(address);
  return target;
}

// The target of a base address. Turns keep using the same address, so each
// thread keeps the last one it read rather than parsing it on every turn.
std::shared_ptr<const ChatTarget> target_of(const std::string& base_url) {
  thread_local std::shared_ptr<const ChatTarget> last;
  if (!last || last->base_url != base_url) {
    last = std::make_shared<const ChatTarget>(read_target(base_url));
  }
  return last;
}

Result<ChatAnswer> interpret(const url::Url& requested, detail::HttpOutcome outcome) {
  using Kind = detail::HttpOutcome::Kind;
  switch (outcome.kind) {
    case Kind::kAnswered: {
      // The answer's text is copied out of a body that may be nearly all the
      // memory there is.
      Result<ChatAnswer> answer = fail(std::string(kUnreadableAnswer));
      try {
        answer = parse_chat_answer(outcome.body);
      } catch (const std::bad_alloc&) {
        return fail(std::string(kUnreadableAnswer));
      }
      if (!answer) {
        return fail(std::string(kUnreadableAnswer));
      }
      return answer;
    }
    case Kind::kErrorStatus:
      return fail(std::string("HTTP Error: HTTP status ") +
                  (outcome.status < 500 ? "client" : "server") + " error (" +
                  describe_status(outcome.status, outcome.reason) + ") for url (" +
                  shown_url(requested, outcome) + ")");
    case Kind::kTooManyRedirects:
      return fail("HTTP Error: error following redirect for url (" + shown_url(requested, outcome) +
                  ")");
    case Kind::kFailedInBody:
      return fail(std::string(kUnreadableAnswer));
    case Kind::kCancelled:
      return fail("HTTP Error: request abandoned");
    case Kind::kNotSetUp:
      return fail(std::string(kSetUpFailure));
    case Kind::kFailedBeforeHead:
      break;
  }
  return fail("HTTP Error: error sending request for url (" + shown_url(requested, outcome) + ")");
}

// Whether the exchanges for this base address go through curl. One that is
// no URL fails before any exchange, so it needs no set-up.
bool goes_through_curl(const std::string& base_url) {
  std::shared_ptr<const ChatTarget> target = target_of(base_url);
  if (!target->address) {
    return false;
  }
  return !detail::goes_direct(*target->address, proxy_for(target->address->scheme()));
}

}  // namespace

struct OllamaClient::State {
  std::string base_url;
  std::string model;
};

OllamaClient::OllamaClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
OllamaClient::OllamaClient(OllamaClient&&) noexcept = default;
OllamaClient& OllamaClient::operator=(OllamaClient&&) noexcept = default;
OllamaClient::~OllamaClient() = default;

// curl is loaded and set up by the first client whose exchanges go through
// it (a proxy, an https address); one for a plain address needs nothing.
Result<OllamaClient> OllamaClient::create(std::string base_url, std::string model) {
  if (goes_through_curl(base_url) && !detail::curl_ready()) {
    return fail(std::string(kSetUpFailure));
  }
  return OllamaClient(std::make_unique<State>(State{std::move(base_url), std::move(model)}));
}

net::awaitable<Result<ChatAnswer>> OllamaClient::send_chat(std::vector<ChatMessage> messages) {
  if (state_->base_url.empty()) {
    co_return fail("Invalid Request: Missing base_url");
  }
  std::shared_ptr<const ChatTarget> target = target_of(state_->base_url);
  if (!target->address) {
    co_return fail(target->failure);
  }
  const url::Url& address = *target->address;
  detail::HttpRequest request;
  request.body = write_chat_request(state_->model, messages);
  request.url = address.href();
  request.username = target->username;
  request.password = target->password;
  request.proxy = proxy_for(address.scheme());
  request.no_proxy = first_set({"NO_PROXY", "no_proxy"});

  // Abandoning the awaitable cancels the exchange.
  detail::HttpOutcome outcome = co_await detail::exchange(address, request);
  co_return interpret(address, std::move(outcome));
}

}  // namespace corvexis::llm
