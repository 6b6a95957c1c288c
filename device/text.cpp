#include "device/text.h"

#include <cstdio>

namespace vantor {

bool Unprintable(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F)  // C0, DEL, C1
           || c == 0xAD                          // soft hyphen
           || c == 0x61C || c == 0x180E          // Arabic letter mark, Mongolian vowel separator
           || (c >= 0x200B && c <= 0x200F)       // zero-width characters, LRM, RLM
           || (c >= 0x2028 && c <= 0x202E)       // line/paragraph separators, embeddings
           || (c >= 0x2060 && c <= 0x206F)       // word joiner, invisible operators, isolates
           || c == 0xFEFF                        // zero-width no-break space (BOM)
           || (c >= 0xFFF9 && c <= 0xFFFB)       // interlinear annotation
           || (c >= 0xE000 && c <= 0xF8FF)       // private use
           || (c >= 0xFDD0 && c <= 0xFDEF)       // non-characters
           || (c & 0xFFFE) == 0xFFFE             // U+xFFFE, U+xFFFF
           || (c >= 0xE0000 && c <= 0xE007F)     // tags
           || c >= 0xF0000;                      // private use planes
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const std::size_t length = Utf8SequenceAt(text, i, c);
        if (length == 0) {
            // Not UTF-8: the byte itself, which a terminal in an 8-bit mode could take for C1.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i]));
            out.append(escape);
            ++i;
            continue;
        }
        if (Unprintable(c)) {
            char escape[16];
            if (c <= 0xFF) {
                std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
            } else if (c <= 0xFFFF) {
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            } else {
                std::snprintf(escape, sizeof escape, "\\U%08x", static_cast<unsigned>(c));
            }
            out.append(escape);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace vantor
