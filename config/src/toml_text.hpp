#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "toml_document.hpp"

namespace corvexis::config {

// Text-level helpers of the TOML reader. They look at the raw settings text
// only, so they are tested without the reader.

// The offset of the first byte above 0x7F outside strings and comments
// (a leading byte-order mark excepted). TOML allows such bytes nowhere else.
std::optional<std::size_t> find_stray_non_ascii(std::string_view text);

// The offset of the 17th dot of a key, if some key has that many: the limit
// that keeps tables from nesting too deeply. Dots are counted outside strings
// and comments, from the last line break, "=", bracket, brace or comma.
std::optional<std::size_t> find_overlong_key(std::string_view text);

// The fault for a key with too many parts, at its offending dot.
Fault overlong_key_fault(std::size_t offset);

// The first character of the bare key written at `offset` that a bare key may
// not hold (anything but ASCII letters, digits, "_" and "-"), as a fault.
// Quoted keys pass.
std::optional<Fault> check_bare_key(std::string_view text, std::size_t offset);

// The fault for a character that must not appear outside strings and comments.
Fault stray_character_fault(std::string_view text, std::size_t offset);

// Turns the reader's fault description at `offset` into the report's fault:
// redefinitions become "duplicate key" at the key or header, an unterminated
// table header "unclosed table", a bare word where a value belongs "string
// values must be quoted"; other descriptions are kept, made readable.
// `parses` tells whether a prefix of the text parses without fault.
Fault describe_reader_fault(std::string_view text, std::size_t offset, std::string_view description,
                            bool (*parses)(std::string_view prefix));

// For a file the reader cannot read: on the line that holds `offset`, the
// value given to a key named token (bare, quoted, or the last part of a dotted
// key), from its first character to the end of the line. Without a document
// the table it belongs to is unknown, so any such key's value counts as the
// API's bearer token, which no report may show.
std::optional<Span> token_value_on_line(std::string_view text, std::size_t offset);

}  // namespace corvexis::config
