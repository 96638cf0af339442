#pragma once

#include <string>
#include <string_view>

namespace marrowfen {

// Text that comes from outside (a path, a line read on standard input, a
// sound server's description of a device) made safe to put in one protocol
// line: control characters become escapes ("\n", "\r", "\t", "\x00"), the
// Unicode line breaks that some readers split on (U+0085, U+2028, U+2029)
// become "\u0085" and the like, and a backslash becomes "\\", so the text can
// neither end the line nor forge another. Text with none of these is
// returned unchanged.
std::string escapeOutsideText(std::string_view text);

}  // namespace marrowfen
