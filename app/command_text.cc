/*
 * Normalizes an input line so that it can be compared with command words and echoed. The bytes are
 * decoded to code points, white space is trimmed from both ends by moving two indexes, and what
 * remains is lower-cased and encoded back to UTF-8 one code point at a time. Working on code
 * points lets a multi-byte space such as U+3000 be trimmed whole. The functions share no state.
 */
#include "app/command_text.h"

#include <cstdint>
#include <vector>

namespace marrowfen {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8, one U+FFFD for each byte that does not start a valid
// sequence (overlong forms and surrogates included).
std::vector<char32_t> decode(std::string_view bytes) {
    std::vector<char32_t> out;
    // Each code point uses up at least one byte, so this is enough for any input.
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<uint8_t>(bytes[i]);
        size_t length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            length = 2, cp = b0 & 0x1F, minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3, cp = b0 & 0x0F, minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4, cp = b0 & 0x07, minimum = 0x10000;
        }
        // A stray continuation byte, or one from 0xF8 up, leaves length at 0. The size test
        // precedes the loop, so a sequence cut short by the end of the line is not read past it.
        bool valid = length != 0 && i + length <= bytes.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto b = static_cast<uint8_t>(bytes[i + k]);
            valid = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        // The minimum catches overlong forms: C0 AF decodes to 0x2F, which is below 0x80.
        valid = valid && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (valid) {
            out.push_back(cp);
            i += length;
        } else {
            out.push_back(kReplacement);
            // Only one byte is given up, so the next is tried afresh: E2 82 41 gives U+FFFD twice
            // and then 'A'.
            ++i;
        }
    }
    return out;
}

// Relies on decode for a valid code point and checks nothing itself. U+00E9 becomes C3 A9.
void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isWhiteSpaceOrBreak(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:  // tab, line breaks
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0x2028:
        case 0x2029:  // line and paragraph separators
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;  // the typographic spaces
    }
}

// Every command is ASCII, so lower-casing beyond ASCII cannot change which
// lines are commands; Latin-1 letters are lowered as a courtesy for the echo.
char32_t lower(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
    // 0xD7 is the multiplication sign, which has no lower case; 0xC9 becomes 0xE9.
    if ((c >= 0xC0 && c <= 0xDE) && c != 0xD7) return c + 0x20;
    return c;
}

}  // namespace

std::string commandText(std::string_view line) {
    const std::vector<char32_t> chars = decode(line);
    size_t begin = 0;
    size_t end = chars.size();
    while (begin < end && isWhiteSpaceOrBreak(chars[begin])) ++begin;
    while (end > begin && isWhiteSpaceOrBreak(chars[end - 1])) --end;
    std::string out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) encode(lower(chars[i]), out);
    return out;
}

}  // namespace marrowfen
