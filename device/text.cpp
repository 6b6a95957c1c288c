#include "device/text.h"

#include <cstdio>

namespace vantor {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendWide(std::wstring& out, char32_t cp) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
            return;
        }
    }
    out.push_back(static_cast<wchar_t>(cp));
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// One code point from s at i; advances i. Returns false on an invalid sequence (i moves by one).
bool NextUtf8(std::string_view s, std::size_t& i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return false;
    }
    if (i + len > s.size()) {
        ++i;
        return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += len;
    return true;
}

}  // namespace

bool DecodeUtf8(std::string_view text, std::u32string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        if (!NextUtf8(text, i, cp)) {
            return false;
        }
        out.push_back(cp);
    }
    return true;
}

std::wstring Utf8ToWide(std::string_view text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        AppendWide(out, NextUtf8(text, i, cp) ? cp : kReplacement);
    }
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto cp = static_cast<char32_t>(text[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
                const auto lo = static_cast<char32_t>(text[i + 1]);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    ++i;
                }
            }
        }
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::size_t Utf8SequenceAt(std::string_view text, std::size_t i, char32_t& c) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte < 0x80             ? 1
                               : (byte & 0xE0) == 0xC0 ? 2
                               : (byte & 0xF0) == 0xE0 ? 3
                               : (byte & 0xF8) == 0xF0 ? 4
                                                       : 0;
    std::u32string decoded;
    if (length == 0 || i + length > text.size() || !DecodeUtf8(text.substr(i, length), decoded) ||
        decoded.size() != 1) {
        return 0;
    }
    c = decoded[0];
    return length;
}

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
