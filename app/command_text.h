#pragma once

#include <string>
#include <string_view>

namespace marrowfen {

// The command text of a line read from standard input: white space and line
// breaks (ASCII and Unicode, U+0085, U+00A0, U+2028, U+2029 among them)
// removed from both ends, then lower-cased. Bytes that are not valid UTF-8
// become U+FFFD, so the text is always printable as UTF-8.
std::string commandText(std::string_view line);

}  // namespace marrowfen
