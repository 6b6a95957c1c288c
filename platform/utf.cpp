/*
 * Converts between UTF-8 and wide text one code point at a time: NextUtf8 and NextWide take one
 * off the input and move the index, AppendWide and AppendUtf8 put one on the output. The index
 * moves even on bad input, which is what lets the replacing loops go on and still end. The public
 * functions differ in how they answer bad input: Utf8ToWide and WideToUtf8 put in U+FFFD, while
 * the exact conversions and DecodeUtf8 give up at the first invalid sequence.
 */
#include "platform/utf.h"

namespace vantor {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// With a 16-bit wchar_t, a code point past U+FFFF becomes a surrogate pair: U+1F600 less 0x10000
// is 0xF600, whose upper bits give D83D and lower ten bits DE00.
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

// One code point from s at i; advances i. Returns false on an invalid sequence (i moves by one).
bool NextUtf8(std::string_view s, std::size_t& i, char32_t& cp) {
    // The caller makes sure that i is below s.size(); nothing here checks it.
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
    // A sequence cut off by the end of the text fails before any byte past the end is read.
    if (i + len > s.size()) {
        ++i;
        return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Only the lead byte is skipped, so the byte that broke the sequence is read again as
            // a possible start: E2 41 42 gives one failure, then "A" and "B".
            ++i;
            return false;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // The bit patterns alone let through overlong forms (C0 80 for 0), surrogates (ED A0 80 for
    // D800) and values past the last code point (F4 90 80 80 for 0x110000).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += len;
    return true;
}

// One code point from wide text at i (a surrogate pair where wchar_t has 16 bits); advances i.
// Returns false on a lone surrogate or a value past U+10FFFF (i moves by one).
bool NextWide(std::wstring_view s, std::size_t& i, char32_t& cp) {
    cp = static_cast<char32_t>(s[i++]);
    if constexpr (sizeof(wchar_t) == 2) {
        if (cp >= 0xD800 && cp <= 0xDBFF && i < s.size()) {
            const auto lo = static_cast<char32_t>(s[i]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
    }
    // A high surrogate without its partner is still in the surrogate range here and fails; the
    // unit after it has not been consumed and is read next.
    return !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
}

}  // namespace

// The lead byte carries the length and the top bits, each later byte six more: U+20AC becomes E2
// 82 AC.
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

bool DecodeUtf8(std::string_view text, std::u32string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        if (!NextUtf8(text, i, cp)) {
            // out keeps the code points decoded before the bad bytes.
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
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        AppendUtf8(out, NextWide(text, i, cp) ? cp : kReplacement);
    }
    return out;
}

// Takes the length from the lead byte, then has DecodeUtf8 judge exactly that slice. i must be
// below text.size(), and c is left alone when the result is 0.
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

std::optional<std::wstring> ExactUtf8ToWide(std::string_view text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        if (!NextUtf8(text, i, cp)) {
            return std::nullopt;
        }
        AppendWide(out, cp);
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> ExactWideToUtf8(std::wstring_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        if (!NextWide(text, i, cp)) {
            return std::nullopt;
        }
        AppendUtf8(out, cp);
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

}  // namespace vantor
