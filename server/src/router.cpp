#include "router.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "handlers.hpp"

namespace corvexis::server {
namespace {

// One entry of the route table: a path, the handler and the methods it serves,
// and the "allow" value that the route's method fallback sends.
struct Route {
  std::string_view path;
  Target handler;
  std::array<std::string_view, 2> methods;
  std::string_view allow;
};

constexpr std::array kRoutes = {
    Route{"/ping", Target::kPing, {"GET", "HEAD"}, "GET,HEAD"},
    Route{"/chat", Target::kChat, {"POST", ""}, "POST"},
};

// The cross-origin policy: any origin, method and request header; no
// credentials, exposed headers, cache time or private-network access.
constexpr std::string_view kAllowOrigin = "*";
constexpr std::string_view kAllowMethods = "*";
constexpr std::string_view kAllowHeaders = "*";
// Browsers do not let "*" stand for "authorization": with a token set, the
// preflight names it.
constexpr std::string_view kAllowHeadersWithToken = "*, authorization";
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

Response preflight(bool token_required) {
  Response response;
  response.headers = {
      {"access-control-allow-origin", std::string(kAllowOrigin)},
      {"vary", std::string(kVary)},
      {"access-control-allow-methods", std::string(kAllowMethods)},
      {"access-control-allow-headers",
       std::string(token_required ? kAllowHeadersWithToken : kAllowHeaders)},
  };
  return response;
}

// The refusal of a request without the API's bearer token. The cross-origin
// layer adds its headers, so that a web page can read it.
Response unauthorized() {
  static constexpr std::string_view kText = "Missing or wrong bearer token";
  return Response{401,
                  {{"www-authenticate", "Bearer"}, {"content-type", "text/plain; charset=utf-8"}},
                  std::string(kText)};
}

// An answer that is already complete, as a task.
boost::asio::awaitable<Response> answered(Response response) { co_return response; }

}  // namespace

bool Response::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [name](const Header& header) { return header.name == name; });
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

Dispatch route(std::string_view method, std::string_view target, Credentials credentials) {
  Dispatch dispatch;
  dispatch.preflight = method == "OPTIONS";
  dispatch.head = method == "HEAD";
  dispatch.token_required = credentials != Credentials::kNotRequired;
  if (credentials == Credentials::kRefused && !dispatch.preflight) {
    dispatch.target = Target::kUnauthorized;
    return dispatch;
  }
  const std::string_view path = path_of(target);
  for (const Route& route : kRoutes) {
    if (route.path != path) {
      continue;
    }
    dispatch.allow = route.allow;
    const bool served = std::find(route.methods.begin(), route.methods.end(), method) !=
                            route.methods.end() &&
                        !method.empty();
    dispatch.target = served && !dispatch.preflight ? route.handler : Target::kMethodFallback;
    return dispatch;
  }
  return dispatch;
}

bool may_wait(const Dispatch& dispatch) {
  return dispatch.target == Target::kChat && !dispatch.preflight;
}

Response answer_now(const Dispatch& dispatch) {
  if (dispatch.preflight) {
    return finish(dispatch, preflight(dispatch.token_required));
  }
  switch (dispatch.target) {
    case Target::kPing:
      return finish(dispatch, ping());
    case Target::kMethodFallback:
      return finish(dispatch, Response{405, {}, {}});
    case Target::kUnauthorized:
      return finish(dispatch, unauthorized());
    case Target::kChat:
    case Target::kNotFound:
      break;
  }
  return finish(dispatch, Response{404, {}, {}});
}

std::span<const Response> prepared_answers() {
  static const std::array<Response, 2> kAnswers = {
      answer_now(route("GET", "/ping")),
      answer_now(route("HEAD", "/ping")),
  };
  return kAnswers;
}

std::optional<std::size_t> prepared_answer(const Dispatch& dispatch) {
  if (dispatch.target != Target::kPing || dispatch.preflight) {
    return std::nullopt;
  }
  return dispatch.head ? 1 : 0;
}

boost::asio::awaitable<Response> answer(const Dispatch& dispatch, Request request) {
  if (!may_wait(dispatch)) {
    return answered(answer_now(dispatch));
  }
  // Not a coroutine of its own: the handler's frame is the only one here.
  return chat(dispatch, std::move(request));
}

Response finish(const Dispatch& dispatch, Response response) {
  // The preflight answer already carries the cross-origin headers.
  if (!dispatch.preflight) {
    std::erase_if(response.headers,
                  [](const Header& header) { return header.name == "access-control-allow-origin"; });
    response.headers.push_back({"access-control-allow-origin", std::string(kAllowOrigin)});
    response.headers.push_back({"vary", std::string(kVary)});
  }
  if (dispatch.target == Target::kMethodFallback && !response.has_header("allow")) {
    response.headers.push_back({"allow", std::string(dispatch.allow)});
  }
  if (!response.has_header("content-length")) {
    response.headers.push_back({"content-length", std::to_string(response.body.size())});
  }
  if (dispatch.head) {
    response.body.clear();
  }
  return response;
}

}  // namespace corvexis::server
