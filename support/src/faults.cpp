#include "corvexis/support/faults.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <system_error>
#include <utility>

#include "corvexis/support/error.hpp"

namespace corvexis {
namespace {

// Reports come only with faults, so one lock per site costs nothing on the
// paths that do not fail.
struct Site {
  std::mutex mutex;
  std::uint64_t count = 0;
  std::exception_ptr last;
};

Site& site_of(FaultSite site) {
  // Made on first use, so that a fault reported while the program's globals
  // are being made finds it in place.
  static std::array<Site, kFaultSites> sites;
  return sites[static_cast<std::size_t>(site)];
}

bool is_system(const boost::system::error_category& category) {
  return category == boost::system::system_category() ||
         category == boost::system::generic_category();
}

}  // namespace

bool is_cancellation(const std::exception_ptr& fault) noexcept {
  if (!fault) {
    return false;
  }
  try {
    std::rethrow_exception(fault);
  } catch (const boost::system::system_error& error) {
    return error.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    // Any other exception is a fault.
  }
  return false;
}

std::string fault_text(const std::exception_ptr& fault) {
  if (!fault) {
    return "no fault";
  }
  try {
    std::rethrow_exception(fault);
  } catch (const boost::system::system_error& error) {
    if (is_system(error.code().category())) {
      return os_error_text(error.code().value());
    }
    return error.what();
  } catch (const std::system_error& error) {
    if (error.code().category() == std::system_category() ||
        error.code().category() == std::generic_category()) {
      return os_error_text(error.code().value());
    }
    return error.what();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_fault(FaultSite site, std::exception_ptr fault) noexcept {
  if (!fault || is_cancellation(fault)) {
    return;
  }
  Site& at = site_of(site);
  // The fault replaced here, if any, is released outside the lock.
  {
    const std::lock_guard lock(at.mutex);
    ++at.count;
    std::swap(at.last, fault);
  }
}

FaultTally reported_faults(FaultSite site) noexcept {
  Site& at = site_of(site);
  const std::lock_guard lock(at.mutex);
  return FaultTally{at.count, at.last};
}

}  // namespace corvexis
