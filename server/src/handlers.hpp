#pragma once

#include <boost/asio/awaitable.hpp>

#include "response.hpp"
#include "router.hpp"

namespace corvexis::server {

// GET /ping: always 200 with {"status":"ok"}.
Response ping();

// POST /chat: reads the request, runs one chat turn and answers with its reply
// (or "Error: " and the failure text); a rejected request gets its status and
// plain-text reason. The answer is finished for `dispatch` (router's finish)
// in the same frame, so that a turn in flight holds one frame here.
boost::asio::awaitable<Response> chat(Dispatch dispatch, Request request);

}  // namespace corvexis::server
