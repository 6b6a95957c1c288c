/*
 * Writes JSON text by appending to a std::string: JsonString turns arbitrary bytes into a quoted
 * literal, and JsonObject joins such literals and plain values into one flat object. Every value
 * is preceded by a call to Key, which leaves the body ending in a colon, so the value must be
 * appended at once. The closing brace exists only in what Text() returns, so members can still be
 * added after it. Duplicate keys are not looked for.
 */
#include "cli/json.h"

#include <cmath>
#include <cstdio>

#include "cli/console.h"
#include "device/text.h"

namespace vantor::cli {
namespace {

void AppendEscape(std::string& out, char32_t c) {
    char escape[16];
    if (c > 0xFFFF) {
        // Beyond the basic plane: a surrogate pair, as JSON spells it.
        const char32_t v = c - 0x10000;
        // U+1F600 gives v = 0xF600: the upper bits 0x3D make 0xD83D, the lower ten 0x200 make
        // 0xDE00. Twelve characters and the terminator fit in 16.
        std::snprintf(escape, sizeof escape, "\\u%04x\\u%04x",
                      static_cast<unsigned>(0xD800 + (v >> 10)),
                      static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
    }
    out.append(escape);
}

}  // namespace

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            // Copy a valid UTF-8 sequence whole; anything else stands for one replaced byte.
            std::size_t len = (byte & 0xE0) == 0xC0   ? 2
                              : (byte & 0xF0) == 0xE0 ? 3
                              : (byte & 0xF8) == 0xF0 ? 4
                                                      : 0;
            std::u32string cps;
            if (len != 0 && i + len <= text.size() && DecodeUtf8(text.substr(i, len), cps)) {
                if (cps.size() == 1 && Unprintable(cps[0])) {
                    // Valid JSON either way; escaped, a line shown on a terminal stays harmless.
                    AppendEscape(out, cps[0]);
                } else {
                    out.append(text.substr(i, len));
                }
                i += len;
            } else {
                out.append("\xEF\xBF\xBD");
                // Only one byte is passed over, so a text ending in E2 82 gives two U+FFFD: the
                // first byte lacks its third, the second can't begin a sequence.
                ++i;
            }
            continue;
        }
        switch (byte) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                // JSON demands the escape only below 0x20; DEL would be legal as it is.
                if (byte < 0x20 || byte == 0x7F) {
                    AppendEscape(out, byte);
                } else {
                    out.push_back(static_cast<char>(byte));
                }
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

void JsonObject::Key(std::string_view key) {
    // body_ starts as a lone brace, so a longer one already holds a member.
    if (body_.size() > 1) {
        body_.push_back(',');
    }
    body_.append(JsonString(key));
    body_.push_back(':');
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view value) {
    Key(key);
    body_.append(JsonString(value));
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, std::int64_t value) {
    Key(key);
    body_.append(std::to_string(value));
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, std::uint64_t value) {
    Key(key);
    body_.append(std::to_string(value));
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, bool value) {
    Key(key);
    body_.append(value ? "true" : "false");
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, double value) {
    Key(key);
    // NaN fails this test too.
    if (!std::isfinite(value)) {
        body_.append("null");  // JSON has no infinities
        return *this;
    }
    char text[32];
    // Three decimals: 1.23456 becomes 1.235 and 2 becomes 2.000.
    std::snprintf(text, sizeof text, "%.3f", value);
    body_.append(text);
    return *this;
}

// json goes in as it stands, so it must be one complete value; an empty one would leave the key
// without a value.
JsonObject& JsonObject::AddRaw(std::string_view key, std::string_view json) {
    Key(key);
    body_.append(json);
    return *this;
}

}  // namespace vantor::cli
