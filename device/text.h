#pragma once
// Text from a device or a file name made safe to show. The conversions between UTF-8 and wide
// text are the platform's (platform/utf.h).

#include <string>
#include <string_view>

#include "platform/utf.h"

namespace vantor {

// Text from a device or a file name made safe for a terminal, and for a file read line by line:
// C0 and C1 control characters (an escape sequence, the one-byte CSI 0x9B included, could rewrite
// the operator's screen; a line break splits a record) and bytes
// that are not UTF-8 are shown as \xNN; characters that are invisible or reorder the line (format
// characters such as the bidirectional overrides, line and paragraph separators, private-use and
// non-characters) as \uXXXX or \UXXXXXXXX.
std::string Printable(std::string_view text);

// True for a code point Printable and the JSON output escape: a control character, or one that a
// reader can't see or that changes how the text around it is shown.
bool Unprintable(char32_t c);

}  // namespace vantor
