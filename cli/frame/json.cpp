#include "cli/frame/json.h"

#include <cstdio>

#include "cli/frame/console.h"
#include "device/text.h"

namespace vantor::cli {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// The text with each byte that is not part of a valid sequence replaced on its own, so that the
// library's serialiser always has valid UTF-8 to work on.
std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = Utf8SequenceAt(text, i, c);
        if (length == 0) {
            out.append(kReplacement);
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

JsonValue Sanitised(const JsonValue& value) {
    if (value.is_string()) {
        return ValidUtf8(value.get_ref<const std::string&>());
    }
    if (value.is_object()) {
        JsonValue out = JsonValue::object();
        for (const auto& [key, item] : value.items()) {
            out[ValidUtf8(key)] = Sanitised(item);
        }
        return out;
    }
    if (value.is_array()) {
        JsonValue out = JsonValue::array();
        for (const auto& item : value) {
            out.push_back(Sanitised(item));
        }
        return out;
    }
    return value;
}

void AppendEscape(std::string& out, char32_t c) {
    char escape[16];
    if (c > 0xFFFF) {
        // Beyond the basic plane: a surrogate pair, as JSON spells it.
        const char32_t v = c - 0x10000;
        std::snprintf(escape, sizeof escape, "\\u%04x\\u%04x",
                      static_cast<unsigned>(0xD800 + (v >> 10)),
                      static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
    }
    out.append(escape);
}

}  // namespace

std::string JsonLine(const JsonValue& value) {
    const std::string text =
        Sanitised(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Outside its string literals a JSON text is plain ASCII without DEL, so whatever is escaped
    // here lies inside one.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t length = Utf8SequenceAt(text, i, c);
        if (length == 0) {  // not expected after Sanitised; never passed on raw
            out.append(kReplacement);
            ++i;
            continue;
        }
        if (c >= 0x7F && Unprintable(c)) {
            AppendEscape(out, c);
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

std::string JsonString(std::string_view text) {
    return JsonLine(JsonValue(std::string(text)));
}

}  // namespace vantor::cli
