#pragma once

#include <string>
#include <string_view>

namespace corvexis::cli {

// The text with each control character written visibly, for a terminal: a
// reply may repeat hostile text, and its escape sequences must not drive the
// user's terminal (clipboard writes, titles, screen clears, status reports
// that type into the program's input).
//
// Each byte of these is written as \xNN (two lower-case hex digits):
// - C0 controls (0x00 to 0x1F) except tab and line feed, and DEL (0x7F);
// - C1 controls as UTF-8 (U+0080 to U+009F: C2 80 to C2 9F), both bytes;
// - a byte 0x80 to 0x9F that is not part of a well-formed UTF-8 sequence,
//   which a terminal outside UTF-8 would take for a C1 control.
// Every other byte is kept, well-formed UTF-8 text of any script and other
// ill-formed bytes among them.
std::string show_controls(std::string_view text);

}  // namespace corvexis::cli
