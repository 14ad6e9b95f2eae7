#include "corvexis/json/reader.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "describe.hpp"
#include "input.hpp"
#include "number_reader.hpp"
#include "string_scanner.hpp"
#include "value_skipper.hpp"

namespace corvexis::json {
namespace {

using detail::Input;
using detail::MemberView;
using detail::Number;
using detail::ShapeView;
using detail::Syntax;

std::string_view message_of(Syntax code) {
  switch (code) {
    case Syntax::kEofList:
      return "EOF while parsing a list";
    case Syntax::kEofObject:
      return "EOF while parsing an object";
    case Syntax::kEofString:
      return "EOF while parsing a string";
    case Syntax::kEofValue:
      return "EOF while parsing a value";
    case Syntax::kExpectedColon:
      return "expected `:`";
    case Syntax::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Syntax::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Syntax::kExpectedIdent:
      return "expected ident";
    case Syntax::kExpectedValue:
      return "expected value";
    case Syntax::kInvalidEscape:
      return "invalid escape";
    case Syntax::kInvalidNumber:
      return "invalid number";
    case Syntax::kNumberOutOfRange:
      return "number out of range";
    case Syntax::kInvalidUnicode:
      return "invalid unicode code point";
    case Syntax::kControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::kKeyMustBeString:
      return "key must be a string";
    case Syntax::kLoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case Syntax::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Syntax::kTrailingComma:
      return "trailing comma";
    case Syntax::kTrailingCharacters:
      return "trailing characters";
  }
  return {};
}

// Binds one text to a target through its shapes, and words the first fault.
class Reader {
 public:
  Reader(std::string_view text, const detail::Binding& binding, void* target)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        in_{begin_, begin_ + text.size()},
        binding_(binding),
        target_(target) {}

  bool read_document(const void* shape) {
    if (!read_struct(shape, true)) {
      return false;
    }
    // Only whitespace may follow the value.
    if (in_.peek_ws() >= 0) {
      return in_.fail_peek(Syntax::kTrailingCharacters);
    }
    return true;
  }

  Fault take_fault() {
    // Line and column are worked out only now, from the bytes read so far.
    // Nothing moves on after a fault, so the value being read is still the
    // one the fault lies in.
    const unsigned char* at = shape_fault_ ? shape_fault_end_ : in_.fault_end;
    const unsigned char* line_start = begin_;
    std::size_t line = 1;
    for (const unsigned char* q = begin_; q < at; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    std::optional<std::string> path;
    if (in_top_value_) {
      path = std::move(top_path_);
    }
    const FaultKind kind = shape_fault_ ? FaultKind::kShape : FaultKind::kSyntax;
    std::string message =
        shape_fault_ ? std::move(*shape_fault_) : std::string(message_of(in_.fault));
    return Fault{kind, std::move(path), std::move(message), line,
                 static_cast<std::size_t>(at - line_start)};
  }

 private:
  // --- faults -------------------------------------------------------------

  // A shape fault after the bytes read so far.
  bool fail_shape(std::string message) {
    shape_fault_ = std::move(message);
    shape_fault_end_ = in_.p;
    return false;
  }
  // A shape fault found by a struct or the array form as a whole: the closing
  // bracket that follows (and the whitespace before it) still counts as read.
  bool fail_shape_at_close(std::string message, unsigned char close) {
    const int c = in_.peek_ws();
    if (c == close) {
      ++in_.p;
    } else if (close == ']' && c == ',') {
      ++in_.p;
      in_.peek_ws();
    }
    return fail_shape(std::move(message));
  }

  // A value of the wrong type: read it (it must still be well-formed) and
  // describe it.
  bool fail_invalid_type(std::string_view expected) {
    std::string found;
    const int c = in_.p < in_.end ? *in_.p : 0;
    switch (c) {
      case 'n':
        ++in_.p;
        if (!in_.read_ident("ull")) {
          return false;
        }
        found = "null";
        break;
      case 't':
        ++in_.p;
        if (!in_.read_ident("rue")) {
          return false;
        }
        found = "boolean `true`";
        break;
      case 'f':
        ++in_.p;
        if (!in_.read_ident("alse")) {
          return false;
        }
        found = "boolean `false`";
        break;
      case '"': {
        ++in_.p;
        std::string text;
        if (!detail::read_string(in_, text, false)) {
          return false;
        }
        found = detail::describe_string(text);
        break;
      }
      case '[':
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default: {
        const bool negative = c == '-';
        if (!negative && !detail::is_digit(static_cast<unsigned char>(c))) {
          return in_.fail_peek(Syntax::kExpectedValue);
        }
        in_.p += negative ? 1 : 0;
        Number number{};
        if (!detail::read_number(in_, negative, number)) {
          return false;
        }
        found = detail::describe_number(number);
        break;
      }
    }
    std::string message = "invalid type: ";
    message += found;
    message += ", expected ";
    message += expected;
    return fail_shape(std::move(message));
  }

  // --- punctuation --------------------------------------------------------

  bool read_colon() {
    const int c = in_.peek_ws();
    if (c == ':') {
      ++in_.p;
      return true;
    }
    return in_.fail_peek(c < 0 ? Syntax::kEofObject : Syntax::kExpectedColon);
  }

  // Finds where the next element starts: 1 when one is due, 0 at the closing
  // bracket (not read), -1 on a fault.
  int next_element(bool& first) {
    int c = in_.peek_ws();
    if (c == ']') {
      return 0;
    }
    if (c == ',' && !first) {
      ++in_.p;
      c = in_.peek_ws();
    } else if (c >= 0) {
      if (!first) {
        in_.fail_peek(Syntax::kExpectedListCommaOrEnd);
        return -1;
      }
      first = false;
    } else {
      in_.fail_peek(Syntax::kEofList);
      return -1;
    }
    if (c == ']') {
      in_.fail_peek(Syntax::kTrailingComma);
      return -1;
    }
    if (c < 0) {
      in_.fail_peek(Syntax::kEofValue);
      return -1;
    }
    return 1;
  }

  // The closing bracket of an array whose elements were all read.
  bool end_sequence() {
    int c = in_.peek_ws();
    if (c == ']') {
      ++in_.p;
      return true;
    }
    if (c == ',') {
      ++in_.p;
      c = in_.peek_ws();
      return in_.fail_peek(c == ']' ? Syntax::kTrailingComma : Syntax::kTrailingCharacters);
    }
    return in_.fail_peek(c < 0 ? Syntax::kEofList : Syntax::kTrailingCharacters);
  }

  // --- shapes -------------------------------------------------------------

  bool read_struct(const void* shape, bool top) {
    const int c = in_.peek_ws();
    if (c < 0) {
      return in_.fail_peek(Syntax::kEofValue);
    }
    const ShapeView view = binding_.shape(shape);
    if (c == '{') {
      ++in_.p;
      return read_members(shape, view, top);
    }
    if (c == '[' && view.sequence_form) {
      ++in_.p;
      return read_array_form(shape, view, top);
    }
    return fail_invalid_type(view.expected);
  }

  bool read_members(const void* shape, const ShapeView& view, bool top) {
    // The members met so far, a bit each.
    std::uint64_t seen = 0;
    static_assert(kMaxShapeMembers <= std::numeric_limits<decltype(seen)>::digits);
    bool first = true;
    std::string key;
    for (;;) {
      int c = in_.peek_ws();
      if (c == '}') {
        break;
      }
      if (c == ',' && !first) {
        ++in_.p;
        c = in_.peek_ws();
      } else if (c >= 0) {
        if (!first) {
          return in_.fail_peek(Syntax::kExpectedObjectCommaOrEnd);
        }
        first = false;
      } else {
        return in_.fail_peek(Syntax::kEofObject);
      }
      if (c != '"') {
        return in_.fail_peek(c == '}' ? Syntax::kTrailingComma
                             : c < 0  ? Syntax::kEofValue
                                      : Syntax::kKeyMustBeString);
      }
      ++in_.p;
      key.clear();
      if (!detail::read_string(in_, key, false)) {
        return false;
      }
      std::size_t index = 0;
      MemberView member{};
      for (; index < view.size; ++index) {
        member = binding_.member(shape, index);
        if (member.key == key) {
          break;
        }
      }
      const bool known = index < view.size;
      if (known) {
        const std::uint64_t bit = std::uint64_t{1} << index;
        if ((seen & bit) != 0) {
          // Refused as soon as the second key has been read.
          return fail_shape_at_close("duplicate field `" + key + "`", '}');
        }
        seen |= bit;
      }
      if (!read_colon()) {
        return false;
      }
      if (top) {
        top_path_ = key;
        in_top_value_ = true;
      }
      if (!(known ? read_member(shape, index, member) : skipper_.skip(in_))) {
        return false;
      }
      if (top) {
        in_top_value_ = false;
      }
    }
    for (std::size_t index = 0; index < view.size; ++index) {
      const MemberView member = binding_.member(shape, index);
      if (member.required && (seen & (std::uint64_t{1} << index)) == 0) {
        return fail_shape_at_close("missing field `" + std::string(member.key) + "`", '}');
      }
    }
    ++in_.p;
    return true;
  }

  // The array form: exactly one element, standing for the first member.
  bool read_array_form(const void* shape, const ShapeView& view, bool top) {
    bool first = true;
    const int due = next_element(first);
    if (due < 0) {
      return false;
    }
    if (due == 0) {
      return fail_shape_at_close(
          "invalid length 0, expected " + std::string(view.expected) + " with 1 element", ']');
    }
    if (top) {
      top_path_ = "[0]";
      in_top_value_ = true;
    }
    if (!read_member(shape, 0, binding_.member(shape, 0))) {
      return false;
    }
    if (top) {
      in_top_value_ = false;
    }
    return end_sequence();
  }

  // Member `index` of `shape`, described by `member`.
  bool read_member(const void* shape, std::size_t index, const MemberView& member) {
    if (member.null_is_absent && in_.peek_ws() == 'n') {
      ++in_.p;
      return in_.read_ident("ull");
    }
    switch (member.kind) {
      case Kind::kString:
        return read_string_value(shape, index);
      case Kind::kStruct:
        return read_struct(member.shape, false);
      case Kind::kSequence:
        return read_sequence(member.shape);
      case Kind::kAny:
        return skipper_.skip(in_);
    }
    return false;
  }

  bool read_string_value(const void* shape, std::size_t index) {
    std::string* out = binding_.text(shape, index, target_);
    const int c = in_.peek_ws();
    if (c < 0) {
      return in_.fail_peek(Syntax::kEofValue);
    }
    if (c != '"') {
      return fail_invalid_type("a string");
    }
    ++in_.p;
    return out != nullptr ? detail::read_string(in_, *out, true) : detail::check_string(in_, true);
  }

  bool read_sequence(const void* element) {
    const int c = in_.peek_ws();
    if (c < 0) {
      return in_.fail_peek(Syntax::kEofValue);
    }
    if (c != '[') {
      return fail_invalid_type("a sequence");
    }
    ++in_.p;
    bool first = true;
    for (;;) {
      const int due = next_element(first);
      if (due < 0) {
        return false;
      }
      if (due == 0) {
        break;
      }
      if (!read_struct(element, false)) {
        return false;
      }
    }
    return end_sequence();
  }

  const unsigned char* begin_;
  Input in_;
  detail::ValueSkipper skipper_;
  const detail::Binding& binding_;
  void* target_;

  // The top-level member (or element) whose value is being read.
  std::string top_path_;
  bool in_top_value_ = false;

  // A shape fault, and the first byte not read when it was found (syntax
  // faults are kept by the input).
  std::optional<std::string> shape_fault_;
  const unsigned char* shape_fault_end_ = nullptr;
};

}  // namespace

std::string Fault::text() const {
  std::string out;
  if (path) {
    out += *path;
    out += ": ";
  }
  out += message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

namespace detail {

tl::expected<void, Fault> read(std::string_view text, const Binding& binding, const void* shape,
                               void* target) {
  Reader reader(text, binding, target);
  if (!reader.read_document(shape)) {
    return tl::unexpected(reader.take_fault());
  }
  return {};
}

}  // namespace detail
}  // namespace corvexis::json
