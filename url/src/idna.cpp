// Domain to ASCII through ICU's UTS #46 implementation. ICU is loaded on
// first use: only a non-ASCII domain needs it, and linking it would load its
// code and data into every process at start.

#include <unicode/uidna.h>

#include <string>
#include <string_view>

#include "corvexis/support/icu.hpp"
#include "corvexis/support/text.hpp"
#include "host.hpp"

namespace corvexis::url::detail {
namespace {

// The forbidden domain code points: the forbidden host code points, the other
// C0 controls, "%" and DEL.
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

const UIDNA* uts46() {
  // ICU's UTS #46 object is immutable once made, so one instance serves all
  // threads. Transitional processing is off and no STD3 rules apply.
  static const UIDNA* const instance = [] {
    if (icu::common().open_uts46 == nullptr) {
      return static_cast<UIDNA*>(nullptr);
    }
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made =
        icu::common().open_uts46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                     UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                 &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return instance;
}

// Errors that the non-strict domain to ASCII does not check: hyphen
// placement and DNS lengths.
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> icu_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > INT32_MAX / 4) {
    return std::nullopt;
  }
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        icu::common().name_to_ascii(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                    out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) {
      return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  // An ASCII domain is only lower-cased: where UTS #46 would reject it (a
  // bogus "xn--" label, say), the standard falls back to the lower-cased
  // text for compatibility with existing sites, and where UTS #46 accepts
  // it the result is the lower-cased text anyway.
  if (is_ascii(domain)) {
    result.assign(domain);
    for (char& c : result) {
      c = text::to_ascii_lower(c);
    }
  } else {
    auto converted = icu_to_ascii(domain);
    if (!converted) {
      return std::nullopt;
    }
    result = std::move(*converted);
  }
  if (result.empty()) {
    return std::nullopt;
  }
  for (char c : result) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  return result;
}

}  // namespace corvexis::url::detail
