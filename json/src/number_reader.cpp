#include "number_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace corvexis::json::detail {
namespace {

// The float from `digits` to the cursor, whose mantissa ends at `mantissa_end`.
bool read_float(Input& in, bool negative, const unsigned char* digits,
                const unsigned char* mantissa_end, Number& number) {
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(reinterpret_cast<const char*>(digits),
                                         reinterpret_cast<const char*>(in.p), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large, or too small to be anything but zero: tell them apart by
    // the decimal exponent of the leading digit.
    std::int64_t exponent = 0;
    if (mantissa_end < in.p) {
      const unsigned char* e = mantissa_end + 1;
      const bool minus = *e == '-';
      if (*e == '+' || *e == '-') {
        ++e;
      }
      std::from_chars(reinterpret_cast<const char*>(e), reinterpret_cast<const char*>(in.p),
                      exponent);
      exponent = minus ? -exponent : exponent;
    }
    std::int64_t position = 0;
    const unsigned char* q = digits;
    while (q < mantissa_end && (*q == '0' || *q == '.')) {
      ++q;
    }
    const unsigned char* point = std::find(digits, mantissa_end, '.');
    position = q < point ? point - q - 1 : point - q;
    if (exponent + position > 0) {
      return in.fail_at(Syntax::kNumberOutOfRange, in.p);
    }
    value = 0.0;
  }
  number = Number{Number::Type::kFloat, 0, 0, negative ? -value : value};
  return true;
}

}  // namespace

bool read_number(Input& in, bool negative, Number& number) {
  const unsigned char* digits = in.p;
  if (in.p == in.end) {
    return in.fail_at(Syntax::kEofValue, in.p);
  }
  const unsigned char lead = *in.p++;
  if (lead == '0') {
    if (in.p < in.end && is_digit(*in.p)) {
      return in.fail_at(Syntax::kInvalidNumber, in.p + 1);
    }
  } else if (lead >= '1' && lead <= '9') {
    while (in.p < in.end && is_digit(*in.p)) {
      ++in.p;
    }
  } else {
    return in.fail_at(Syntax::kInvalidNumber, in.p);
  }
  const unsigned char* integer_end = in.p;
  bool is_float = false;
  if (in.p < in.end && *in.p == '.') {
    ++in.p;
    const unsigned char* fraction = in.p;
    while (in.p < in.end && is_digit(*in.p)) {
      ++in.p;
    }
    if (in.p == fraction) {
      return in.fail_at(in.p < in.end ? Syntax::kInvalidNumber : Syntax::kEofValue,
                        std::min(in.p + 1, in.end));
    }
    is_float = true;
  }
  const unsigned char* mantissa_end = in.p;
  if (in.p < in.end && (*in.p == 'e' || *in.p == 'E')) {
    ++in.p;
    bool negative_exponent = false;
    if (in.p < in.end && (*in.p == '+' || *in.p == '-')) {
      negative_exponent = *in.p == '-';
      ++in.p;
    }
    if (in.p == in.end) {
      return in.fail_at(Syntax::kEofValue, in.p);
    }
    if (!is_digit(*in.p++)) {
      return in.fail_at(Syntax::kInvalidNumber, in.p);
    }
    std::int64_t exponent = in.p[-1] - '0';
    while (in.p < in.end && is_digit(*in.p)) {
      exponent = exponent * 10 + (*in.p++ - '0');
      if (exponent > std::numeric_limits<std::int32_t>::max()) {
        // An exponent beyond 32 bits: zero, or out of range as soon as seen.
        const bool zero =
            std::all_of(digits, mantissa_end, [](unsigned char d) { return d == '0' || d == '.'; });
        if (!zero && !negative_exponent) {
          return in.fail_at(Syntax::kNumberOutOfRange, in.p);
        }
        while (in.p < in.end && is_digit(*in.p)) {
          ++in.p;
        }
        number = Number{Number::Type::kFloat, 0, 0, negative ? -0.0 : 0.0};
        return true;
      }
    }
    is_float = true;
  }
  if (!is_float) {
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(reinterpret_cast<const char*>(digits),
                                           reinterpret_cast<const char*>(integer_end), magnitude);
    if (ec == std::errc()) {
      if (!negative) {
        number = Number{Number::Type::kUnsigned, magnitude, 0, 0.0};
        return true;
      }
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        number = Number{Number::Type::kSigned, 0, static_cast<std::int64_t>(0 - magnitude), 0.0};
        return true;
      }
    }
  }
  return read_float(in, negative, digits, mantissa_end, number);
}

}  // namespace corvexis::json::detail
