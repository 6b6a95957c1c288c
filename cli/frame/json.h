#pragma once
// The JSON output: events and results are nlohmann::json objects, keys in the order they were
// added. What the library leaves to us is how device and file texts come out.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vantor::cli {

using JsonValue = nlohmann::ordered_json;

// One JSON text on one line. Bytes that are not valid UTF-8 become U+FFFD, one for each byte, and
// besides the control characters the library escapes, every character Printable escapes (DEL,
// C1, invisible and reordering ones) is written as \uXXXX: a line shown on a terminal stays
// harmless whatever a device or a file name holds.
std::string JsonLine(const JsonValue& value);

// A text as a JSON string literal, quotes included, escaped as JsonLine does.
std::string JsonString(std::string_view text);

}  // namespace vantor::cli
