#pragma once
// Just enough JSON for one object per line: properly escaped strings and flat objects.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantor::cli {

// The text as a JSON string literal, quotes included. Control characters and the other characters
// Printable escapes become \uXXXX escapes and bytes that are not valid UTF-8 become U+FFFD, so
// every line is valid JSON, and harmless on a terminal, whatever a device or a file name holds.
std::string JsonString(std::string_view text);

// Builds one flat JSON object: JsonObject().Add("event", "state").Add("code", 1).Text().
class JsonObject {
public:
    JsonObject& Add(std::string_view key, std::string_view value);
    JsonObject& Add(std::string_view key, const char* value) {
        return Add(key, std::string_view(value));
    }
    JsonObject& Add(std::string_view key, std::int64_t value);
    JsonObject& Add(std::string_view key, std::uint64_t value);
    JsonObject& Add(std::string_view key, int value) { return Add(key, std::int64_t{value}); }
    JsonObject& Add(std::string_view key, unsigned value) { return Add(key, std::uint64_t{value}); }
    JsonObject& Add(std::string_view key, bool value);
    JsonObject& Add(std::string_view key, double value);
    // A value that is already JSON (an array or object built elsewhere).
    JsonObject& AddRaw(std::string_view key, std::string_view json);
    std::string Text() const { return body_ + "}"; }

private:
    void Key(std::string_view key);
    std::string body_ = "{";
};

}  // namespace vantor::cli
