#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "api_access.hpp"
#include "response.hpp"

namespace corvexis::server {

// Where the route table sends a request. A request without the API's bearer
// token, when one is set, goes nowhere else than `unauthorized`.
enum class Target { kPing, kChat, kMethodFallback, kNotFound, kUnauthorized };

// The outcome of routing one request: the handler or fallback, whether the
// cross-origin layer answers it as a preflight, the "allow" value of the
// matched route (empty for unknown paths), and whether the API asks for a
// bearer token.
struct Dispatch {
  Target target = Target::kNotFound;
  bool preflight = false;
  bool head = false;
  std::string_view allow;
  bool token_required = false;
};

// The path of a request target, without its query.
std::string_view path_of(std::string_view target);

// Exact, byte-for-byte match of the path against the route table, then the
// method. OPTIONS on any path is a preflight, answered whatever the request's
// credentials; any other request that the API's token refuses is
// `unauthorized`, whatever its path and method.
Dispatch route(std::string_view method, std::string_view target,
               Credentials credentials = Credentials::kNotRequired);

// True when answering may wait for the network (the chat turn): the caller
// then watches the connection and abandons the request if the client leaves.
bool may_wait(const Dispatch& dispatch);

// The answer of everything that does not wait: ping, the fallbacks, the
// refusal of a request without the token, and the preflight, already finished.
Response answer_now(const Dispatch& dispatch);

// The finished answers of the requests whose answer never varies (GET and
// HEAD /ping), made by answer_now once and kept.
std::span<const Response> prepared_answers();

// The index of the request's answer among the prepared ones, if it has one.
std::optional<std::size_t> prepared_answer(const Dispatch& dispatch);

// Runs the chosen handler and finishes its answer.
boost::asio::awaitable<Response> answer(const Dispatch& dispatch, Request request);

// How a connection answers the requests that may wait: `answer`, or a stand-in
// in tests.
using AnswerFunction = boost::asio::awaitable<Response> (*)(const Dispatch&, Request);

// The cross-origin layer and the finishing steps, applied to the answer of the
// handler or fallback: "access-control-allow-origin", "vary", "allow" for a
// route's method fallback, "content-length", and no body for HEAD.
Response finish(const Dispatch& dispatch, Response response);

}  // namespace corvexis::server
