/*
 * Copies text byte by byte, replacing what could break a line with a visible escape and looking up
 * to two bytes ahead for multi-byte UTF-8 characters.
 */
#include "transcript/outside_text.h"

#include <cstdio>

namespace marrowfen {

namespace {

void appendHex(std::string& out, const char* format, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
}

}  // namespace

std::string escapeOutsideText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Past the end these read as 0, which matches no range below, so a sequence cut short is
        // copied as it stands.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        const auto after = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0u;
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            appendHex(out, "\\x%02x", byte);
        } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
            appendHex(out, "\\u%04x", next);  // a C1 control, U+0085 among them
            ++i;
        } else if (byte == 0xe2 && next == 0x80 && (after == 0xa8 || after == 0xa9)) {
            appendHex(out, "\\u%04x", 0x2000u + (after - 0x80u));
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

}  // namespace marrowfen
