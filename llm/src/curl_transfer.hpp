#pragma once

// One curl transfer on a shared curl multi handle: the easy handle's options,
// the heads and body of the answers, and the outcome handed to the caller.

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "exchange_contract.hpp"

namespace corvexis::llm::detail {

class CurlMulti;
class ExchangeService;

// Where an exchange's outcome goes: the caller's handler, run on the caller's
// executor.
class Delivery {
 public:
  virtual ~Delivery() = default;
  virtual void deliver(HttpOutcome outcome) = 0;
};

// One exchange through curl. It is owned by its execution context's ExchangeService
// and touched only on its multi handle's strand (or when the context shuts
// down).
class CurlTransfer final : public std::enable_shared_from_this<CurlTransfer> {
 public:
  CurlTransfer(ExchangeService& service, std::shared_ptr<CurlMulti> multi, HttpRequest request,
               std::unique_ptr<Delivery> delivery);

  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  ~CurlTransfer();

  // Sets the transfer up and hands it to curl; completes at once when curl
  // refuses it.
  void start();

  // The transfer failed inside one of curl's callbacks: only noted here,
  // acted on from the strand.
  void finish(CURLcode result);

  // The multi handle read the transfer's end, outside curl's callbacks:
  // completes at once (a failure noted before takes precedence).
  void done(CURLcode result);

  const boost::asio::any_io_executor& strand() const { return strand_; }

  // The caller abandoned the exchange.
  void cancel();

 private:
  enum class State { kWaiting, kRunning, kDone };

  void complete();
  void release_transfer();
  HttpOutcome outcome();
  bool configure();
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp);
  void begin_head(std::string_view status_line);
  bool end_head();
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp);

  ExchangeService& service_;
  const boost::asio::any_io_executor strand_;  // the multi handle's; never changes
  std::shared_ptr<CurlMulti> multi_;
  HttpRequest request_;
  std::unique_ptr<Delivery> delivery_;
  CURL* easy_ = nullptr;
  bool added_ = false;
  State state_ = State::kWaiting;
  bool finished_ = false;
  bool cancelled_ = false;
  CURLcode result_ = CURLE_OK;

  int status_ = 0;
  std::optional<std::string> reason_;
  bool at_status_line_ = true;   // the next header line begins a head
  bool in_body_ = false;         // a head of 200 or more has ended
  long redirects_ = 0;           // followed by curl so far
  bool foreign_coding_ = false;  // of this request's heads (see transfer_codings)
  bool location_seen_ = false;
  bool head_complete_ = false;
  bool status_failed_ = false;
  std::string body_;
};

}  // namespace corvexis::llm::detail
